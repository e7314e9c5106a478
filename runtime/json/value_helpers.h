// Helpers on `Json` values and on text that the subsystems share.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/json.h"

namespace orvalin {

// Equality of plain values as the system means it:
//   - numbers compare by kind and value: 1 != 1.0, 1 (signed) == 1 (unsigned),
//     -0.0 == 0.0 (floats compare as doubles);
//   - objects compare as sets of members: key order does not matter;
//   - arrays compare element by element, in order.
// Linear-ish in the size of the values (objects with many keys use a hash
// index).
bool json_equal(const Json& a, const Json& b);

// True when `v` opens at most `levels` arrays and objects at once, `v`
// itself counted: a scalar opens none, [] and {} one, [[1]] two.
//   nesting_within(Json::parse("[[1]]"), 2) == true
//   nesting_within(Json::parse("[[1]]"), 1) == false
// Walks with an explicit stack and stops at the first container beyond
// `levels`, so it never recurses, whatever `v` holds; linear in the part of
// `v` it visits.
bool nesting_within(const Json& v, std::size_t levels);

// The member `key` of `value`, or null when `value` is not an object or has
// no such member: the one way to read a member that may be absent.
//   json_member(Json::parse(R"({"a":1})"), "a") points at 1
//   json_member(Json::parse(R"({"a":1})"), "b") == nullptr
//   json_member(Json::parse("[1]"), "a") == nullptr
inline const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Empties `value` from its innermost members out, without allocating and
// without recursion, and leaves it an empty container of its kind (a scalar
// is left as it is). Letting go of a `Json` value does the same to its
// members (json.h), so a value is dismantled only to keep its emptied
// container, as the reader does with what it built when a read fails.
// Linear in the size of the value at any depth and in any shape: the way
// back up from a member is kept in the value being emptied, so no
// container is walked twice (value_helpers.cc).
//   Json v = big_array;  dismantle(v);  // v == Json::array()
void dismantle(Json& value) noexcept;

// Sets each member of the object `from` in the object `into`, in `from`'s
// order: a key that `into` has keeps its place and takes the new value, a
// new key is appended. The values replaced are left in `from`, in the
// places of the values that replaced them (the others are left null), so
// that the caller lets them go when it likes. Linear in the sizes of both
// (a hash index on the keys of `into` past a few), where assigning member
// by member costs a scan of `into` per key. Nothing happens unless both
// are objects. Out of memory, throws `std::bad_alloc`; the members set
// before stay set.
//   Json into = {{"a",1},{"b",2}}, from = {{"b",3},{"c",4}};
//   assign_members(into, from);  // into {"a":1,"b":3,"c":4}, from {"b":2,"c":null}
void assign_members(Json& into, Json& from);

// Removes `key` from the object `obj`, moving the last member into its
// place. Returns false (and changes nothing) when `obj` is not an object or
// has no such key.
bool json_swap_remove(Json& obj, std::string_view key);

// The Rust-style debug quoting used for strings in "invalid type"
// descriptions: the text between double quotes; `"` and `\` get a
// backslash; tab, line feed, carriage return and NUL become \t \n \r \0;
// other non-printable characters (controls, format characters, private use,
// unassigned, separators other than the space, and the marks that extend a
// grapheme: Unicode's Grapheme_Extend, spacing marks such as U+09BE included;
// table in unicode_tables.cc, written by unicode_tables_gen.py) become
// \u{hex} in lowercase without leading zeros. Bytes that are not valid UTF-8
// are written as \u{fffd}.
std::string debug_quote(std::string_view s);

}  // namespace orvalin
