// JSON Schema from the types written in an agent definition: the parameters
// of tools and workflows, the input of helpers, the agent's output and the
// declared types these refer to, in the form providers accept for native
// function calling and structured output.
//
// Every function is pure and never fails: it builds a new value and changes
// nothing it is given. `types` is the definition's declared types, null when
// it has none (`declared_types_of`); `strict` asks for the strict form, in
// which every parameter is required and an optional one also admits null.
//
// Type values. A type name (a JSON string) is compared byte for byte:
//   "any" -> {}    "int", "float", "number" -> {"type":"number"}
//   "bool", "boolean" -> {"type":"boolean"}    "string" -> {"type":"string"}
//   any other name N -> {"type":N}  (so "integer" and "Int" stay as written)
// Null, booleans, numbers and lists give {}. A type object is read by its
// "type" member: "literal", "typeRef", "object", "array", "union" (the
// builders below), any other text T gives {"type":T}, a member that is not
// text is itself read as the type value, and no member gives {}.
//
// Parameter maps (`build_schema_from_params`): name -> {"type", "optional",
// "description"}, members in the map's order. The result is
//   {"type":"object","properties":{...},"required":[...],"additionalProperties":false}
// with "required" left out when empty. A property is its type's schema, then
// "description" last when that is a string; "optional" counts only as the
// boolean true. Without strict an optional parameter is left out of
// "required"; with strict it stays in and its schema's "type" T becomes
// [T,"null"] in place (a schema without a text "type", such as {}, is kept).
//   strict, {"a":{"type":"string"},"b":{"type":"int","optional":true}} ->
//     {"type":"object","properties":{"a":{"type":"string"},
//      "b":{"type":["number","null"]}},"required":["a","b"],
//      "additionalProperties":false}
//
// Declared types. A type reference to a declared type gives the schema of
// its properties as a parameter map, properties sorted by name (byte-wise,
// as `declared_type_fields` gives them); an undeclared name, or no
// declarations, gives {"type":"object"}. A declared type that reaches itself
// (directly or through others) is expanded once per path: a reference to a
// type already being expanded on the current path gives {"type":"object"},
// which under strict and optional becomes {"type":["object","null"]}. Every
// definition without such a cycle gets the full expansion.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "schema-text/declared_types.h"

namespace orvalin::json_schema {

// The declared types being expanded on the current path, innermost first.
// Each link lives on the stack of the call that expands its type; null is
// the empty path.
struct ExpansionPath {
  std::string_view name;
  const ExpansionPath* outer = nullptr;

  // Whether `type_name` is on the path that starts at `path`.
  static bool holds(const ExpansionPath* path, std::string_view type_name);
};

// "boolean" for a boolean, "integer" for a number held as an integer
// (either sign), "number" for any other number, "string" for everything
// else (null, strings, lists, objects).
std::string infer_json_schema_type(const Json& value);

// The schema of a type value (see the table above).
Json type_value_to_schema(const Json& type, const DeclaredTypes* types, bool strict,
                          const ExpansionPath* path = nullptr);

// {"type": the inferred type of "value", "enum": ["value"]}; a missing
// "value" reads as null: {"type":"string","enum":[null]}.
Json literal_to_schema(const Json& type_object);

// `resolve_type_ref` of "name" when it is a string, else {"type":"object"}.
Json type_ref_to_schema(const Json& type_object, const DeclaredTypes* types, bool strict,
                        const ExpansionPath* path = nullptr);

// The parameter-map schema of the declared type `name`, expanded with
// `name` added to the path; {"type":"object"} when it is not declared or is
// already on the path.
Json resolve_type_ref(std::string_view name, const DeclaredTypes* types, bool strict,
                      const ExpansionPath* path = nullptr);

// The parameter-map schema of "properties" when that is an object, else
// {"type":"object","additionalProperties":false}.
Json object_to_schema(const Json& type_object, const DeclaredTypes* types, bool strict,
                      const ExpansionPath* path = nullptr);

// {"type":"array","items": the schema of "items"}; no "items" gives {}.
Json array_to_schema(const Json& type_object, const DeclaredTypes* types, bool strict,
                     const ExpansionPath* path = nullptr);

// For a non-empty "options" list: {"type": the inferred type of the first
// option, "enum": the list unchanged}; otherwise {}.
//   {"type":"union","options":[1,"a"]} -> {"type":"integer","enum":[1,"a"]}
Json union_to_schema(const Json& type_object);

// The object schema of a parameter map (see above). A map that is not an
// object, or is empty, gives {"type":"object","properties":{},
// "additionalProperties":false}.
Json build_schema_from_params(const Json& params, const DeclaredTypes* types, bool strict,
                              const ExpansionPath* path = nullptr);

// A parameter map found inside a field schema `value`, with the declared
// type it came from (none for inline "properties").
struct NestedProperties {
  Json params;
  std::optional<std::string> type_name;
};

// The nested parameter map of `value`, first rule that applies:
//   1. "type" is "object": its "properties" when an object, else none;
//   2. "type" is an object W: W's "properties" when W's "type" is "object"
//      (else none); the declared type named by W's "name" when W's "type"
//      is "typeRef" (else none); any other W: none;
//   3. "type" is "typeRef": the declared type named by "name", else none;
//   4. none.
// A declared type already on `path` counts as not declared.
std::optional<NestedProperties> resolve_nested_properties(const Json& value, const DeclaredTypes* types,
                                                          const ExpansionPath* path = nullptr);

// The object schema of a helper's input (null: the helper has none), first
// form that applies:
//   1. none, or JSON null: {"type":"object","properties":{"input":
//      {"type":"string"}},"required":["input"],"additionalProperties":false};
//   2. "kind" "properties" with "fields": the parameter map "fields";
//   3. "kind" "direct" with "type": the nested properties of "type", else
//      the single required property "input" with the schema of "type":
//      {"kind":"direct","type":"number"} -> {"type":"object","properties":
//      {"input":{"type":"number"}},"required":["input"],
//      "additionalProperties":false};
//   4. the input's own nested properties;
//   5. an object: its members other than "kind" and those beginning with
//      "@" or "__", as a parameter map, when there are any;
//   6. {"type":"object","properties":{},"required":[],"additionalProperties":false}.
// The "input" property of forms 1 and 3 is never made nullable and has no
// description.
Json build_helper_input_schema(const Json* input, const DeclaredTypes* types, bool strict);

// The object schema of one output variant: its "properties" object; else
// the nested properties of its "type" member; else its members not
// beginning with "@" or "__" ("kind" included) as a parameter map; else
// (and for a non-object) the empty object schema with "required": [].
Json build_schema_from_output_variant(const Json& variant, const DeclaredTypes* types, bool strict);

// The schema of the agent's output, or none when it has no structured
// output.
//   - With a "__variants" object: each variant's schema, its "properties"
//     gaining "__variant": {"type":"string","enum":[name]} last and its
//     "required" list (when it has one) gaining "__variant"; one variant
//     gives its schema as it is, any other count {"anyOf": [schemas]}
//     ({"__variants":{}} -> {"anyOf":[]}).
//   - Otherwise the output's own variant schema when its "properties" has
//     members, else none.
std::optional<Json> build_output_schema(const Json& output, const DeclaredTypes* types, bool strict);

}  // namespace orvalin::json_schema
