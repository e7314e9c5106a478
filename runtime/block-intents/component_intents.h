// Component intents: the shape of a UI component, the payload of each
// "component" block, and the "render_component" payload that resolves the
// named roots into trees through a registry of every component instance in
// the answer.
//
// A component block such as
//   [component: Card, c_id: "c1"]
//   title: Hello
//   action_save: save(id = 1)
//   children: ["c2"]
//   [/component]
// reads (through the component's alias map) into the payload
//   {"type": "Card", "c_id": "c1", "props": {"title": "Hello"},
//    "action": {"save": {"name": "save", "args": {"id": 1}}},
//    "children": ["c2"]}
// and a render block whose body is `root: c1` into
//   {"root": "c1", "tree": <c1 with "children" holding c2's payload>,
//    "registry": {"c1": ..., "c2": ...}}.
//
// Nothing here fails: unknown ids vanish from trees, an unknown root gives
// no "tree", and nothing is checked against the component's declaration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <vector>

#include "agent-definition/component_ir.h"
#include "block-intents/intent_shapes.h"
#include "json/json.h"
#include "schema-text/declared_types.h"

namespace orvalin {

// Stores the shape of `component` under its name:
//   alias map: each flat spec of the props -> ["props", ...path]; each action
//     A: "action_A" -> ["action", A] (an action alias wins over a props
//     alias of the same flat name); stored only when not empty;
//   template: "props" (the props' template) when the props have flat specs,
//     "action" ({A: pending, ...}, {} for an empty action map) when the
//     component declares actions, "children" [] when it declares children;
//     always stored.
// Action names are taken in sorted order.
void register_component_shape(IntentShapes& shapes, const ComponentIR& component, const DeclaredTypes* types);

// `args` un-flattened with the component's alias map (unchanged when it has
// none).
Json unflatten_component_args(const IntentShapes& shapes, std::string_view name, const Json& args);

// `args` merged onto the component's template ({} when none is registered).
Json merge_component_args(const IntentShapes& shapes, std::string_view name, const Json& args);

// {"type": name, "c_id": c_id} followed, when `args` is an object, by its
// "props" (copied), "action" (each member converted: a string S becomes
// {"name": S}; a call {"__kind": "call", "name", "args"} becomes {"name",
// "args"} with the members it has; anything else stays; a non-object
// "action" is copied) and "children" (copied). Other members are dropped.
Json build_component_intent(std::string_view name, std::string_view c_id, const Json& args);

// Component payloads by instance id. Entries keep the position of the first
// insertion of their id; a later payload under the same id replaces the value
// in place.
class ComponentRegistry {
 public:
  void put(const std::string& id, Json payload);
  const Json* find(std::string_view id) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  void clear();
  // {id: payload, ...} in entry order.
  Json to_json() const;

  friend bool operator==(const ComponentRegistry& a, const ComponentRegistry& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<std::pair<std::string, Json>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Levels of a tree, its root included: a child that would sit deeper is left
// out, as an unknown child id is. Block bodies nest no deeper either.
inline constexpr std::size_t kMaxTreeDepth = 128;

// The tree of instance `id`: a copy of its payload whose "children" array
// (when it is one) has each string replaced by that instance's tree (dropped
// when it has none); other items stay. `visited` gains every id met; an id
// seen before (a cycle, a second parent, an earlier root of the same
// payload), an unknown id and an id below `kMaxTreeDepth` levels give none.
// Resolved depth first without recursion: no chain of children can exhaust
// the stack.
std::optional<Json> resolve_component_instance(std::string_view id, const ComponentRegistry& registry,
                                               std::unordered_set<std::string>& visited);

// The render payload, members in this order and each only when present:
// "root" (args "root" when a string), "tree" (its tree), "roots" (args
// "roots" when an array), "trees" (the trees of its string items, when any
// resolves), "registry" (when not empty). One visited set serves the whole
// payload, "root" first: every instance appears at most once in "tree" and
// "trees" together, so a root or a shared descendant already placed is left
// out where it repeats, and the payload stays within the registry's size.
Json build_render_component_intent(const Json& args, const ComponentRegistry& registry);

}  // namespace orvalin
