// Helper (sub-agent) and workflow records of the agent definition.
//
// `WorkflowIR` ("struct WorkflowIR", 7 members in this order):
//   flow_name   ("flowName")     text, required
//   flow_params ("flowParams")   any JSON value; absent (or left off the
//                                array form): null
//   returns     ("returns")      any JSON value, required (null is a value)
//   description ("description")  optional text; needs an element in the
//                                array form (null allowed)
//   body        ("body")         list of expressions, read with the
//                                expression reader (expression_reader.h)
//                                on the same text, positions and budget;
//                                absent: empty
//   tools       ("tools")        list of `ToolIR`; absent: empty
//   examples    ("examples")     list of JSON values; absent: empty
// After the object: "missing field `flowName`", then "missing field
// `returns`". Array form: ["w"] and ["w", {}] give "invalid length 2,
// expected struct WorkflowIR with 7 elements" (the position of the missing
// member), ["w", {}, null] "invalid length 3, ...".
//
// `HelperIR` ("struct HelperIR", 10 members in this order):
//   name           ("name")           text, required
//   description    ("description")    optional text; needs an element in the
//                                     array form (null allowed)
//   model_config   ("modelConfig")    list of `ModelConfigBlockIR`
//   input, output, context            optional JSON values (null: none)
//   tools          ("tools")          list of `ToolIR`
//   workflows      ("workflows")      list of `WorkflowIR`
//   custom_intents ("customIntents")  optional list of `CustomIntentIR`
//   examples       ("examples")       list of JSON values
// Lists are empty when absent; null fails ("invalid type: null, expected a
// sequence"). ["h"] gives "invalid length 1, expected struct HelperIR with
// 10 elements".
//
// Names are not checked for uniqueness; users take the first match.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent-definition/expression.h"
#include "agent-definition/model_config_ir.h"
#include "agent-definition/tool_ir.h"
#include "json/json_value.h"
#include "json/source.h"

namespace orvalin {

struct WorkflowIR {
  std::string flow_name;
  JsonValue flow_params;
  JsonValue returns;
  std::optional<std::string> description;
  std::vector<ExpressionIR> body;
  std::vector<ToolIR> tools;
  std::vector<JsonValue> examples;

  WorkflowIR clone() const { return *this; }
};

struct HelperIR {
  std::string name;
  std::optional<std::string> description;
  std::vector<ModelConfigBlockIR> model_config;
  std::optional<JsonValue> input;
  std::optional<JsonValue> output;
  std::optional<JsonValue> context;
  std::vector<ToolIR> tools;
  std::vector<WorkflowIR> workflows;
  std::optional<std::vector<CustomIntentIR>> custom_intents;
  std::vector<JsonValue> examples;

  HelperIR clone() const { return *this; }
};

[[nodiscard]] JsonResult<void> json_read(Source& s, WorkflowIR& out);
[[nodiscard]] JsonResult<void> json_read(Source& s, HelperIR& out);

}  // namespace orvalin
