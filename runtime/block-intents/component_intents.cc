#include "block-intents/component_intents.h"

#include <algorithm>
#include <utility>

#include "json/value_helpers.h"
#include "schema-text/flatten.h"

namespace orvalin {
namespace {

Json action_entry(const Json& value) {
  if (value.is_string()) {
    Json out = Json::object();
    out["name"] = value;
    return out;
  }
  const Json* kind = json_member(value, "__kind");
  if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "call") {
    Json out = Json::object();
    if (const Json* name = json_member(value, "name")) out["name"] = *name;
    if (const Json* args = json_member(value, "args")) out["args"] = *args;
    return out;
  }
  return value;
}

}  // namespace

void register_component_shape(IntentShapes& shapes, const ComponentIR& component, const DeclaredTypes* types) {
  AliasMap aliases;
  Json tmpl = Json::object();
  FlatFieldSpecs specs = flat::flatten_named_field_specs(component.props.value, types);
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
    std::sort(names.begin(), names.end());
    Json actions = Json::object();
    for (const std::string& name : names) {
      aliases["action_" + name] = {"action", name};
      actions[name] = pending_value();
    }
    tmpl["action"] = std::move(actions);
  }
  if (component.children) tmpl["children"] = Json::array();
  if (!aliases.empty()) shapes.component_aliases[component.name] = std::move(aliases);
  shapes.component_templates[component.name] = std::move(tmpl);
}

Json unflatten_component_args(const IntentShapes& shapes, std::string_view name, const Json& args) {
  const AliasMap* aliases = find_shape(shapes.component_aliases, name);
  return aliases != nullptr ? flat::unflatten_object(args, *aliases) : args;
}

Json merge_component_args(const IntentShapes& shapes, std::string_view name, const Json& args) {
  const Json* tmpl = find_shape(shapes.component_templates, name);
  return merge_template(tmpl != nullptr ? *tmpl : Json::object(), args);
}

Json build_component_intent(std::string_view name, std::string_view c_id, const Json& args) {
  Json out = Json::object();
  out["type"] = std::string(name);
  out["c_id"] = std::string(c_id);
  if (!args.is_object()) return out;
  if (const Json* props = json_member(args, "props")) out["props"] = *props;
  if (const Json* action = json_member(args, "action")) {
    if (!action->is_object()) {
      out["action"] = *action;
    } else {
      Json actions = Json::object();
      for (const auto& [key, value] : action->items()) actions[key] = action_entry(value);
      out["action"] = std::move(actions);
    }
  }
  if (const Json* children = json_member(args, "children")) out["children"] = *children;
  return out;
}

void ComponentRegistry::put(const std::string& id, Json payload) {
  auto [it, fresh] = index_.try_emplace(id, entries_.size());
  if (fresh) {
    entries_.emplace_back(id, std::move(payload));
  } else {
    entries_[it->second].second = std::move(payload);
  }
}

const Json* ComponentRegistry::find(std::string_view id) const {
  auto it = index_.find(std::string(id));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void ComponentRegistry::clear() {
  entries_.clear();
  index_.clear();
}

Json ComponentRegistry::to_json() const {
  Json out = Json::object();
  // Ids are distinct: append without the ordered map's search for an equal key.
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(entries_.size());
  for (const auto& [id, payload] : entries_) members.Container::emplace_back(id, payload);
  return out;
}

namespace {

// One instance being resolved: its payload copy, its "children" source and
// the resolved children gathered so far.
struct Frame {
  Json node;
  const Json* children = nullptr;  // the entry's array, read in order
  std::size_t next = 0;
  Json resolved = Json::array();
};

// Opens the frame of `id` when it is new on this payload and known; an id
// seen before, an unknown id and one that would sit below the depth bound
// all give none (and count as seen).
bool open_instance(std::string_view id, const ComponentRegistry& registry, std::unordered_set<std::string>& visited,
                   std::size_t depth, std::vector<Frame>& stack) {
  if (!visited.insert(std::string(id)).second) return false;
  if (depth > kMaxTreeDepth) return false;
  const Json* entry = registry.find(id);
  if (entry == nullptr) return false;
  Frame frame;
  if (entry->is_object()) {
    auto children = entry->find("children");
    if (children != entry->end() && children->is_array()) {
      // Copy the payload without its children; they are rebuilt below.
      frame.node = Json::object();
      auto& members = frame.node.get_ref<Json::object_t&>();
      members.reserve(entry->size());
      for (auto it = entry->begin(); it != entry->end(); ++it) {
        members.Container::emplace_back(it.key(), it == children ? Json() : it.value());
      }
      frame.children = &*children;
      stack.push_back(std::move(frame));
      return true;
    }
  }
  frame.node = *entry;
  stack.push_back(std::move(frame));
  return true;
}

}  // namespace

std::optional<Json> resolve_component_instance(std::string_view id, const ComponentRegistry& registry,
                                               std::unordered_set<std::string>& visited) {
  // Depth first with an explicit stack, so that a long chain of children
  // costs no native stack; the bound keeps every tree writable.
  std::vector<Frame> stack;
  if (!open_instance(id, registry, visited, 1, stack)) return std::nullopt;
  for (;;) {
    Frame& top = stack.back();
    if (top.children != nullptr && top.next < top.children->size()) {
      const Json& child = (*top.children)[top.next++];
      if (child.is_string()) {
        open_instance(child.get_ref<const std::string&>(), registry, visited, stack.size() + 1, stack);
      } else {
        top.resolved.push_back(child);
      }
      continue;
    }
    if (top.children != nullptr) top.node["children"] = std::move(top.resolved);
    if (stack.size() == 1) return std::move(top.node);
    Json done = std::move(top.node);
    stack.pop_back();
    stack.back().resolved.push_back(std::move(done));
  }
}

Json build_render_component_intent(const Json& args, const ComponentRegistry& registry) {
  Json out = Json::object();
  // One visited set for the whole payload: an instance appears at most once
  // in it, so the payload never outgrows the registry however often the
  // roots repeat or share a subtree.
  std::unordered_set<std::string> visited;
  const Json* root = json_member(args, "root");
  if (root != nullptr && root->is_string()) {
    out["root"] = *root;
    if (std::optional<Json> tree = resolve_component_instance(root->get_ref<const std::string&>(), registry, visited)) {
      out["tree"] = std::move(*tree);
    }
  }
  const Json* roots = json_member(args, "roots");
  if (roots != nullptr && roots->is_array()) {
    out["roots"] = *roots;
    Json trees = Json::array();
    for (const Json& item : *roots) {
      if (!item.is_string()) continue;
      if (std::optional<Json> tree = resolve_component_instance(item.get_ref<const std::string&>(), registry, visited)) {
        trees.push_back(std::move(*tree));
      }
    }
    if (!trees.empty()) out["trees"] = std::move(trees);
  }
  if (!registry.empty()) out["registry"] = registry.to_json();
  return out;
}

}  // namespace orvalin
