/*
 * Exercises the component half of the block intents: the templates and alias maps that
 * `register_component_shape` derives from a `ComponentIR`, un-flattening and merging of component
 * arguments, and the component payload built from them. It then checks `ComponentRegistry`
 * ordering, how render payloads resolve `root` and `roots` into trees against a registry, and the
 * depth bound on those trees. The last test ties the component side to partials.h:
 * `canonical_intent_value` and `ready_key` over a wide registry and a deep tree. Expectations are
 * compared as compact JSON text, so member order is part of every check.
 */
#include "block-intents/component_intents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block-intents/partials.h"
#include "json/writer.h"

namespace orvalin {
namespace component_intents_test {

Json J(const char* text) { return Json::parse(text); }
std::string C(const Json& j) { return write_compact(j); }

// Replaces each "%P" with the pending-state object so expected templates stay short. The search
// restarts from the front each time, which ends because the replacement contains no "%P".
std::string with_pending(std::string s) {
  for (std::size_t at = s.find("%P"); at != std::string::npos; at = s.find("%P")) {
    s.replace(at, 2, R"({"$state":"pending"})");
  }
  return s;
}

// The action map is created whenever `has_actions` is set, even with no actions, which is how
// "NoActions" gets an empty "action". Each action gets a single target named "target" with no
// further value; `children` asks for all children.
ComponentIR component(const char* name, const char* props, std::vector<std::string> actions = {},
                      bool has_actions = false, bool children = false) {
  ComponentIR c;
  c.name = name;
  c.props.value = J(props);
  if (has_actions) {
    c.action.emplace();
    for (const std::string& a : actions) (*c.action)[a] = {ComponentActionTargetIR{"target", std::nullopt}};
  }
  if (children) c.children = ComponentChildrenIR{ComponentChildrenIR::All{}};
  return c;
}

// Empty props give the template {} and no alias map. Form's actions come out sorted by name
// (cancel before submit, though given as submit, cancel), its children start as []. Null props
// with an empty action map give {"action":{}} and no aliases.
TEST(ComponentIntents, ShapeTemplates) {
  IntentShapes shapes;
  register_component_shape(shapes, component("Empty", "{}"), nullptr);
  register_component_shape(shapes, component("Form", R"({"title":{"type":"string"}})", {"submit", "cancel"}, true, true),
                           nullptr);
  register_component_shape(shapes, component("NoActions", "null", {}, true), nullptr);
  register_component_shape(
      shapes, component("Styled", R"({"style":{"type":"object","properties":{"color":{"type":"string"}}}})"), nullptr);

  EXPECT_EQ(C(shapes.component_templates["Empty"]), "{}");
  EXPECT_FALSE(shapes.component_aliases.contains("Empty"));
  EXPECT_EQ(C(shapes.component_templates["Form"]),
            with_pending(R"({"props":{"title":%P},"action":{"cancel":%P,"submit":%P},"children":[]})"));
  EXPECT_EQ(C(shapes.component_templates["NoActions"]), R"({"action":{}})");
  EXPECT_FALSE(shapes.component_aliases.contains("NoActions"));

  const AliasMap& form = shapes.component_aliases["Form"];
  EXPECT_EQ(form.at("title"), (std::vector<std::string>{"props", "title"}));
  EXPECT_EQ(form.at("action_submit"), (std::vector<std::string>{"action", "submit"}));
  // A nested object property is flattened to "style_color" and un-flattened back under
  // props.style, while "children" stays at the top level. An unknown component's arguments pass
  // through unchanged.
  EXPECT_EQ(C(unflatten_component_args(shapes, "Styled", J(R"({"style_color":"red","children":["a"]})"))),
            R"({"props":{"style":{"color":"red"}},"children":["a"]})");
  EXPECT_EQ(C(unflatten_component_args(shapes, "Unknown", J(R"({"a_b":1})"))), R"({"a_b":1})");
}

// A prop literally named "action_go" collides with the alias of action "go"; the alias keeps the
// action path.
TEST(ComponentIntents, ActionAliasWinsOverProps) {
  IntentShapes shapes;
  register_component_shape(shapes, component("B", R"({"action_go":{"type":"string"}})", {"go"}, true), nullptr);
  EXPECT_EQ(shapes.component_aliases["B"].at("action_go"), (std::vector<std::string>{"action", "go"}));
}

// Given members replace the template's, the rest stay pending (title here); an unregistered name
// returns the arguments as they are.
TEST(ComponentIntents, MergeComponentArgs) {
  IntentShapes shapes;
  register_component_shape(shapes, component("Form", R"({"title":{"type":"string"}})", {"submit"}, true), nullptr);
  EXPECT_EQ(C(merge_component_args(shapes, "Form", J(R"({"action":{"submit":"save"}})"))),
            with_pending(R"({"props":{"title":%P},"action":{"submit":"save"}})"));
  EXPECT_EQ(C(merge_component_args(shapes, "Nope", J(R"({"x":1})"))), R"({"x":1})");
}

// Each case checks the layout: "type" and "c_id" always first, then props, action and children in
// that order whatever the input order, with other members dropped. A string action becomes
// {"name":...}, a call object loses "__kind", and any other action value is kept. Arguments that
// are not an object yield only type and c_id.
TEST(ComponentIntents, ComponentPayloads) {
  struct Case {
    const char* name;
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {"not an object", "[1]", R"({"type":"Card","c_id":"c1"})"},
      {"members in order, others dropped",
       R"({"children":["x"],"extra":1,"action":{"a":"save"},"props":{"t":1}})",
       R"({"type":"Card","c_id":"c1","props":{"t":1},"action":{"a":{"name":"save"}},"children":["x"]})"},
      {"call action",
       R"({"action":{"save":{"__kind":"call","name":"save","args":{"id":1}},"go":{"__kind":"call","name":"go"}}})",
       R"({"type":"Card","c_id":"c1","action":{"save":{"name":"save","args":{"id":1}},"go":{"name":"go"}}})"},
      {"other action values stay", R"({"action":{"p":{"$state":"pending"},"n":5,"o":{"__kind":"x"}}})",
       R"({"type":"Card","c_id":"c1","action":{"p":{"$state":"pending"},"n":5,"o":{"__kind":"x"}}})"},
      {"action not an object", R"({"action":"save"})", R"({"type":"Card","c_id":"c1","action":"save"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(C(build_component_intent("Card", "c1", J(c.args))), c.expected) << c.name;
}

// Entries are put in the object's iteration order, so registry order follows that order.
ComponentRegistry registry_of(const char* entries) {
  ComponentRegistry r;
  const Json all = J(entries);
  for (const auto& [id, payload] : all.items()) r.put(id, payload);
  return r;
}

// A second put of "a" replaces its value but not its place: "a" is still listed before "b".
TEST(ComponentIntents, RegistryKeepsFirstPositionAndLastValue) {
  ComponentRegistry r;
  r.put("a", 1);
  r.put("b", 2);
  r.put("a", 3);
  EXPECT_EQ(C(r.to_json()), R"({"a":3,"b":2})");
  EXPECT_EQ(r.size(), 2u);
  ASSERT_NE(r.find("a"), nullptr);
  EXPECT_EQ(*r.find("a"), 3);
  EXPECT_EQ(r.find("z"), nullptr);
}

// In page's tree, "hdr" resolves once: its repeat, "page" itself and unknown "ghost" are dropped,
// while the non-string 7 and {"k":1} are kept as they are. Body's own child "hdr" is already seen,
// so its children become []. Flat's non-array "children" is kept untouched.
TEST(ComponentIntents, RenderPayloads) {
  const ComponentRegistry reg = registry_of(R"({
    "page": {"type":"Page","c_id":"page","children":["hdr","body","hdr","page","ghost",7,{"k":1}]},
    "hdr": {"type":"Hdr","c_id":"hdr"},
    "body": {"type":"Body","c_id":"body","children":["hdr"]},
    "flat": {"type":"Flat","c_id":"flat","children":"none"}
  })");
  const std::string page_tree =
      R"({"type":"Page","c_id":"page","children":[{"type":"Hdr","c_id":"hdr"},)"
      R"({"type":"Body","c_id":"body","children":[]},7,{"k":1}]})";
  const std::string registry = C(reg.to_json());
  struct Case {
    const char* name;
    const char* args;
    std::string expected;
  };
  // Output order is root, tree, roots, trees, registry. A root that is not a string is dropped
  // along with its tree; unresolvable or non-string entries of "roots" stay in "roots" but add no
  // tree. The seen set is shared across root and roots: "body" first takes "hdr", so page later
  // loses both; a root already under an earlier tree adds none; repeats add one tree.
  const Case cases[] = {
      {"root", R"({"root":"page"})", R"({"root":"page","tree":)" + page_tree + R"(,"registry":)" + registry + "}"},
      {"unknown root", R"({"root":"nope"})", R"({"root":"nope","registry":)" + registry + "}"},
      {"root not a string", R"({"root":5})", R"({"registry":)" + registry + "}"},
      {"roots", R"({"roots":["hdr",1,"nope","flat"]})",
       R"({"roots":["hdr",1,"nope","flat"],"trees":[{"type":"Hdr","c_id":"hdr"},)"
       R"({"type":"Flat","c_id":"flat","children":"none"}],"registry":)" +
           registry + "}"},
      {"roots none resolve", R"({"roots":["nope"]})", R"({"roots":["nope"],"registry":)" + registry + "}"},
      {"root and roots", R"({"roots":["flat"],"root":"hdr"})",
       R"({"root":"hdr","tree":{"type":"Hdr","c_id":"hdr"},"roots":["flat"],"trees":[{"type":"Flat","c_id":"flat","children":"none"}],"registry":)" +
           registry + "}"},
      {"root repeated in roots", R"({"roots":["hdr","flat"],"root":"hdr"})",
       R"({"root":"hdr","tree":{"type":"Hdr","c_id":"hdr"},"roots":["hdr","flat"],"trees":[{"type":"Flat","c_id":"flat","children":"none"}],"registry":)" +
           registry + "}"},
      {"roots repeated", R"({"roots":["hdr","hdr","hdr"]})",
       R"({"roots":["hdr","hdr","hdr"],"trees":[{"type":"Hdr","c_id":"hdr"}],"registry":)" + registry + "}"},
      {"roots sharing a child", R"({"roots":["body","page"]})",
       R"({"roots":["body","page"],"trees":[{"type":"Body","c_id":"body","children":[{"type":"Hdr","c_id":"hdr"}]},)"
       R"({"type":"Page","c_id":"page","children":[7,{"k":1}]}],"registry":)" +
           registry + "}"},
      {"later root already under an earlier one", R"({"roots":["page","body"]})",
       R"({"roots":["page","body"],"trees":[)" + page_tree + R"(],"registry":)" + registry + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(C(build_render_component_intent(J(c.args), reg)), c.expected) << c.name;

  // With an empty registry no "registry" member is written, and the root resolves to no tree.
  EXPECT_EQ(C(build_render_component_intent(J(R"({"root":"page"})"), ComponentRegistry{})), R"({"root":"page"})");
  EXPECT_EQ(C(build_render_component_intent(J("{}"), ComponentRegistry{})), "{}");
}

// A chain of instances, each the only child of the one before: c0 -> c1 -> ...
ComponentRegistry chain_registry(std::size_t n) {
  ComponentRegistry r;
  for (std::size_t i = 0; i < n; ++i) {
    Json payload = Json::object();
    payload["type"] = "Box";
    payload["c_id"] = "c" + std::to_string(i);
    payload["children"] = Json::array();
    if (i + 1 < n) payload["children"].push_back("c" + std::to_string(i + 1));
    r.put("c" + std::to_string(i), std::move(payload));
  }
  return r;
}

// Levels of a tree, following its first child.
std::size_t tree_depth(const Json& tree) {
  std::size_t depth = 0;
  for (const Json* node = &tree;;) {
    ++depth;
    auto children = node->find("children");
    if (children == node->end() || !children->is_array() || children->empty()) return depth;
    node = &children->front();
  }
}

TEST(ComponentIntents, TreesStopAtTheDepthBound) {
  struct Case {
    std::size_t chain;
    std::size_t depth;
  };
  // Chains up to 128 long resolve whole; longer ones stop at 128 levels. The seen count is one
  // more than the levels once the chain is cut: 129 for a chain of 129 or longer.
  for (const Case c : {Case{1, 1}, Case{127, 127}, Case{128, 128}, Case{129, 128}, Case{50000, 128}}) {
    const ComponentRegistry reg = chain_registry(c.chain);
    std::unordered_set<std::string> visited;
    std::optional<Json> tree = resolve_component_instance("c0", reg, visited);
    ASSERT_TRUE(tree.has_value()) << c.chain;
    EXPECT_EQ(tree_depth(*tree), c.depth) << c.chain;
    // The child cut by the bound counts as seen, as an unknown id does.
    EXPECT_EQ(visited.size(), std::min(c.chain, c.depth + 1)) << c.chain;
  }
  // A root deep in the chain starts its own count.
  const ComponentRegistry reg = chain_registry(300);
  // The c0 tree marks only c0..c128 as seen, so c200 is still unseen and its own tree runs
  // c200..c299, 100 levels, under the bound.
  const Json payload = build_render_component_intent(J(R"({"roots":["c0","c200"]})"), reg);
  ASSERT_EQ(payload["trees"].size(), 2u);
  EXPECT_EQ(tree_depth(payload["trees"][0]), 128u);
  EXPECT_EQ(tree_depth(payload["trees"][1]), 100u);
}

// A long chain of instances, each the child of the next, and a render
// payload over it: the registry document keeps every entry in entry order;
// the canonical value (and the ready key written from the payload) sorts
// the members of every object by name and drops "_raw" at every depth,
// losing no entry and no level of the tree.
TEST(ComponentIntents, CanonicalValuesOfWideRegistriesAndDeepTrees) {
  // Each entry carries a "_raw" and (past c0) one child, the previous id, so c9999 is the top of a
  // chain of 10000, far past the depth bound.
  const std::size_t n = 10000;
  ComponentRegistry reg;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "c" + std::to_string(i);
    Json p = Json::object();
    p["type"] = "Box";
    p["c_id"] = id;
    p["_raw"] = "[component: Box, c_id: \"" + id + "\"]";
    if (i > 0) p["children"] = Json::array({"c" + std::to_string(i - 1)});
    reg.put(id, std::move(p));
  }
  const Json doc = reg.to_json();
  ASSERT_EQ(doc.size(), n);
  std::size_t i = 0;
  // The registry document keeps entry order: c0, c1, c2 and so on, not sorted.
  for (auto it = doc.begin(); it != doc.end(); ++it, ++i) ASSERT_EQ(it.key(), "c" + std::to_string(i));

  Json args = Json::object();
  args["root"] = "c" + std::to_string(n - 1);
  const Json payload = build_render_component_intent(args, reg);
  const Json canonical = canonical_intent_value(payload);
  // The key written straight from the payload must equal the one written from the canonical copy.
  EXPECT_EQ(ready_key("render_component", payload), "render_component:" + C(canonical));
  std::vector<std::string> top;
  for (auto it = canonical.begin(); it != canonical.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"registry", "root", "tree"}));

  std::vector<std::string> ids;
  for (auto it = canonical["registry"].begin(); it != canonical["registry"].end(); ++it) ids.push_back(it.key());
  EXPECT_EQ(ids.size(), n);
  // Sorting is byte-wise, so for example "c10" comes before "c2"; all 10000 ids must survive.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(C(canonical).find("_raw"), std::string::npos);
  EXPECT_EQ(C(canonical["registry"]["c7"]), R"({"c_id":"c7","children":["c6"],"type":"Box"})");

  std::size_t depth = 0;
  // Follows the first child of each level, checking at every depth that the object's names are
  // sorted; the walk ends where children are missing or empty.
  for (const Json* node = &canonical["tree"];; node = &(*node)["children"][0]) {
    ++depth;
    std::vector<std::string> keys;
    for (auto it = node->begin(); it != node->end(); ++it) keys.push_back(it.key());
    ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    if (!node->contains("children") || (*node)["children"].empty()) break;
  }
  EXPECT_EQ(depth, kMaxTreeDepth);
}

}  // namespace component_intents_test
}  // namespace orvalin
