// UI component records of the agent definition.
//
// `ComponentIR` ("struct ComponentIR", 4 members; array form
// [name, props, action?, children?]):
//   name     ("name")      text, required
//   props    ("props")     any JSON value, required
//   action   ("action")    optional map from action name to a list of
//                          targets (null: none; {} is a present, empty map);
//                          hash order, a repeated name keeps the later list
//   children ("children")  optional `ComponentChildrenIR` (null: none)
//
// `ComponentActionTargetIR` ("struct ComponentActionTargetIR", 2 members;
// array form [name, params?]): name required text; params optional JSON
// value (null: none, not a JSON null).
//
// `ComponentChildrenIR`: a tagged union with the tag key "kind":
//   "all"   All   no fields: any child is allowed; other object members are
//                 ignored; ["all", 1] gives "invalid length 1, expected 0
//                 elements in sequence"
//   "only"  Only  components ("components"), a required list of texts;
//                 ["only"] gives "invalid length 0, expected struct variant
//                 ComponentChildrenIR::Only with 1 element"; two elements
//                 after the tag "invalid length 2, expected 1 element in
//                 sequence"
// Other messages: "missing field `kind`" ({} or []), "duplicate field
// `kind`", "unknown variant `some`, expected `all` or `only`", "invalid
// type: integer `1`, expected variant identifier", "invalid type: string
// \"all\", expected internally tagged enum ComponentChildrenIR". The errors
// about a variant's fields carry no position of their own: the component
// reader places them after the children value (past the component's closing
// bracket when it comes next).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/json_value.h"
#include "json/source.h"

namespace orvalin {

struct ComponentActionTargetIR {
  std::string name;
  std::optional<JsonValue> params;
};

struct ComponentChildrenIR {
  struct All {};
  struct Only {
    std::vector<std::string> components;  // the allowed child component names
  };

  using Kind = std::variant<All, Only>;
  static constexpr std::array<std::string_view, 2> kTags = {"all", "only"};

  Kind kind;

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }
  template <class K>
  const K* get_if() const { return std::get_if<K>(&kind); }
};

struct ComponentIR {
  using Actions = std::unordered_map<std::string, std::vector<ComponentActionTargetIR>>;

  std::string name;
  JsonValue props;
  std::optional<Actions> action;
  std::optional<ComponentChildrenIR> children;
};

[[nodiscard]] JsonResult<void> json_read(Source& s, ComponentActionTargetIR& out);
[[nodiscard]] JsonResult<void> json_read(Source& s, ComponentChildrenIR& out);
[[nodiscard]] JsonResult<void> json_read(Source& s, ComponentIR& out);

}  // namespace orvalin
