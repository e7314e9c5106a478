/*
 * Turns nested field maps into a flat list of leaf specs, and maps flat values back to nested
 * ones. `resolve_nested` decides whether a field has nested fields, either inline "properties" or
 * a declared type's field map, and wraps them in `Nested`. `collect_specs_for_field` walks those
 * fields depth-first with an explicit stack. It shares `used_names` (flat names already taken) and
 * `expanding` (declared types open on the current path) with its caller. Helper inputs and output
 * schemas are first reduced to a field map and then flattened. `alias_map_from_specs`,
 * `unflatten_object` and `insert_value_at_path` run the other way, from flat names back to paths.
 */
#include "schema-text/flatten.h"

#include <algorithm>
#include <memory>

#include "json/value_helpers.h"
#include "schema-text/internal/json_access.h"
#include "schema-text/internal/type_text.h"

namespace orvalin::flat {
namespace {

// Nested fields of a field, with the declared type they came from (empty
// for inline "properties"). Inline properties are read where they are in
// the schema; a declared type's field map is built for the occasion and
// owned here, at an address that stays put when the record moves.
struct Nested {
  std::unique_ptr<Json> owned;
  // Points into the caller's schema for inline properties, so that schema must outlive the record;
  // for a declared type it points at `owned`.
  const Json* fields = nullptr;
  std::string type_name;
};

// Null or non-string names, unknown types and field maps that are not objects all give nullopt,
// which leaves the field a leaf.
std::optional<Nested> declared(const Json* name, const DeclaredTypes* types) {
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const std::string& type_name = name->get_ref<const std::string&>();
  std::optional<Json> fields = declared_type_fields(types, type_name);
  if (!fields || !fields->is_object()) return std::nullopt;
  Nested nested;
  nested.owned = std::make_unique<Json>(std::move(*fields));
  nested.fields = nested.owned.get();
  nested.type_name = type_name;
  return nested;
}

std::optional<Nested> inline_properties(const Json& schema) {
  const Json* properties = json_member(schema, "properties");
  if (properties == nullptr || !properties->is_object()) return std::nullopt;
  Nested nested;
  nested.fields = properties;
  return nested;
}

// Applies the rules documented on resolve_nested_properties. A type object whose inner "type" is
// neither "object" nor "typeRef" falls through to the string check below, which an object never
// matches.
std::optional<Nested> resolve_nested(const Json& field, const DeclaredTypes* types) {
  const Json* type = json_member(field, "type");
  if (type == nullptr) return std::nullopt;
  if (is_string_equal(*type, "object")) return inline_properties(field);
  if (type->is_object()) {
    const Json* inner = json_member(*type, "type");
    // An inner "object" without a "properties" object ends here with none; it does not fall
    // through.
    if (is_string_equal(inner, "object")) return inline_properties(*type);
    if (is_string_equal(inner, "typeRef")) return declared(json_member(*type, "name"), types);
  }
  // Here the declared type's "name" sits beside "type" in the field itself, not inside a type
  // object.
  if (is_string_equal(*type, "typeRef")) return declared(json_member(field, "name"), types);
  return std::nullopt;
}

// Byte-wise std::string order, so "Zip" sorts before "city".
std::vector<std::string> sorted_keys(const Json& object) {
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  std::stable_sort(keys.begin(), keys.end());
  return keys;
}

// {"home", "city"} gives "home_city". A single key "a_b" and the path {"a", "b"} join to the same
// name, which is why take_name deduplicates.
std::string joined(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '_';
    out += path[i];
  }
  return out;
}

// The first taker keeps the plain name; later ones get "__2", "__3", and so on. With top-level
// keys "a" (holding "b") and "a_b", "a" sorts first, so its leaf takes "a_b" and the key "a_b"
// becomes "a_b__2". A candidate that is itself taken just moves the count on.
std::string take_name(std::string name, std::unordered_set<std::string>& used_names) {
  if (used_names.insert(name).second) return name;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = name + "__" + std::to_string(n);
    if (used_names.insert(candidate).second) return candidate;
  }
}

bool has_skipped_prefix(const std::string& key) { return key.starts_with("@") || key.starts_with("__"); }

// Whether a member beside "type" belongs to a type object rather than being
// a field of its own.
bool is_schema_member(const std::string& key, const Json& value) {
  if (key == "type" || key == "properties" || key == "items" || key == "options") return true;
  if (key == "optional") return value.is_boolean();
  if (key == "description" || key == "name") return value.is_string();
  return false;
}

// "type" itself passes is_schema_member, so an output whose only member is "type" always reads
// through it.
bool type_is_own(const Json& output, const Json& type) {
  if (type.is_string()) return true;
  for (const auto& [key, value] : output.items()) {
    if (has_skipped_prefix(key)) continue;
    if (!is_schema_member(key, value)) return false;
  }
  return true;
}

// Flattens a field map; `expanding` names the declared type the map came
// from, if any, so that the type does not expand again inside itself.
FlatFieldSpecs flatten_fields(const Json& fields, const DeclaredTypes* types, std::unordered_set<std::string> expanding) {
  FlatFieldSpecs out;
  if (!fields.is_object()) return out;
  // Names are unique only within one flattening call. Each top-level key starts a walk with path
  // {key} and no inherited optional flag.
  std::unordered_set<std::string> used_names;
  for (const std::string& key : sorted_keys(fields)) {
    collect_specs_for_field({key}, fields[key], false, types, used_names, expanding, out);
  }
  return out;
}

FlatFieldSpecs flatten_nested(Nested&& nested, const DeclaredTypes* types) {
  std::unordered_set<std::string> expanding;
  // Seeds `expanding` with the declared type, so a member that refers back to it, like Node's
  // "next", stays a leaf.
  if (!nested.type_name.empty()) expanding.insert(std::move(nested.type_name));
  return flatten_fields(*nested.fields, types, std::move(expanding));
}

}  // namespace

FlatFieldSpecs flatten_named_field_specs(const Json& fields, const DeclaredTypes* types) {
  return flatten_fields(fields, types, {});
}

void collect_specs_for_field(const std::vector<std::string>& path, const Json& field, bool inherited_optional,
                             const DeclaredTypes* types, std::unordered_set<std::string>& used_names,
                             std::unordered_set<std::string>& expanding, FlatFieldSpecs& out) {
  // Depth first with an explicit stack and one path that grows and shrinks
  // with it: a chain of declared types costs neither native stack nor a copy
  // of the path per level.
  struct Level {
    Nested nested;
    std::vector<std::string> keys;  // sorted
    std::size_t next = 0;
    bool optional = false;
  };
  // The spec path of the field being visited. A key is pushed before visiting its child and popped
  // either after a leaf or when the child's level closes.
  std::vector<std::string> current = path;
  std::vector<Level> stack;

  // Yields the flat field spec of a leaf, or opens the level of a field with nested
  // fields; true when a level was opened.
  auto visit = [&](const Json& f, bool inherited) {
    // Optional is sticky: once an ancestor is optional, every descendant leaf is. Otherwise only a
    // JSON boolean true counts.
    bool optional = inherited;
    if (!optional) {
      const Json* flag = json_member(f, "optional");
      optional = flag != nullptr && flag->is_boolean() && flag->get<bool>();
    }
    std::optional<Nested> nested;
    // A field whose path already holds kMaxFieldDepth keys never resolves nested fields, so no
    // spec path grows past 128 keys however long a chain of declared types is.
    if (current.size() < kMaxFieldDepth) nested = resolve_nested(f, types);
    // A declared type already expanded above this field would expand forever:
    // the reference stays a leaf.
    if (nested && !nested->type_name.empty() && expanding.contains(nested->type_name)) nested.reset();
    if (nested) {
      if (!nested->type_name.empty()) expanding.insert(nested->type_name);
      Level level;
      // Keys are sorted once per level; `next` indexes into them.
      level.keys = sorted_keys(*nested->fields);
      level.nested = std::move(*nested);
      level.optional = optional;
      stack.push_back(std::move(level));
      return true;
    }
    FlatFieldSpec spec;
    // The leaf's type text comes from the whole field schema through format_type_value, which
    // starts with no types open. A recursive reference left as a leaf therefore still renders one
    // expansion, such as "{ next: Node, value: number }".
    spec.name = take_name(joined(current), used_names);
    spec.path = current;
    spec.type_text = format::format_type_value(f, types);
    if (const Json* description = json_member(f, "description"); description != nullptr && description->is_string()) {
      spec.description = description->get<std::string>();
    }
    spec.optional = optional;
    out.push_back(std::move(spec));
    return false;
  };

  // A field without nested fields yields one spec and never enters the loop; otherwise its level
  // is the bottom of the stack.
  if (!visit(field, inherited_optional)) return;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next < top.keys.size()) {
      // Every read of `top` happens before visit, because visit's push_back may reallocate the
      // stack and leave `top` dangling. The key is copied into `current` first for the same
      // reason.
      const std::string& key = top.keys[top.next++];
      // The member lives in the level's object, which keeps its place when
      // the stack grows.
      const Json& child = *top.nested.fields->find(key);
      const bool optional = top.optional;
      current.push_back(key);
      if (!visit(child, optional)) current.pop_back();
      // Continuing re-reads `stack.back()` instead of reusing `top`.
      continue;
    }
    if (!top.nested.type_name.empty()) expanding.erase(top.nested.type_name);
    stack.pop_back();
    // The bottom level stands for `path` itself, which was never pushed here, so only non-bottom
    // levels drop their key from `current`.
    if (!stack.empty()) current.pop_back();
  }
}

std::optional<Json> resolve_nested_properties(const Json& field, const DeclaredTypes* types) {
  std::optional<Nested> nested = resolve_nested(field, types);
  if (!nested) return std::nullopt;
  // A declared type's field map is moved out of the record; inline properties are copied from the
  // schema.
  if (nested->owned) return std::move(*nested->owned);
  return *nested->fields;
}

FlatFieldSpec default_text_input_spec() { return FlatFieldSpec{"input", {"input"}, "string", std::nullopt, false}; }

FlatFieldSpecs flatten_helper_input_specs(const Json* input, const DeclaredTypes* types) {
  if (input == nullptr || input->is_null()) return {default_text_input_spec()};
  const Json* kind = json_member(*input, "kind");
  if (is_string_equal(kind, "properties")) {
    if (const Json* fields = json_member(*input, "fields"); fields != nullptr) {
      return flatten_named_field_specs(*fields, types);
    }
  }
  if (is_string_equal(kind, "direct")) {
    if (const Json* type = json_member(*input, "type"); type != nullptr) {
      // The nested fields are flattened from the top, so names carry no "input_" prefix; a
      // declared type is seeded as open.
      if (std::optional<Nested> nested = resolve_nested(*type, types)) return flatten_nested(std::move(*nested), types);
      // The description comes from the input object, not from its type.
      FlatFieldSpec spec{"input", {"input"}, format::format_type_value(*type, types), std::nullopt, false};
      if (const Json* description = json_member(*input, "description");
          description != nullptr && description->is_string()) {
        spec.description = description->get<std::string>();
      }
      return {std::move(spec)};
    }
  }
  // A "kind" "properties" without "fields", or a "direct" without "type", also ends up here and
  // below. For example, {"type": "typeRef", "name": "Address"} gives the specs "city" and "zip".
  if (std::optional<Nested> nested = resolve_nested(*input, types)) return flatten_nested(std::move(*nested), types);
  if (!input->is_object()) return {};
  Json fields = Json::object();
  for (const auto& [key, value] : input->items()) {
    // "kind" is dropped because an unmatched kind falls through to this rule.
    if (has_skipped_prefix(key) || key == "kind") continue;
    fields[key] = value;
  }
  // An object with nothing left gives no specs, not the default text input spec.
  if (fields.empty()) return {};
  return flatten_named_field_specs(fields, types);
}

FlatFieldSpecs flatten_helper_input_specs(const std::optional<JsonValue>& input, const DeclaredTypes* types) {
  return flatten_helper_input_specs(input ? &input->value : nullptr, types);
}

Json normalize_output_fields(const Json& output) {
  if (!output.is_object()) return Json::object();
  if (const Json* properties = json_member(output, "properties"); properties != nullptr && properties->is_object()) {
    return *properties;
  }
  if (const Json* type = json_member(output, "type"); type != nullptr && type_is_own(output, *type)) {
    // Each recursion goes one JSON level deeper into "type". A string type normalizes to {} and
    // falls to rule 4.
    Json fields = normalize_output_fields(*type);
    if (!fields.empty()) return fields;
  }
  Json fields = Json::object();
  for (const auto& [key, value] : output.items()) {
    if (has_skipped_prefix(key)) continue;
    fields[key] = value;
  }
  return fields;
}

OutputGroups flatten_output_specs(const Json& output, const DeclaredTypes* types) {
  OutputGroups groups;
  // Each variant is normalized on its own; a variant with no specs is left out of the groups.
  if (const Json* variants = json_member(output, "__variants"); variants != nullptr && variants->is_object()) {
    for (const auto& [name, schema] : variants->items()) {
      FlatFieldSpecs specs = flatten_named_field_specs(normalize_output_fields(schema), types);
      if (!specs.empty()) groups[name] = std::move(specs);
    }
    return groups;
  }
  FlatFieldSpecs specs = flatten_named_field_specs(normalize_output_fields(output), types);
  if (!specs.empty()) groups.emplace("Output", std::move(specs));
  return groups;
}

AliasMap alias_map_from_specs(const FlatFieldSpecs& specs) {
  AliasMap aliases;
  // Names from one flattening are already unique, so an overwrite needs specs merged from several
  // calls.
  for (const FlatFieldSpec& spec : specs) aliases[spec.name] = spec.path;
  return aliases;
}

Json unflatten_object(const Json& value, const AliasMap& aliases) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member_value] : value.items()) {
    auto it = aliases.find(key);
    if (it != aliases.end()) {
      insert_value_at_path(out, it->second, member_value);
    } else {
      // A one-element array that converts to the span parameter.
      const std::string path[] = {key};
      insert_value_at_path(out, path, member_value);
    }
  }
  return out;
}

void insert_value_at_path(Json& target, std::span<const std::string> path, Json value) {
  if (path.empty()) return;
  Json* current = &target;
  for (std::size_t i = 0;; ++i) {
    // Overwrites a scalar or array that sits where a path step needs an object.
    if (!current->is_object()) *current = Json::object();
    if (i + 1 == path.size()) {
      (*current)[path[i]] = std::move(value);
      return;
    }
    // On a non-const object, operator[] adds a null member for a missing key, and the next
    // iteration turns that null into an object.
    current = &(*current)[path[i]];
  }
}

ExamplePairs flatten_example_object(const Json& example, const FlatFieldSpecs& specs) {
  ExamplePairs pairs;
  if (!example.is_object()) return pairs;
  for (const FlatFieldSpec& spec : specs) {
    const Json* current = &example;
    for (const std::string& key : spec.path) {
      // json_member gives null on a non-object, so a scalar partway along the path ends the walk
      // and skips the spec.
      current = json_member(*current, key);
      if (current == nullptr) break;
    }
    if (current != nullptr) pairs.emplace_back(spec.name, *current);
  }
  return pairs;
}

}  // namespace orvalin::flat
