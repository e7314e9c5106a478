// Tool and custom intent records of the agent definition.
//
// `ToolIR` ("struct ToolIR", 5 members in this order; array form
// [name, description, params, returns, examples?]):
//   name        ("name")         text, required
//   description ("description")  optional text (null: none); needs an
//                                element in the array form
//   params      ("params")       any JSON value, required (null is a value)
//   returns     ("returns")      any JSON value, required
//   examples    ("examples")     list of JSON values; absent: empty; null
//                                fails ("invalid type: null, expected a
//                                sequence")
//
// `CustomIntentIR` ("struct CustomIntentIR", 4 members; array form
// [name, description, fields, examples?]):
//   name, description as above; fields ("fields") any JSON value, required;
//   examples as above.
//
// Neither record checks the shape of its schemas. Unknown keys are skipped;
// a key given twice fails with "duplicate field `params`"; after the object
// the first absent required member in declaration order gives "missing
// field `name`" (then `params`, `returns`; for an intent `fields`); a short
// array "invalid length 3, expected struct ToolIR with 5 elements"; any other
// value "invalid type: null, expected struct ToolIR".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "json/source.h"

namespace orvalin {

struct ToolIR {
  std::string name;
  std::optional<std::string> description;
  JsonValue params;
  JsonValue returns;
  std::vector<JsonValue> examples;

  // A deep copy sharing nothing with this tool.
  ToolIR clone() const { return *this; }
};

struct CustomIntentIR {
  std::string name;
  std::optional<std::string> description;
  JsonValue fields;
  std::vector<JsonValue> examples;

  CustomIntentIR clone() const { return *this; }
};

[[nodiscard]] JsonResult<void> json_read(Source& s, ToolIR& out);
[[nodiscard]] JsonResult<void> json_read(Source& s, CustomIntentIR& out);

}  // namespace orvalin
