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
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace orvalin {

using Json = nlohmann::ordered_json;

enum class NumberKind { U64, I64, F64 };

// The kind of a number value (`j.is_number()` must hold): a signed value
// >= 0 counts as U64.
inline NumberKind number_kind(const Json& j) {
  if (j.is_number_float()) return NumberKind::F64;
  if (j.is_number_unsigned()) return NumberKind::U64;
  return j.get_ref<const Json::number_integer_t&>() < 0 ? NumberKind::I64 : NumberKind::U64;
}

}  // namespace orvalin
