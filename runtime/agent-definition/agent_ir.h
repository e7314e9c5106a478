// `AgentIR`: the root record of the agent definition, the whole JSON
// document given to the native object's constructor.
//
// "struct AgentIR", 15 members in this order (also the array form's order;
// every member but "name" may be left off the end of the array form):
//   name                 ("name")              text, required
//   model_config         ("modelConfig")       list of `ModelConfigBlockIR`
//   input, output,       ("input", ...)        optional JSON values
//   context
//   tools                ("tools")             list of `ToolIR`
//   workflows            ("workflows")         list of `WorkflowIR`
//   helpers              ("helpers")           list of `HelperIR`
//   components           ("components")        list of `ComponentIR`
//   types                ("types")             optional map: name -> `TypeDeclIR`
//   helper_tool_grants   ("helperToolGrants")  optional map: helper -> JSON value
//   helper_handoff       ("helperHandoff")     optional map: helper -> text
//   tests                ("tests")             list of JSON values
//   lifecycle            ("lifecycle")         optional JSON value
//   custom_intents       ("customIntents")     optional list of `CustomIntentIR`
// Lists are empty when absent and fail on null ("invalid type: null,
// expected a sequence"); optional members are none when absent or null.
// The three maps are hash maps: their order is not the document's, a key
// repeated in one keeps the later value. Names are not checked for
// uniqueness. Unknown keys are skipped; keys are matched exactly.
//
// `AgentIR::deserialize` reads a whole document. Every error carries " at
// line L column C" in `JsonError::text()`, for example
//   ""      -> "EOF while parsing a value at line 1 column 0"
//   "{}"    -> "missing field `name` at line 1 column 2"
//   "[]"    -> "invalid length 0, expected struct AgentIR with 15 elements at
//              line 1 column 2"
//   "5"     -> "invalid type: integer `5`, expected struct AgentIR at line 1
//              column 1"
//   {"name":"a","name":"b"}  -> "duplicate field `name` at line 1 column 18"
//   {"name":"a","tools":null} -> "invalid type: null, expected a sequence at
//              line 1 column 24"
// plus the messages of every member record and of the JSON text reader,
// and "recursion limit exceeded" past 127 nested arrays and objects. The
// caller that faces Python prefixes "Failed to parse IR JSON: ".
//
// A copy (copy constructor or `clone()`) is deep and shares nothing; its
// maps iterate their entries in the same order as the source's (the copy
// keeps the source's bucket layout).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent-definition/component_ir.h"
#include "agent-definition/helper_ir.h"
#include "agent-definition/model_config_ir.h"
#include "agent-definition/tool_ir.h"
#include "agent-definition/type_decl_ir.h"
#include "json/json_value.h"
#include "json/source.h"

namespace orvalin {

struct AgentIR {
  using Types = std::unordered_map<std::string, TypeDeclIR>;
  using ToolGrants = std::unordered_map<std::string, JsonValue>;
  using Handoffs = std::unordered_map<std::string, std::string>;

  std::string name;
  std::vector<ModelConfigBlockIR> model_config;
  std::optional<JsonValue> input;
  std::optional<JsonValue> output;
  std::optional<JsonValue> context;
  std::vector<ToolIR> tools;
  std::vector<WorkflowIR> workflows;
  std::vector<HelperIR> helpers;
  std::vector<ComponentIR> components;
  std::optional<Types> types;
  std::optional<ToolGrants> helper_tool_grants;
  std::optional<Handoffs> helper_handoff;
  std::vector<JsonValue> tests;
  std::optional<JsonValue> lifecycle;
  std::optional<std::vector<CustomIntentIR>> custom_intents;

  // The definition in `text` (one JSON document, blanks around it allowed).
  [[nodiscard]] static JsonResult<AgentIR> deserialize(std::string_view text);

  // The deep copy of the whole definition.
  AgentIR clone() const { return *this; }
};

[[nodiscard]] JsonResult<void> json_read(Source& s, AgentIR& out);

}  // namespace orvalin
