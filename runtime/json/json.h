// The JSON value type of the whole system.
//
// `Json` is `nlohmann::ordered_json`: objects keep their keys in insertion
// order. Numbers keep one of three kinds:
//   - u64: a non-negative integer (build it with `Json(std::uint64_t{n})`);
//   - i64: a negative integer (`Json(std::int64_t{n})`);
//   - f64: everything else, written back with a fraction or an exponent.
// nlohmann stores `Json(5)` as a *signed* 5; every kind-sensitive helper of
// this layer (`number_kind`, `json_equal`, the writer) treats a signed value
// that is >= 0 as u64, so both spellings mean the same thing.
//
// Only type-checked access is safe on untrusted shapes: use `find`,
// `is_string`, `get_ref`, never `at` or `get<T>` on a value that may have
// another kind.
//
// Letting go of a value never asks for memory. nlohmann's destructor of an
// array or object first reserves a stack as long as the container (and
// grows it with the nested members); while memory has run out that
// reservation throws inside a noexcept destructor and ends the process,
// whatever thread lets go of the value and wherever it was held. This
// header therefore replaces, for `Json` alone, the member that destructor
// calls (`json_value::destroy`) with one that empties a container from its
// innermost members out without allocating, in time linear in the size of
// the value however deep it goes (`json_detail::release_array`,
// `release_object`, value_helpers.cc). A C++ program may give a member of
// a class template its own definition for one specialization (an explicit
// specialization), provided every translation unit that uses it sees the
// declaration first: this header is the only one that includes
// nlohmann/json.hpp (tools/check_includes.py refuses any other), so every
// file that can name `Json` sees the replacement. nlohmann's header itself
// is unchanged.
//   { Json big = Json::array();  /* a million members */ }  // no allocation
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

namespace orvalin {

using Json = nlohmann::ordered_json;

namespace json_detail {

// Destroy and free the storage of an array or object value, its members
// emptied first from the innermost out: no allocation, no recursion beyond
// one level, and linear in the size of the value at any depth and in any
// shape (value_helpers.cc).
void release_array(Json::array_t* array) noexcept;
void release_object(Json::object_t* object) noexcept;

}  // namespace json_detail

enum class NumberKind { U64, I64, F64 };

// The kind of a number value (`j.is_number()` must hold): a signed value
// >= 0 counts as U64.
inline NumberKind number_kind(const Json& j) {
  if (j.is_number_float()) return NumberKind::F64;
  if (j.is_number_unsigned()) return NumberKind::U64;
  return j.get_ref<const Json::number_integer_t&>() < 0 ? NumberKind::I64 : NumberKind::U64;
}

}  // namespace orvalin

// The destruction of a `Json` value's storage (see the head of this file).
// Strings and binary values are freed as nlohmann frees them.
template <>
inline void nlohmann::ordered_json::json_value::destroy(value_t t) {
  switch (t) {
    case value_t::array:
      orvalin::json_detail::release_array(array);
      break;
    case value_t::object:
      orvalin::json_detail::release_object(object);
      break;
    case value_t::string: {
      std::allocator<string_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, string);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, string, 1);
      break;
    }
    case value_t::binary: {
      std::allocator<binary_t> alloc;
      std::allocator_traits<decltype(alloc)>::destroy(alloc, binary);
      std::allocator_traits<decltype(alloc)>::deallocate(alloc, binary, 1);
      break;
    }
    default:
      break;
  }
}
