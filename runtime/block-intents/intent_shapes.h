// Intent shapes: per callee, the alias map that turns the flat "key: value"
// fields of a block body back into nested arguments, and the argument
// template that streamed arguments are merged onto.
//
// A template holds a pending slot, {"$state": "pending"}, for every declared
// leaf field not streamed yet, and [] for a field declared as an array:
//
//   build_template_fields({"query": {"type": "string"},
//                          "tags": {"type": "array", "items": "string"}}, nullptr)
//     == {"query": {"$state": "pending"}, "tags": []}
//   merge_template(that, {"query": "cats", "extra": 1})
//     == {"query": "cats", "tags": [], "extra": 1}
//
// Declared types ("typeRef") expand into their properties (in the order that
// `declared_type_fields` gives: sorted by name). A declared type that refers
// to itself, directly or through other declared types, expands once per
// path: a reference to a type already being expanded on the current path is
// a pending slot, so every template is finite. A declared type that would
// open as deep as flat field specs stop (`flat::kMaxFieldDepth` keys) is a
// pending slot as well, so a chain of declared types gives a template of
// bounded depth.
//
// Nothing here fails: a field map that is not an object gives {}, an unknown
// or unresolvable type a pending slot. Every function but `reserve_members`
// returns new values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/json.h"
#include "schema-text/declared_types.h"
#include "schema-text/flat_field_spec.h"

namespace orvalin {

// A fresh {"$state": "pending"}.
Json pending_value();

// The properties a field specification expands to, first rule that applies:
//   1. "type" is "object": its "properties" object, else none;
//   2. "type" is an object T: T's "properties" when T's "type" is "object"
//      (else none); the declared type named by T's "name" when T's "type" is
//      "typeRef" (else none); any other T goes on;
//   3. "type" is "typeRef": the declared type named by the field specification's "name";
//   4. none.
// A declared type gives its field map (`declared_type_fields`).
std::optional<Json> resolve_template_properties(const Json& spec, const DeclaredTypes* types);

// The template of one field specification: an object of the templates of its
// properties when it has some; [] for an "array" type (a string, or an
// object whose "type" is "array"); otherwise a pending slot.
Json build_template_value(const Json& spec, const DeclaredTypes* types);

// The template of a field map:
//   1. not an object: {};
//   2. a "properties" object: one member per property;
//   3. a "type" member that expands to properties: one member per property;
//   4. one member per member of the map, in order, skipping keys that begin
//      with "@" and keys of two or more bytes that begin with "__".
Json build_template_fields(const Json& fields, const DeclaredTypes* types);

// The input template of a helper (`input` null when the helper has none):
//   1. none or JSON null: {"input": pending};
//   2. "kind" "properties" with "fields": the template of "fields";
//   3. "kind" "direct" with "type": the template of that type's properties,
//      else {"input": pending};
//   4. the input's own properties, read as a field spec;
//   5. an object: the template of its members without "@…", "__…" and
//      "kind" ({} when none remains);
//   6. anything else: {}.
Json build_helper_input_template(const Json* input, const DeclaredTypes* types);

// `value` laid over `tmpl`: null keeps the template; two objects merge member
// by member (the template's members first, in place, then the members it
// lacks in `value`'s order); anything else is `value` itself (arrays replace
// the template's [] whole).
Json merge_template(const Json& tmpl, const Json& value);
// The same, with `value`'s members moved into the result instead of copied
// (`value` is left unspecified).
Json merge_template(const Json& tmpl, Json&& value);

// Makes room for `count` members in `object` (an object). Members that
// have to move are moved, not copied: a vector of members that grows by
// itself copies every member, since their names are const, and with them
// every nested value.
void reserve_members(Json& object, std::size_t count);

// Marks a streamed payload as partial: a non-object becomes {"value": payload};
// then "partial" true, "complete" false, "mode" "structured", "segment" and
// "raw" are set in this order, each in place when the payload has it already,
// else appended.
Json build_partial_structured_payload(Json payload, std::string_view raw, std::uint64_t segment);

// The shapes of every callee of one agent, keyed by callee name. Output
// shapes are keyed by schema name ("Output" or a variant name). Registering a
// name again replaces its template; its alias map only when the new shape has
// at least one flat field.
struct IntentShapes {
  using AliasMaps = std::unordered_map<std::string, AliasMap>;
  using Templates = std::unordered_map<std::string, Json>;

  AliasMaps tool_aliases;
  Templates tool_templates;
  AliasMaps workflow_aliases;
  Templates workflow_templates;
  AliasMaps helper_aliases;
  Templates helper_templates;
  AliasMaps component_aliases;
  Templates component_templates;
  AliasMaps custom_aliases;
  Templates custom_templates;
  AliasMaps output_aliases;
  Templates output_templates;

  // The alias map from the flat field specs of `fields`, when there are any,
  // and the template `build_template_fields(fields)`.
  void register_tool_shape(std::string_view name, const Json& params, const DeclaredTypes* types);
  void register_workflow_shape(std::string_view name, const Json& params, const DeclaredTypes* types);
  void register_custom_intent_shape(std::string_view name, const Json& fields, const DeclaredTypes* types);

  // The alias map from the helper's input specs (an absent input gives the
  // one spec "input") and `build_helper_input_template`.
  void register_helper_shape(std::string_view name, const Json* input, const DeclaredTypes* types);

  // One alias map per output group; one template per "__variants" member
  // (when "__variants" is an object), else one template "Output" of the
  // whole output.
  void register_output_shape(const Json& output, const DeclaredTypes* types);

  // The template of a custom intent merged with `args` ({} as template when
  // none is registered).
  Json merge_custom_args(std::string_view name, const Json& args) const;
};

// The entry of `map` under `name`, or null.
template <class Map>
const typename Map::mapped_type* find_shape(const Map& map, std::string_view name) {
  auto it = map.find(std::string(name));
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace orvalin
