/*
 * Builds component intents and their shapes. `register_component_shape` records, under each
 * component's name, an alias map from flat field names to nested paths and a template holding
 * "props", "action" and "children". `unflatten_component_args` and `merge_component_args` later
 * look these up by name to rebuild nested arguments and fill in the template's defaults, and
 * `build_component_intent` turns the arguments into the intent document. `ComponentRegistry` keeps
 * component payloads by id in first-put order, and `build_render_component_intent` resolves root
 * ids through it into trees by replacing string children with their registered payloads.
 */
#include "orvalin-protocol/component_intents.h"

#include <algorithm>
#include <utility>

#include "schema-text/flatten.h"

namespace orvalin {
namespace {

// Null for a non-object or an absent key; otherwise a pointer into `v`, valid while `v` is
// unchanged.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A string such as "go" becomes {"name":"go"}. An object whose "__kind" is "call" keeps only
// "name" and "args", and drops "__kind" and every other member. Any other value comes back
// unchanged.
Json action_entry(const Json& value) {
  if (value.is_string()) {
    Json out = Json::object();
    out["name"] = value;
    return out;
  }
  const Json* kind = member(value, "__kind");
  if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "call") {
    Json out = Json::object();
    if (const Json* name = member(value, "name")) out["name"] = *name;
    if (const Json* args = member(value, "args")) out["args"] = *args;
    return out;
  }
  return value;
}

}  // namespace

void register_component_shape(IntentShapes& shapes, const ComponentIR& component, const DeclaredTypes* types) {
  AliasMap aliases;
  Json tmpl = Json::object();
  // Each leaf spec gets an alias under "props". For example, the spec user_name with path
  // ["user","name"] maps to ["props","user","name"].
  FlatFieldSpecs specs = flat::flatten_named_field_specs(component.props.value, types);
  // A component with no flat props gets no "props" template.
  if (!specs.empty()) {
    for (FlatFieldSpec& spec : specs) {
      std::vector<std::string> path{"props"};
      path.insert(path.end(), spec.path.begin(), spec.path.end());
      aliases[spec.name] = std::move(path);
    }
    tmpl["props"] = build_template_fields(component.props.value, types);
  }
  if (component.action) {
    std::vector<std::string> names;
    names.reserve(component.action->size());
    for (const auto& entry : *component.action) names.push_back(entry.first);
    // Sorting makes aliases and template members follow name order rather than the order the
    // action map yields.
    std::sort(names.begin(), names.end());
    Json actions = Json::object();
    for (const std::string& name : names) {
      // An action "submit" is reached by the flat name "action_submit" and starts as a pending
      // value in the template.
      aliases["action_" + name] = {"action", name};
      actions[name] = pending_value();
    }
    tmpl["action"] = std::move(actions);
  }
  if (component.children) tmpl["children"] = Json::array();
  // The template is stored even when empty. Aliases are stored only when there are some.
  if (!aliases.empty()) shapes.component_aliases[component.name] = std::move(aliases);
  shapes.component_templates[component.name] = std::move(tmpl);
}

Json unflatten_component_args(const IntentShapes& shapes, std::string_view name, const Json& args) {
  const AliasMap* aliases = find_shape(shapes.component_aliases, name);
  // With no aliases registered under `name`, the arguments pass through unchanged.
  return aliases != nullptr ? flat::unflatten_object(args, *aliases) : args;
}

Json merge_component_args(const IntentShapes& shapes, std::string_view name, const Json& args) {
  const Json* tmpl = find_shape(shapes.component_templates, name);
  // An unregistered name is merged against an empty object.
  return merge_template(tmpl != nullptr ? *tmpl : Json::object(), args);
}

Json build_component_intent(std::string_view name, std::string_view c_id, const Json& args) {
  Json out = Json::object();
  out["type"] = std::string(name);
  out["c_id"] = std::string(c_id);
  // "type" and "c_id" are always written, but non-object arguments add nothing else. "props" and
  // "children" are copied as they are, and only an object "action" has its entries normalized.
  if (!args.is_object()) return out;
  if (const Json* props = member(args, "props")) out["props"] = *props;
  if (const Json* action = member(args, "action")) {
    if (!action->is_object()) {
      out["action"] = *action;
    } else {
      Json actions = Json::object();
      for (const auto& [key, value] : action->items()) actions[key] = action_entry(value);
      out["action"] = std::move(actions);
    }
  }
  if (const Json* children = member(args, "children")) out["children"] = *children;
  return out;
}

void ComponentRegistry::put(const std::string& id, Json payload) {
  // The new id is given the index it will occupy. A repeated id replaces the payload in place, so
  // its position stays that of its first put.
  auto [it, fresh] = index_.try_emplace(id, entries_.size());
  if (fresh) {
    entries_.emplace_back(id, std::move(payload));
  } else {
    entries_[it->second].second = std::move(payload);
  }
}

const Json* ComponentRegistry::find(std::string_view id) const {
  // The key is copied into a std::string because `index_` is looked up by string.
  auto it = index_.find(std::string(id));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void ComponentRegistry::clear() {
  entries_.clear();
  index_.clear();
}

Json ComponentRegistry::to_json() const {
  Json out = Json::object();
  for (const auto& [id, payload] : entries_) out[id] = payload;
  return out;
}

std::optional<Json> resolve_component_instance(std::string_view id, const ComponentRegistry& registry,
                                               std::unordered_set<std::string>& visited) {
  // An id already in `visited` yields none. This stops a cycle such as a→b→a, and it also keeps an
  // id reused as a child from appearing twice in one tree.
  if (!visited.insert(std::string(id)).second) return std::nullopt;
  const Json* entry = registry.find(id);
  if (entry == nullptr) return std::nullopt;
  // The node is a copy, so resolving its children leaves the registry untouched.
  Json node = *entry;
  if (node.is_object()) {
    auto children = node.find("children");
    if (children != node.end() && children->is_array()) {
      Json resolved = Json::array();
      // String children are ids resolved recursively, and unresolvable ones are dropped.
      // Non-string children are kept as they are.
      for (const Json& child : *children) {
        if (child.is_string()) {
          if (std::optional<Json> tree =
                  resolve_component_instance(child.get_ref<const std::string&>(), registry, visited)) {
            resolved.push_back(std::move(*tree));
          }
        } else {
          resolved.push_back(child);
        }
      }
      *children = std::move(resolved);
    }
  }
  return node;
}

Json build_render_component_intent(const Json& args, const ComponentRegistry& registry) {
  Json out = Json::object();
  const Json* root = member(args, "root");
  if (root != nullptr && root->is_string()) {
    out["root"] = *root;
    std::unordered_set<std::string> visited;
    if (std::optional<Json> tree = resolve_component_instance(root->get_ref<const std::string&>(), registry, visited)) {
      out["tree"] = std::move(*tree);
    }
  }
  const Json* roots = member(args, "roots");
  if (roots != nullptr && roots->is_array()) {
    out["roots"] = *roots;
    Json trees = Json::array();
    for (const Json& item : *roots) {
      if (!item.is_string()) continue;
      // Each root gets a fresh `visited` set, so a component shared by two roots appears in both
      // trees.
      std::unordered_set<std::string> visited;
      if (std::optional<Json> tree = resolve_component_instance(item.get_ref<const std::string&>(), registry, visited)) {
        trees.push_back(std::move(*tree));
      }
    }
    // "trees" is written only when at least one root resolved, and "registry" only when the
    // registry holds entries.
    if (!trees.empty()) out["trees"] = std::move(trees);
  }
  if (!registry.empty()) out["registry"] = registry.to_json();
  return out;
}

}  // namespace orvalin
