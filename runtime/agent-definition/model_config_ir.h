// Model configuration records: which model serves an agent or a helper.
//
// An agent's (or helper's) "modelConfig" is a list of `ModelConfigBlockIR`.
// Only the first block's default configuration is consulted by the engine;
// named configurations are read and copied but never looked up.
//
// `ModelConfigBlockIR` ("struct ModelConfigBlockIR", 2 members):
//   default_config ("defaultConfig")  optional; null or absent: none. In the
//                                     array form it needs an element.
//   named_config   ("namedConfig")    optional list; null or absent: none
//                                     (kept apart from an empty list); may be
//                                     left off the array form.
//   [] -> "invalid length 0, expected struct ModelConfigBlockIR with 2 elements".
//
// `ModelConfigIR` ("struct ModelConfigIR", 4 members):
//   model         ("model")         provider, required; null is an error
//   embedding     ("embedding")     optional provider; needs an element in
//                                   the array form (null allowed)
//   prompt        ("prompt")        any JSON value, required (null is kept)
//   tool_protocol ("toolProtocol")  optional text; may be left off the array
//   After the object: "missing field `model`", then "missing field `prompt`".
//   Array form with 0 to 2 elements: "invalid length N, expected struct
//   ModelConfigIR with 4 elements".
//
// `NamedModelConfigIR` ("struct NamedModelConfigIR"): an object holding
// "configName" (a string) beside the members of a `ModelConfigIR`.
//   - Only an object is accepted: "invalid type: sequence, expected struct
//     NamedModelConfigIR" for an array.
//   - "configName" is read on the spot: "invalid type: integer `5`, expected
//     a string", "duplicate field `configName`" (placed just after the
//     repeated key). Every other member is kept aside as read.
//   - After the object: "missing field `configName`"; then the kept-aside
//     members are read as the settings (a `ModelConfigIR` in object form,
//     providers accepting variant indexes as tags). Their errors are placed
//     just past the configuration's closing brace.
//
// Copies (copy constructor or `clone()`) are deep and share nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent-definition/model_provider_ir.h"
#include "json/json_value.h"
#include "json/source.h"

namespace orvalin {

struct ModelConfigIR {
  ModelProviderIR model;                     // "model"
  std::optional<ModelProviderIR> embedding;  // "embedding"
  JsonValue prompt;                          // "prompt": an expression tree by contract
  std::optional<std::string> tool_protocol;  // "toolProtocol": absent counts as "block"

  ModelConfigIR clone() const { return *this; }
};

struct NamedModelConfigIR {
  std::string config_name;  // "configName"
  ModelConfigIR settings;   // the other members of the same object

  NamedModelConfigIR clone() const { return *this; }
};

struct ModelConfigBlockIR {
  std::optional<ModelConfigIR> default_config;                   // "defaultConfig"
  std::optional<std::vector<NamedModelConfigIR>> named_config;  // "namedConfig"

  ModelConfigBlockIR clone() const { return *this; }
};

// Readers where `s` stands (see the file comment for forms and messages).
[[nodiscard]] JsonResult<void> json_read(Source& s, ModelConfigIR& out);
[[nodiscard]] JsonResult<void> json_read(Source& s, NamedModelConfigIR& out);
[[nodiscard]] JsonResult<void> json_read(Source& s, ModelConfigBlockIR& out);

}  // namespace orvalin
