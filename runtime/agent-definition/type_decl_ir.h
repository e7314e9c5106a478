// Declared types of the agent definition (the values of its "types" map).
//
// `TypeDeclIR` ("struct TypeDeclIR", 3 members; array form
// [isOutput, properties, examples?]):
//   is_output  ("isOutput")    boolean, required ("invalid type: integer
//                              `1`, expected a boolean")
//   properties ("properties")  map from property name to `TypePropertyIR`,
//                              required ("a map"); hash order, a repeated
//                              name keeps the later record
//   examples   ("@examples")   list of JSON values; absent: empty. A key
//                              "examples" is unknown and skipped.
//
// `TypePropertyIR` ("struct TypePropertyIR", 3 members; array form
// [type, optional, description?]):
//   type        ("type")         any JSON value, required (a type name or an
//                                object such as {"type":"typeRef","name":"A"})
//   optional    ("optional")     boolean, required
//   description ("description")  optional text (null: none)
//
// Messages as for every record: "missing field `isOutput`" (then
// `properties`; for a property `type` then `optional`), "duplicate field
// `{}`", "invalid length 1, expected struct TypePropertyIR with 3 elements",
// "invalid type: {}, expected struct TypeDeclIR".
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "json/json_value.h"
#include "json/source.h"

namespace orvalin {

struct TypePropertyIR {
  JsonValue type;
  bool optional = false;
  std::optional<std::string> description;

  // The property as a new JSON object with exactly "type" (the held value),
  // "optional" (a boolean) and "description" (the text, or null), in this
  // order.
  Json serialize() const;
};

struct TypeDeclIR {
  using Properties = std::unordered_map<std::string, TypePropertyIR>;

  bool is_output = false;
  Properties properties;
  std::vector<JsonValue> examples;  // "@examples"
};

// The properties as a new JSON object: one member per property, in the
// map's iteration order (not sorted), each written by
// `TypePropertyIR::serialize`.
Json serialize_properties(const TypeDeclIR::Properties& properties);

[[nodiscard]] JsonResult<void> json_read(Source& s, TypePropertyIR& out);
[[nodiscard]] JsonResult<void> json_read(Source& s, TypeDeclIR& out);

}  // namespace orvalin
