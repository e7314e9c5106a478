/*
 * Turns parameter maps, type values, helper inputs and output declarations into JSON Schema
 * objects. type_value_to_schema dispatches on a type's kind, and its object and typeRef branches
 * call back into build_schema_from_params, so the builders recurse into each other. Declared types
 * are expanded inline while an ExpansionPath chain of stack nodes records which types are being
 * expanded. A reference to a type already on the chain is cut to a plain object, which keeps
 * cyclic types finite. The strict flag travels through every call and makes each optional
 * parameter nullable yet still required.
 */
#include "function-tools/internal/schema.h"

#include <utility>

#include "json/value_helpers.h"

namespace orvalin::json_schema {
namespace {

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Keys with these prefixes are left out whenever an input or variant is read as a raw parameter
// map.
bool is_hidden_key(const std::string& key) { return key.starts_with("@") || key.starts_with("__"); }

Json object_type() { return Json{{"type", "object"}}; }

// {"type":"object","properties":{},"required":[],"additionalProperties":false}
Json empty_object_schema() {
  // build_schema_from_params omits "required" when the list is empty; this fallback instead writes
  // an explicit empty "required" array.
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["required"] = Json::array();
  schema["additionalProperties"] = false;
  return schema;
}

// The single required property "input" with `input_schema`.
Json single_input_schema(Json input_schema) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  schema["properties"]["input"] = std::move(input_schema);
  schema["required"] = Json::array({"input"});
  schema["additionalProperties"] = false;
  return schema;
}

// An optional parameter under strict admits null: a text "type" T becomes
// [T, "null"] in its place; any other schema stays as it is.
void make_nullable(Json& schema) {
  // Non-object schemas, schemas without "type" and array "type" values are left alone. An optional
  // "any" ({}) therefore stays {}, and a list type is not wrapped twice.
  if (!schema.is_object()) return;
  auto it = schema.find("type");
  if (it == schema.end() || !it->is_string()) return;
  Json both = Json::array({*it, "null"});
  *it = std::move(both);
}

// The declared type `name` as a parameter map, unless it is unknown or is
// already being expanded on `path`.
std::optional<NestedProperties> declared(const Json* name, const DeclaredTypes* types, const ExpansionPath* path) {
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const std::string& type_name = name->get_ref<const std::string&>();
  if (ExpansionPath::holds(path, type_name)) return std::nullopt;
  std::optional<Json> fields = declared_type_fields(types, type_name);
  if (!fields) return std::nullopt;
  return NestedProperties{std::move(*fields), type_name};
}

std::optional<NestedProperties> inline_properties(const Json& schema) {
  const Json* properties = json_member(schema, "properties");
  if (properties == nullptr || !properties->is_object()) return std::nullopt;
  return NestedProperties{*properties, std::nullopt};
}

// The schema of nested properties, with their declared type (if any) on
// the path while they are built.
Json nested_schema(const NestedProperties& nested, const DeclaredTypes* types, bool strict,
                   const ExpansionPath* path) {
  // "here" lives on this stack frame and links to the caller's path. It only has to outlive the
  // build call that reads it, so a type leaves the path as soon as its own expansion returns.
  if (!nested.type_name) return build_schema_from_params(nested.params, types, strict, path);
  const ExpansionPath here{*nested.type_name, path};
  return build_schema_from_params(nested.params, types, strict, &here);
}

// The members of `value` not hidden by an "@" or "__" prefix (and not
// "kind" when `skip_kind`), in their order.
Json visible_members(const Json& value, bool skip_kind) {
  Json out = Json::object();
  for (const auto& [key, item] : value.items()) {
    if (is_hidden_key(key) || (skip_kind && key == "kind")) continue;
    out[key] = item;
  }
  return out;
}

}  // namespace

bool ExpansionPath::holds(const ExpansionPath* path, std::string_view type_name) {
  for (; path != nullptr; path = path->outer) {
    if (path->name == type_name) return true;
  }
  return false;
}

// The integer test must come before the number test because integers also count as numbers. So 3
// and -3 give "integer", while 3.0 and 1e2 give "number".
std::string infer_json_schema_type(const Json& value) {
  if (value.is_boolean()) return "boolean";
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  return "string";
}

Json type_value_to_schema(const Json& type, const DeclaredTypes* types, bool strict, const ExpansionPath* path) {
  if (type.is_string()) {
    const std::string& name = type.get_ref<const std::string&>();
    if (name == "any") return Json::object();
    // "int" maps to "number", not "integer". Any name not listed here, such as "Int" or "integer",
    // is copied through unchanged.
    if (name == "int" || name == "float" || name == "number") return Json{{"type", "number"}};
    if (name == "bool" || name == "boolean") return Json{{"type", "boolean"}};
    return Json{{"type", name}};
  }
  if (!type.is_object()) return Json::object();
  const Json* kind = json_member(type, "type");
  if (kind == nullptr) return Json::object();
  // A non-string kind is unwrapped and converted on its own.
  // {"type":{"type":"array","items":"int"}} gives an array of numbers, and {"type":null} gives {}.
  if (!kind->is_string()) return type_value_to_schema(*kind, types, strict, path);
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "literal") return literal_to_schema(type);
  if (k == "typeRef") return type_ref_to_schema(type, types, strict, path);
  if (k == "object") return object_to_schema(type, types, strict, path);
  if (k == "array") return array_to_schema(type, types, strict, path);
  if (k == "union") return union_to_schema(type);
  // The short names mapped above are not applied to the object form, so {"type":"int"} stays
  // {"type":"int"}.
  return Json{{"type", k}};
}

Json literal_to_schema(const Json& type_object) {
  const Json* found = json_member(type_object, "value");
  const Json value = found != nullptr ? *found : Json();
  Json schema = Json::object();
  schema["type"] = infer_json_schema_type(value);
  schema["enum"] = Json::array({value});
  return schema;
}

Json type_ref_to_schema(const Json& type_object, const DeclaredTypes* types, bool strict, const ExpansionPath* path) {
  const Json* name = json_member(type_object, "name");
  if (name == nullptr || !name->is_string()) return object_type();
  return resolve_type_ref(name->get_ref<const std::string&>(), types, strict, path);
}

Json resolve_type_ref(std::string_view name, const DeclaredTypes* types, bool strict, const ExpansionPath* path) {
  // A type already being expanded would expand without end: it stays a
  // plain object here.
  if (ExpansionPath::holds(path, name)) return object_type();
  std::optional<Json> fields = declared_type_fields(types, name);
  if (!fields) return object_type();
  // The name is pushed before the fields are built so that any reference back to it is cut. For
  // Node, whose "next" refers to Node, "next" becomes {"type":"object"}.
  const ExpansionPath here{name, path};
  return build_schema_from_params(*fields, types, strict, &here);
}

Json object_to_schema(const Json& type_object, const DeclaredTypes* types, bool strict, const ExpansionPath* path) {
  const Json* properties = json_member(type_object, "properties");
  if (properties != nullptr && properties->is_object()) {
    return build_schema_from_params(*properties, types, strict, path);
  }
  Json schema = object_type();
  schema["additionalProperties"] = false;
  return schema;
}

Json array_to_schema(const Json& type_object, const DeclaredTypes* types, bool strict, const ExpansionPath* path) {
  const Json* items = json_member(type_object, "items");
  Json schema = Json::object();
  schema["type"] = "array";
  schema["items"] = type_value_to_schema(items != nullptr ? *items : Json(), types, strict, path);
  return schema;
}

// The type is inferred from the first option alone, while "enum" lists every option. So [1,"a"]
// gives "integer" and ["a",1] gives "string".
Json union_to_schema(const Json& type_object) {
  const Json* options = json_member(type_object, "options");
  if (options == nullptr || !options->is_array() || options->empty()) return Json::object();
  Json schema = Json::object();
  schema["type"] = infer_json_schema_type(options->front());
  schema["enum"] = *options;
  return schema;
}

Json build_schema_from_params(const Json& params, const DeclaredTypes* types, bool strict,
                              const ExpansionPath* path) {
  Json properties = Json::object();
  Json required = Json::array();
  if (params.is_object()) {
    for (const auto& [name, descriptor] : params.items()) {
      const Json* optional_member = json_member(descriptor, "optional");
      // Only a boolean true marks a parameter optional; the string "true" or a missing flag leaves
      // it required.
      const bool optional = optional_member != nullptr && optional_member->is_boolean() && optional_member->get<bool>();
      const Json* type = json_member(descriptor, "type");
      Json schema;
      // When the descriptor's own "type" is "typeRef", its "name" sits beside it, so the whole
      // descriptor is the reference. Otherwise a missing type is converted as null and gives {}.
      if (is_text(type, "typeRef")) {
        schema = type_ref_to_schema(descriptor, types, strict, path);
      } else {
        schema = type_value_to_schema(type != nullptr ? *type : Json(), types, strict, path);
      }
      if (const Json* description = json_member(descriptor, "description");
          description != nullptr && description->is_string()) {
        schema["description"] = *description;
      }
      // Under strict, an optional parameter becomes nullable and is still required; without strict
      // it is only left out of "required". Example: optional int "b" gives
      // {"type":["number","null"]} with b required when strict, and {"type":"number"} with b not
      // required otherwise.
      if (strict && optional) make_nullable(schema);
      properties[name] = std::move(schema);
      if (!optional || strict) required.push_back(name);
    }
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // An empty list is omitted rather than written as [], so an all-optional non-strict map has no
  // "required" member.
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

// Four shapes carry nested properties: "type":"object" with inline "properties"; an object "type"
// of kind "object"; an object "type" of kind "typeRef" with "name"; and "type":"typeRef" with
// "name" beside it. Only declared types carry a type name. Other shapes, unknown types and types
// already on `path` give nullopt.
std::optional<NestedProperties> resolve_nested_properties(const Json& value, const DeclaredTypes* types,
                                                          const ExpansionPath* path) {
  const Json* type = json_member(value, "type");
  if (type == nullptr) return std::nullopt;
  if (is_text(type, "object")) return inline_properties(value);
  if (type->is_object()) {
    const Json* inner = json_member(*type, "type");
    if (is_text(inner, "object")) return inline_properties(*type);
    if (is_text(inner, "typeRef")) return declared(json_member(*type, "name"), types, path);
    return std::nullopt;
  }
  if (is_text(type, "typeRef")) return declared(json_member(value, "name"), types, path);
  return std::nullopt;
}

// The first matching form wins. A "properties" kind without "fields", or a "direct" kind without
// "type", falls through to the later forms.
Json build_helper_input_schema(const Json* input, const DeclaredTypes* types, bool strict) {
  if (input == nullptr || input->is_null()) return single_input_schema(Json{{"type", "string"}});
  const Json* kind = json_member(*input, "kind");
  if (is_text(kind, "properties")) {
    if (const Json* fields = json_member(*input, "fields"); fields != nullptr) {
      return build_schema_from_params(*fields, types, strict);
    }
  }
  if (is_text(kind, "direct")) {
    if (const Json* type = json_member(*input, "type"); type != nullptr) {
      // A direct type with nested properties becomes the whole schema; any other direct type is
      // wrapped as the single "input". The direct form's own "optional" and "description" are not
      // read.
      if (std::optional<NestedProperties> nested = resolve_nested_properties(*type, types)) {
        return nested_schema(*nested, types, strict, nullptr);
      }
      return single_input_schema(type_value_to_schema(*type, types, strict));
    }
  }
  if (std::optional<NestedProperties> nested = resolve_nested_properties(*input, types)) {
    return nested_schema(*nested, types, strict, nullptr);
  }
  if (input->is_object()) {
    Json members = visible_members(*input, /*skip_kind=*/true);
    if (!members.empty()) return build_schema_from_params(members, types, strict);
  }
  return empty_object_schema();
}

Json build_schema_from_output_variant(const Json& variant, const DeclaredTypes* types, bool strict) {
  if (!variant.is_object()) return empty_object_schema();
  if (const Json* properties = json_member(variant, "properties"); properties != nullptr && properties->is_object()) {
    return build_schema_from_params(*properties, types, strict);
  }
  if (const Json* type = json_member(variant, "type"); type != nullptr) {
    if (std::optional<NestedProperties> nested = resolve_nested_properties(*type, types)) {
      return nested_schema(*nested, types, strict, nullptr);
    }
  }
  // Unlike helper inputs, "kind" stays an ordinary parameter here, as does a "type" that did not
  // resolve to nested properties.
  Json members = visible_members(variant, /*skip_kind=*/false);
  if (!members.empty()) return build_schema_from_params(members, types, strict);
  return empty_object_schema();
}

std::optional<Json> build_output_schema(const Json& output, const DeclaredTypes* types, bool strict) {
  if (const Json* variants = json_member(output, "__variants"); variants != nullptr && variants->is_object()) {
    Json schemas = Json::array();
    for (const auto& [name, definition] : variants->items()) {
      Json schema = build_schema_from_output_variant(definition, types, strict);
      // Each variant is tagged with a "__variant" string whose only value is the variant's name.
      // Assigning by key replaces a variant's own "__variant" in its position, or else appends the
      // tag.
      if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
        Json tag = Json::object();
        tag["type"] = "string";
        tag["enum"] = Json::array({name});
        (*properties)["__variant"] = std::move(tag);
      }
      // The tag is added to an existing "required" list only once. A variant with no "required"
      // list, all optional without strict, gets the property but no requirement.
      if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
        bool listed = false;
        for (const Json& item : *required) listed = listed || is_text(&item, "__variant");
        if (!listed) required->push_back("__variant");
      }
      schemas.push_back(std::move(schema));
    }
    // A single variant is returned bare; zero variants give {"anyOf":[]}.
    if (schemas.size() == 1) return std::move(schemas.front());
    return Json{{"anyOf", std::move(schemas)}};
  }
  Json schema = build_schema_from_output_variant(output, types, strict);
  const Json* properties = json_member(schema, "properties");
  // An output with no properties yields no schema at all. {"__variants":[]} ends up here, because
  // its only key is hidden and leaves no members.
  if (properties == nullptr || !properties->is_object() || properties->empty()) return std::nullopt;
  return schema;
}

}  // namespace orvalin::json_schema
