// Type text: the one-line rendering of a field's type in prompts and in every
// flat field spec.
//
//   "Int"                                              -> "number"
//   {"type": "array", "items": "string"} as a type     -> "string[]"
//   {"type": "union", "options": ["string", "bool"]}   -> "string | boolean"
//   {"type": "object", "properties": {"a": "int"}}     -> "{ a: number }"
//   {"type": "typeRef", "name": "Address"}             -> "{ city: string, zip: string }"
//
// All functions are pure and never fail: a value of an unexpected kind
// renders as "any".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "json/json.h"
#include "schema-text/declared_types.h"

namespace orvalin::format {

// Levels below the rendered value at which declared types stop opening.
inline constexpr std::size_t kMaxTypeTextDepth = 128;

// The names of the declared types being expanded on the current path.
using TypeNameSet = std::unordered_set<std::string>;

// The type text of a field schema or of a bare type. A field schema is read
// through its "type" member (so the field {"type": "array", "items": "string"}
// renders as "array"), except a typeRef field, whose "name" sits beside its
// "type" and is rendered whole. `types` may be null.
std::string format_type_value(const Json& value, const DeclaredTypes* types);

// Renders one type:
//   - a string: its normalized name (`normalize_type_name`);
//   - null, a boolean, a number, an array, an object without "type": "any";
//   - an object whose "type" is not a string: that "type", rendered;
//   - "typeRef" with a string "name" N: the declared type's members as
//     "{ k: type, ... }" (sorted by name); N as written when N is not
//     declared or is already being expanded (`visiting`), so a type that
//     refers to itself renders the inner reference as its bare name;
//     "typeref" when there is no string "name";
//   - "object": "{ k: type, ... }" over "properties" in their own order
//     ("{  }" when empty), "object" without a "properties" object;
//   - "array": the "items" type followed by "[]", "array" without "items";
//   - "union": the "options" joined with " | ", "union" without an array;
//   - any other "type" text: its normalized name.
// Member values are read as field schemas: their "optional" flags and
// descriptions do not show. `visiting` is back to its entry state on return.
// A declared type met `kMaxTypeTextDepth` levels (members, items, options)
// below `type` renders as its name without being opened, so that a chain of
// declared types, each naming the next, renders in bounded depth and in
// time linear in its text.
std::string format_type_internal(const Json& type, const DeclaredTypes* types, TypeNameSet& visiting);

// Lower-cases `name` (full Unicode), then maps "int", "float" and "number"
// to "number" and "bool" and "boolean" to "boolean"; any other name is
// returned lower-cased ("Integer" -> "integer").
std::string normalize_type_name(std::string_view name);

}  // namespace orvalin::format
