/*
 * Builds and stores the argument shapes of tools, workflows, custom intents, helpers and outputs,
 * and merges parsed arguments onto them. Each shape is an alias map made from its flattened field
 * specs, plus a template whose object leaves are pending slots. A field spec yields properties
 * through resolve, either from an inline object or from a declared type named by a typeRef.
 * template_value and template_of_properties then recurse over those properties, carrying one
 * Expanding record per build so that a cycle or a long chain of declared types ends.
 * merge_template lays a value over a template member by member, and
 * build_partial_structured_payload stamps streaming markers onto a payload.
 */
#include "block-intents/intent_shapes.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value_helpers.h"
#include "schema-text/flatten.h"

namespace orvalin {
namespace {

// Declared types being expanded on the current path; a reference to one of
// them is cut to a pending slot, and so is any declared type met as deep as
// a flat field spec path may reach (a chain of declared types, each naming
// the next, would otherwise nest without bound).
struct Expanding {
  // Pushed and popped around each declared type's expansion, so it holds only the current path;
  // two siblings may each expand the same type.
  std::vector<std::string> names;
  std::size_t depth = 0;  // objects opened above the current value
};

// The properties of a spec that resolves to an object; declared is set only for a typeRef, and
// only then do the cycle and depth checks apply.
struct Resolved {
  Json properties;
  std::optional<std::string> declared;  // the declared type they came from
};

bool is_string_eq(const Json* v, std::string_view s) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == s;
}

// Gives none when the name is not a string or the type's fields are not an object, so an unknown
// typeRef ends as a pending slot in template_value.
std::optional<Resolved> declared(const Json* name, const DeclaredTypes* types) {
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const std::string& n = name->get_ref<const std::string&>();
  std::optional<Json> fields = declared_type_fields(types, n);
  if (!fields || !fields->is_object()) return std::nullopt;
  return Resolved{std::move(*fields), n};
}

// The properties member is copied, so Resolved owns its data whichever way it was found.
std::optional<Resolved> object_properties(const Json& owner) {
  const Json* props = json_member(owner, "properties");
  if (props == nullptr || !props->is_object()) return std::nullopt;
  return Resolved{*props, std::nullopt};
}

// Accepts {"type": "object", "properties"}, {"type": {"type": "object" or "typeRef", ...}} and
// {"type": "typeRef", "name"}; any other spec, including one without a type, gives none.
std::optional<Resolved> resolve(const Json& spec, const DeclaredTypes* types) {
  const Json* type = json_member(spec, "type");
  if (is_string_eq(type, "object")) return object_properties(spec);
  if (type != nullptr && type->is_object()) {
    const Json* inner = json_member(*type, "type");
    if (is_string_eq(inner, "object")) return object_properties(*type);
    if (is_string_eq(inner, "typeRef")) return declared(json_member(*type, "name"), types);
  }
  if (is_string_eq(type, "typeRef")) return declared(json_member(spec, "name"), types);
  return std::nullopt;
}

// Keys beginning with '@' or "__" are left out of templates; a single "_" is kept as a field.
bool skipped_key(std::string_view key) { return key.starts_with('@') || (key.size() >= 2 && key.starts_with("__")); }

Json template_value(const Json& spec, const DeclaredTypes* types, Expanding& expanding);

// The object of the templates of `properties`, with `declared` (when set)
// marked as being expanded meanwhile.
Json template_of_properties(const Resolved& r, const DeclaredTypes* types, Expanding& expanding) {
  if (r.declared) {
    // Checked before the name is pushed: at depth kMaxFieldDepth - 1 or deeper, no declared type
    // is opened. This bounds a chain of distinct types, which the cycle check below cannot catch.
    if (expanding.depth + 1 >= flat::kMaxFieldDepth) return pending_value();
    // A type already on the path is a cycle; for example, a Node with a child of type Node gets a
    // pending slot for that child.
    if (std::find(expanding.names.begin(), expanding.names.end(), *r.declared) != expanding.names.end()) {
      return pending_value();
    }
    expanding.names.push_back(*r.declared);
  }
  // depth counts every object opened, inline or declared, so inline nesting also brings declared
  // types closer to the bound.
  ++expanding.depth;
  Json out = Json::object();
  // Every property is templated here; unlike template_fields, no skipped_key filter applies.
  for (const auto& [key, value] : r.properties.items()) out[key] = template_value(value, types, expanding);
  --expanding.depth;
  if (r.declared) expanding.names.pop_back();
  return out;
}

// An object spec becomes a nested template, an array spec an empty array, and anything else (an
// unresolved typeRef included) a pending slot.
Json template_value(const Json& spec, const DeclaredTypes* types, Expanding& expanding) {
  if (std::optional<Resolved> r = resolve(spec, types)) return template_of_properties(*r, types, expanding);
  const Json* type = json_member(spec, "type");
  if (is_string_eq(type, "array")) return Json::array();
  if (type != nullptr && type->is_object() && is_string_eq(json_member(*type, "type"), "array")) return Json::array();
  return pending_value();
}

// Tries in turn a properties member, then a type member that resolves, then the map itself read as
// name -> spec; a non-object gives {}.
Json template_fields(const Json& fields, const DeclaredTypes* types, Expanding& expanding) {
  if (!fields.is_object()) return Json::object();
  if (std::optional<Resolved> r = object_properties(fields)) return template_of_properties(*r, types, expanding);
  if (const Json* type = json_member(fields, "type")) {
    if (std::optional<Resolved> r = resolve(*type, types)) {
      Json out = template_of_properties(*r, types, expanding);
      // A cut cycle gives a pending slot; a field map's template stays an object.
      return out.is_object() ? out : Json::object();
    }
  }
  // A plain field map: each kept key's spec gives its template.
  Json out = Json::object();
  for (const auto& [key, value] : fields.items()) {
    if (skipped_key(key)) continue;
    out[key] = template_value(value, types, expanding);
  }
  return out;
}

// The template used when a helper's input is absent or cannot be resolved: a single pending
// "input" member.
Json single_input_template() {
  Json out = Json::object();
  out["input"] = pending_value();
  return out;
}

// The alias map is stored only when flattening yields specs, so a lookup of it can miss. The
// template is always stored and replaces any earlier one under the same name.
void register_fields_shape(IntentShapes::AliasMaps& aliases, IntentShapes::Templates& templates,
                           std::string_view name, const Json& fields, const DeclaredTypes* types) {
  FlatFieldSpecs specs = flat::flatten_named_field_specs(fields, types);
  if (!specs.empty()) aliases[std::string(name)] = flat::alias_map_from_specs(specs);
  templates[std::string(name)] = build_template_fields(fields, types);
}

}  // namespace

// Each call returns a new {"$state": "pending"} object.
Json pending_value() {
  Json out = Json::object();
  out["$state"] = "pending";
  return out;
}

// The properties a spec resolves to, untouched: no templating and no cycle tracking.
std::optional<Json> resolve_template_properties(const Json& spec, const DeclaredTypes* types) {
  std::optional<Resolved> r = resolve(spec, types);
  if (!r) return std::nullopt;
  return std::move(r->properties);
}

Json build_template_value(const Json& spec, const DeclaredTypes* types) {
  Expanding expanding;
  return template_value(spec, types, expanding);
}

Json build_template_fields(const Json& fields, const DeclaredTypes* types) {
  Expanding expanding;
  return template_fields(fields, types, expanding);
}

// Tries the input's forms in order: a "properties" kind with fields, a "direct" kind with a type,
// a spec that resolves by itself, and finally the object's own members minus "kind" and skipped
// keys. A null input gives {"input": pending}.
Json build_helper_input_template(const Json* input, const DeclaredTypes* types) {
  if (input == nullptr || input->is_null()) return single_input_template();
  Expanding expanding;
  const Json* kind = json_member(*input, "kind");
  if (is_string_eq(kind, "properties")) {
    if (const Json* fields = json_member(*input, "fields")) return template_fields(*fields, types, expanding);
  }
  if (is_string_eq(kind, "direct")) {
    if (const Json* type = json_member(*input, "type")) {
      std::optional<Resolved> r = resolve(*type, types);
      // A "direct" input whose type does not resolve falls back to the single input slot rather
      // than trying the later forms.
      if (!r) return single_input_template();
      // The declared type is marked before its fields are templated, so a field referring back to
      // it is cut at once rather than one level further down.
      if (r->declared) expanding.names.push_back(*r->declared);
      return template_fields(r->properties, types, expanding);
    }
  }
  if (std::optional<Resolved> r = resolve(*input, types)) {
    if (r->declared) expanding.names.push_back(*r->declared);
    return template_fields(r->properties, types, expanding);
  }
  if (input->is_object()) {
    Json kept = Json::object();
    for (const auto& [key, value] : input->items()) {
      if (skipped_key(key) || key == "kind") continue;
      kept[key] = value;
    }
    if (kept.empty()) return Json::object();
    return template_fields(kept, types, expanding);
  }
  return Json::object();
}

namespace {

// Whether `object` (an object) has a member named `key`.
bool has_member(const Json& object, std::string_view key) { return object.find(key) != object.end(); }

// Object members are appended with room made first (`reserve_members`)
// and without the ordered map's search for an equal name where the names
// are known to be distinct.
Json::object_t& members_of(Json& object) { return object.get_ref<Json::object_t&>(); }

// The merge of two objects: the template's members in its order, each
// merged with the value's member of its name, then the value's other
// members in the value's order. `Value` is `const Json&` or `Json&` (whose
// members are moved out).
template <class Value>
Json merge_objects(const Json& tmpl, Value& value) {
  Json out = Json::object();
  auto& members = members_of(out);
  std::size_t extra = 0;
  // Counts the value's members that the template lacks first, so the member vector is reserved
  // only once.
  for (const auto& [key, v] : value.items()) extra += has_member(tmpl, key) ? 0 : 1;
  members.reserve(tmpl.size() + extra);
  for (const auto& [key, t] : tmpl.items()) {
    auto it = value.find(key);
    if (it == value.end()) {
      // A template member that the value lacks is copied as it is, pending slots included.
      members.Container::emplace_back(key, t);
    } else if constexpr (std::is_const_v<Value>) {
      members.Container::emplace_back(key, merge_template(t, *it));
    } else {
      // For a mutable value, the member is merged by moving it out, which leaves the source in a
      // moved-from state.
      members.Container::emplace_back(key, merge_template(t, std::move(*it)));
    }
  }
  // Every value member matched a template member, so the second pass is skipped.
  if (extra == 0) return out;
  // The extra members follow the template's, in the value's order. Their names differ from the
  // template's by the check, and from each other as object keys, so appending them without a
  // search cannot create duplicates.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (has_member(tmpl, it.key())) continue;
    if constexpr (std::is_const_v<Value>) {
      members.Container::emplace_back(it.key(), *it);
    } else {
      members.Container::emplace_back(it.key(), std::move(*it));
    }
  }
  return out;
}

}  // namespace

// When capacity is short, the ordered map's vector is rebuilt by moving each member into one
// reserved to count, then swapped in.
void reserve_members(Json& object, std::size_t count) {
  auto& members = members_of(object);
  if (members.capacity() >= count) return;
  Json::object_t moved;
  moved.reserve(count);
  for (auto& [key, value] : members) moved.Container::emplace_back(key, std::move(value));
  members.swap(moved);
}

// A null value keeps the template. If either side is not an object, the value wins outright:
// template {"a": pending} with value [1] gives [1]. Two objects are merged by merge_objects.
Json merge_template(const Json& tmpl, const Json& value) {
  if (value.is_null()) return tmpl;
  if (!tmpl.is_object() || !value.is_object()) return value;
  return merge_objects(tmpl, value);
}

// Same rules as the const overload, but the value and its members are moved rather than copied.
Json merge_template(const Json& tmpl, Json&& value) {
  if (value.is_null()) return tmpl;
  if (!tmpl.is_object() || !value.is_object()) return std::move(value);
  return merge_objects(tmpl, value);
}

namespace {

// The members `build_partial_structured_payload` sets, in its order.
constexpr std::string_view kPartialMembers[] = {"partial", "complete", "mode", "segment", "raw"};

}  // namespace

// A non-object payload is wrapped first. For example, payload 5 with raw "x" and segment 2 gives
// {"value": 5, "partial": true, "complete": false, "mode": "structured", "segment": 2, "raw":
// "x"}.
Json build_partial_structured_payload(Json payload, std::string_view raw, std::uint64_t segment) {
  if (!payload.is_object()) {
    Json wrapped = Json::object();
    members_of(wrapped).reserve(1 + std::size(kPartialMembers));
    members_of(wrapped).Container::emplace_back("value", std::move(payload));
    payload = std::move(wrapped);
  }
  std::size_t missing = 0;
  // A marker the payload already has is overwritten in place and keeps its position; only the
  // missing ones are appended, and they are counted first so that one reserve covers them.
  for (std::string_view key : kPartialMembers) missing += has_member(payload, key) ? 0 : 1;
  reserve_members(payload, payload.size() + missing);
  auto& members = members_of(payload);
  auto set = [&](std::string_view key, Json value) {
    auto it = payload.find(key);
    if (it != payload.end()) {
      *it = std::move(value);
    } else {
      members.Container::emplace_back(std::string(key), std::move(value));
    }
  };
  set("partial", true);
  set("complete", false);
  set("mode", "structured");
  set("segment", segment);
  set("raw", std::string(raw));
  return payload;
}

void IntentShapes::register_tool_shape(std::string_view name, const Json& params, const DeclaredTypes* types) {
  register_fields_shape(tool_aliases, tool_templates, name, params, types);
}

void IntentShapes::register_workflow_shape(std::string_view name, const Json& params, const DeclaredTypes* types) {
  register_fields_shape(workflow_aliases, workflow_templates, name, params, types);
}

void IntentShapes::register_custom_intent_shape(std::string_view name, const Json& fields,
                                                const DeclaredTypes* types) {
  register_fields_shape(custom_aliases, custom_templates, name, fields, types);
}

// A helper flattens its input declaration rather than a field map, and its template comes from
// build_helper_input_template.
void IntentShapes::register_helper_shape(std::string_view name, const Json* input, const DeclaredTypes* types) {
  FlatFieldSpecs specs = flat::flatten_helper_input_specs(input, types);
  if (!specs.empty()) helper_aliases[std::string(name)] = flat::alias_map_from_specs(specs);
  helper_templates[std::string(name)] = build_helper_input_template(input, types);
}

// Each output group gets its own alias map when it flattens to specs. Templates are stored per
// variant name when "__variants" is an object, and otherwise under "Output".
void IntentShapes::register_output_shape(const Json& output, const DeclaredTypes* types) {
  for (const auto& [group, specs] : flat::flatten_output_specs(output, types)) {
    if (!specs.empty()) output_aliases[group] = flat::alias_map_from_specs(specs);
  }
  const Json* variants = json_member(output, "__variants");
  if (variants != nullptr && variants->is_object()) {
    for (const auto& [variant, schema] : variants->items()) output_templates[variant] = build_template_fields(schema, types);
  } else {
    output_templates["Output"] = build_template_fields(output, types);
  }
}

// An unregistered name merges onto {}: object args come back unchanged, and null args give {}.
Json IntentShapes::merge_custom_args(std::string_view name, const Json& args) const {
  const Json* tmpl = find_shape(custom_templates, name);
  return merge_template(tmpl != nullptr ? *tmpl : Json::object(), args);
}

}  // namespace orvalin
