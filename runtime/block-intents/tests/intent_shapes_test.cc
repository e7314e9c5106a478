/*
 * Tests how intent shapes become templates. A template is an object whose unknown members hold the
 * pending marker and whose arrays start empty, built from field specs, declared types, helper
 * inputs or output specs, and then merged with the values a model writes. The tests also cover the
 * alias maps and templates that IntentShapes keeps for each registered name, the partial wrapper
 * and member reservation. Expected results are compact JSON where %P stands for the pending
 * marker, so member order is compared too. sample_types supplies plain, self-referencing and
 * mutually referencing declared types.
 */
#include "block-intents/intent_shapes.h"

#include <gtest/gtest.h>

#include "agent-definition/type_decl_ir.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// J parses a test literal and C writes JSON compactly, so each comparison is between exact texts.
Json J(const char* text) { return Json::parse(text); }
std::string C(const Json& j) { return write_compact(j); }

// Compact text of the pending marker; PendingValue checks that pending_value writes exactly this.
constexpr const char* P = R"({"$state":"pending"})";

// Expands every %P into P; restarting the search from the start cannot loop, because P contains no
// %P.
std::string with_pending(std::string s) {
  for (std::size_t at = s.find("%P"); at != std::string::npos; at = s.find("%P")) s.replace(at, 2, P);
  return s;
}

// Wraps a type spec as a non-optional property with no description; when such properties are
// resolved they show as "optional":false,"description":null.
TypePropertyIR prop(Json type) { return TypePropertyIR{JsonValue{std::move(type)}, false, std::nullopt}; }

// Address {city: string, zip: string}; Node {label: string, next: Node,
// children: Node[]}; Ping {pong: Pong}; Pong {ping: Ping}.
DeclaredTypes sample_types() {
  DeclaredTypes types;
  // zip is declared before city, yet every expected template lists city first: members of declared
  // types come out in key order.
  types["Address"].properties = {{"zip", prop("string")}, {"city", prop("string")}};
  // Node refers to itself both directly and through array items, so expansion has to stop at a
  // type it is already expanding.
  types["Node"].properties = {{"label", prop("string")},
                              {"next", prop(J(R"({"type":"typeRef","name":"Node"})"))},
                              {"children", prop(J(R"({"type":"array","items":{"type":"typeRef","name":"Node"}})"))}};
  // Ping and Pong refer to each other, a cycle of two.
  types["Ping"].properties = {{"pong", prop(J(R"({"type":"typeRef","name":"Pong"})"))}};
  types["Pong"].properties = {{"ping", prop(J(R"({"type":"typeRef","name":"Ping"})"))}};
  return types;
}

TEST(IntentShapes, PendingValue) { EXPECT_EQ(C(pending_value()), P); }

TEST(IntentShapes, FieldMapTemplates) {
  const DeclaredTypes types = sample_types();
  struct Case {
    const char* name;
    const char* fields;
    const char* expected;  // %P stands for a pending slot
  };
  // The cases show the rules. Keys starting with @ or __ are dropped and a single leading _ is
  // kept. A top-level "properties" or object "type" replaces the whole map. A declared type
  // expands until it meets a type already on the current path, for example Ping, then pong, then
  // ping is pending. Siblings each expand in full.
  const Case cases[] = {
      {"not an object", R"("string")", "{}"},
      {"array", "[1]", "{}"},
      {"scalars and array", R"({"query":{"type":"string"},"tags":{"type":"array","items":"string"}})",
       R"({"query":%P,"tags":[]})"},
      {"array type object", R"({"xs":{"type":{"type":"array","items":{"type":"object"}}}})", R"({"xs":[]})"},
      {"optional makes no difference", R"({"a":{"type":"int","optional":true}})", R"({"a":%P})"},
      {"skipped keys", R"({"@examples":[],"__variants":1,"__":2,"_":{"type":"x"},"_a":{}})", R"({"_":%P,"_a":%P})"},
      {"non-object spec", R"({"a":"string","b":null})", R"({"a":%P,"b":%P})"},
      {"nested object", R"({"user":{"type":"object","properties":{"name":{"type":"string"},"tags":{"type":"array"}}}})",
       R"({"user":{"name":%P,"tags":[]}})"},
      {"object without properties", R"({"o":{"type":"object"}})", R"({"o":%P})"},
      {"type object of object", R"({"o":{"type":{"type":"object","properties":{"x":{}}}}})", R"({"o":{"x":%P}})"},
      {"properties member", R"({"properties":{"b":{"type":"string"},"a":{}},"ignored":{}})", R"({"b":%P,"a":%P})"},
      {"type member expands", R"({"type":{"type":"object","properties":{"x":{"type":"string"}}},"n":{}})",
       R"({"x":%P})"},
      {"declared type", R"({"home":{"type":"typeRef","name":"Address"}})", R"({"home":{"city":%P,"zip":%P}})"},
      {"declared type in object", R"({"home":{"type":{"type":"typeRef","name":"Address"}}})",
       R"({"home":{"city":%P,"zip":%P}})"},
      {"undeclared type", R"({"home":{"type":"typeRef","name":"Nope"}})", R"({"home":%P})"},
      {"self reference is cut", R"({"n":{"type":"typeRef","name":"Node"}})",
       R"({"n":{"children":[],"label":%P,"next":%P}})"},
      {"mutual reference is cut", R"({"p":{"type":"typeRef","name":"Ping"}})", R"({"p":{"pong":{"ping":%P}}})"},
      {"siblings expand each", R"({"a":{"type":"typeRef","name":"Address"},"b":{"type":"typeRef","name":"Address"}})",
       R"({"a":{"city":%P,"zip":%P},"b":{"city":%P,"zip":%P}})"},
  };
  // Every case reads types from sample_types, so typeRefs to Address, Node and Ping can resolve.
  for (const Case& c : cases) EXPECT_EQ(C(build_template_fields(J(c.fields), &types)), with_pending(c.expected)) << c.name;
}

// With no declared types a typeRef cannot resolve, so it stays pending and
// resolve_template_properties returns nothing.
TEST(IntentShapes, TypeRefWithoutDeclaredTypesIsPending) {
  EXPECT_EQ(C(build_template_fields(J(R"({"home":{"type":"typeRef","name":"Address"}})"), nullptr)),
            with_pending(R"({"home":%P})"));
  EXPECT_FALSE(resolve_template_properties(J(R"({"type":"typeRef","name":"Address"})"), nullptr));
}

// Properties count only under an object type, directly or one level down in "type", or as a
// declared type's stored properties; non-object properties give none.
TEST(IntentShapes, ResolveTemplateProperties) {
  const DeclaredTypes types = sample_types();
  struct Case {
    const char* spec;
    const char* expected;  // "" for none
  };
  // In the fifth case the outer "name" is not used, because the reference sits inside "type" and
  // names an undeclared type.
  const Case cases[] = {
      {R"({"type":"object","properties":{"a":1}})", R"({"a":1})"},
      {R"({"type":"object","properties":[1]})", ""},
      {R"({"type":"object"})", ""},
      {R"({"type":{"type":"object","properties":{"b":2}}})", R"({"b":2})"},
      {R"({"type":{"type":"typeRef","name":"Nope"},"name":"Address"})", ""},
      {R"({"type":{"type":"array"},"properties":{"a":1}})", ""},
      {R"({"type":"typeRef","name":"Address"})",
       R"({"city":{"type":"string","optional":false,"description":null},"zip":{"type":"string","optional":false,"description":null}})"},
      {R"({"type":"string"})", ""},
      {R"("object")", ""},
  };
  for (const Case& c : cases) {
    std::optional<Json> got = resolve_template_properties(J(c.spec), &types);
    EXPECT_EQ(got ? C(*got) : "", c.expected) << c.spec;
  }
}

TEST(IntentShapes, HelperInputTemplates) {
  const DeclaredTypes types = sample_types();
  struct Case {
    // Both nullptr and a JSON null give {"input":%P}.
    const char* input;  // nullptr: no input
    const char* expected;
  };
  // A "properties" kind reads "fields", or else its other members. A "direct" kind expands object
  // and typeRef types but wraps scalar or array types under "input". Any other object uses its
  // members, skipping "kind", @ and __ keys. A non-object input gives {}.
  const Case cases[] = {
      {nullptr, R"({"input":%P})"},
      {"null", R"({"input":%P})"},
      {R"({"kind":"properties","fields":{"q":{"type":"string"},"n":{"type":"array"}}})", R"({"q":%P,"n":[]})"},
      {R"({"kind":"direct","type":"string"})", R"({"input":%P})"},
      {R"({"kind":"direct","type":{"type":"array","items":"string"}})", R"({"input":%P})"},
      {R"({"kind":"direct","type":{"type":"object","properties":{"a":{},"b":{"type":"array"}}}})", R"({"a":%P,"b":[]})"},
      {R"({"kind":"direct","type":{"type":"typeRef","name":"Node"}})", R"({"children":[],"label":%P,"next":%P})"},
      {R"({"kind":"properties","q":{"type":"string"}})", R"({"q":%P})"},
      {R"({"type":"object","properties":{"x":{}}})", R"({"x":%P})"},
      {R"({"kind":"x","@examples":[],"__x":1,"q":{"type":"string"}})", R"({"q":%P})"},
      {R"({"kind":"x","@examples":[]})", "{}"},
      {R"("string")", "{}"},
      {"[1]", "{}"},
  };
  for (const Case& c : cases) {
    // A missing input becomes a null pointer, which differs from passing a parsed null.
    Json input = c.input ? J(c.input) : Json();
    EXPECT_EQ(C(build_helper_input_template(c.input ? &input : nullptr, &types)), with_pending(c.expected))
        << (c.input ? c.input : "(none)");
  }
}

// From the cases: template members come first in template order, then extra value members in value
// order. Null and empty objects keep the template. Arrays and scalars replace it. A non-object on
// either side yields the value.
TEST(IntentShapes, MergeTemplate) {
  struct Case {
    const char* name;
    const char* tmpl;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"null keeps template", R"({"q":%P})", "null", R"({"q":%P})"},
      {"extra member follows", R"({"query":%P,"tags":[]})", R"({"extra":1})", R"({"query":%P,"tags":[],"extra":1})"},
      {"template order wins", R"({"a":%P,"b":%P})", R"({"c":3,"b":2,"a":1})", R"({"a":1,"b":2,"c":3})"},
      {"null member stays pending", R"({"q":%P})", R"({"q":null})", R"({"q":%P})"},
      {"empty object keeps nested", R"({"u":{"n":%P}})", R"({"u":{}})", R"({"u":{"n":%P}})"},
      {"nested merge", R"({"u":{"n":%P,"m":%P}})", R"({"u":{"m":1,"z":2}})", R"({"u":{"n":%P,"m":1,"z":2}})"},
      {"array replaces", R"({"tags":[]})", R"({"tags":["a","b"]})", R"({"tags":["a","b"]})"},
      {"scalar over object", R"({"u":{"n":%P}})", R"({"u":"x"})", R"({"u":"x"})"},
      {"template not an object", "[]", R"({"a":1})", R"({"a":1})"},
      {"value not an object", R"({"a":%P})", "5", "5"},
  };
  for (const Case& c : cases) {
    // The marker is substituted before parsing, so the template holds real pending objects.
    const Json tmpl = J(with_pending(c.tmpl).c_str());
    const Json value = J(c.value);
    EXPECT_EQ(C(merge_template(tmpl, value)), with_pending(c.expected)) << c.name;
    // Moving the value's members in gives the same merge.
    Json moved = value;
    EXPECT_EQ(C(merge_template(tmpl, std::move(moved))), with_pending(c.expected)) << c.name;
  }
}

TEST(IntentShapes, ReserveMembersKeepsTheObject) {
  // The texts cover an empty object, a flat one and a nested one with a longer string.
  for (const char* text : {"{}", R"({"a":1})", R"({"a":{"b":[1,{"c":"x"}]},"d":"a text longer than a short one"})"}) {
    Json object = J(text);
    const std::string before = C(object);
    // Room of 0 or of the current size asks for no more than the object already holds; the object
    // must come out unchanged in every case.
    for (const std::size_t room : {std::size_t{0}, object.size(), object.size() + 1, object.size() + 9}) {
      reserve_members(object, room);
      EXPECT_GE(object.get_ref<Json::object_t&>().capacity(), room) << text;
      EXPECT_EQ(C(object), before) << text;
    }
  }
}

// A non-object payload goes under "value". An object payload's own raw, mode and segment members
// are overwritten where they stand, and missing members are appended in order: partial, complete,
// mode, segment, raw.
TEST(IntentShapes, PartialWrapper) {
  struct Case {
    const char* payload;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"type":"s","args":{}})",
       R"({"type":"s","args":{},"partial":true,"complete":false,"mode":"structured","segment":3,"raw":"q: x"})"},
      {R"("text")", R"({"value":"text","partial":true,"complete":false,"mode":"structured","segment":3,"raw":"q: x"})"},
      {R"({"raw":1,"mode":2,"a":3,"segment":4})",
       R"({"raw":"q: x","mode":"structured","a":3,"segment":3,"partial":true,"complete":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(C(build_partial_structured_payload(J(c.payload), "q: x", 3)), c.expected);
  Json wrapped = build_partial_structured_payload(Json::object(), "", 7);
  // The segment is written as an unsigned number.
  EXPECT_TRUE(wrapped["segment"].is_number_unsigned());
}

// Each leaf of a template gets an alias: its path joined with underscores, mapping to the path's
// keys. For example, home then city gives home_city.
TEST(IntentShapes, ToolWorkflowCustomRegistration) {
  const DeclaredTypes types = sample_types();
  IntentShapes shapes;
  shapes.register_tool_shape("search", J(R"({"query":{"type":"string"},"home":{"type":"typeRef","name":"Address"}})"),
                             &types);
  // Null fields give an empty template and no alias entry.
  shapes.register_tool_shape("noargs", J("null"), &types);
  ASSERT_TRUE(shapes.tool_aliases.contains("search"));
  EXPECT_EQ(shapes.tool_aliases["search"]["home_city"], (std::vector<std::string>{"home", "city"}));
  EXPECT_EQ(shapes.tool_aliases["search"]["query"], (std::vector<std::string>{"query"}));
  EXPECT_EQ(C(shapes.tool_templates["search"]), with_pending(R"({"query":%P,"home":{"city":%P,"zip":%P}})"));
  EXPECT_FALSE(shapes.tool_aliases.contains("noargs"));
  EXPECT_EQ(C(shapes.tool_templates["noargs"]), "{}");

  // Registering again without fields keeps the alias map, replaces the template.
  shapes.register_tool_shape("search", J("{}"), &types);
  EXPECT_TRUE(shapes.tool_aliases.contains("search"));
  EXPECT_EQ(C(shapes.tool_templates["search"]), "{}");

  // No declared types are needed here because no spec in it is a typeRef.
  shapes.register_workflow_shape("flow", J(R"({"n":{"type":"int"}})"), nullptr);
  EXPECT_EQ(C(shapes.workflow_templates["flow"]), with_pending(R"({"n":%P})"));
  EXPECT_TRUE(shapes.workflow_aliases.contains("flow"));

  shapes.register_custom_intent_shape("note", J(R"({"title":{"type":"string"},"mode":{"type":"string"}})"), nullptr);
  // Args are merged with the registered template; a name that was never registered gets its args
  // back unchanged.
  EXPECT_EQ(C(shapes.merge_custom_args("note", J(R"({"title":"t"})"))), with_pending(R"({"title":"t","mode":%P})"));
  EXPECT_EQ(C(shapes.merge_custom_args("unknown", J(R"({"b":1})"))), R"({"b":1})");
}

TEST(IntentShapes, HelperRegistration) {
  IntentShapes shapes;
  // With no input spec, a helper gets a single "input" slot, aliased by that same name.
  shapes.register_helper_shape("planner", nullptr, nullptr);
  EXPECT_EQ(shapes.helper_aliases["planner"]["input"], (std::vector<std::string>{"input"}));
  EXPECT_EQ(C(shapes.helper_templates["planner"]), with_pending(R"({"input":%P})"));
  Json bare = J(R"("string")");
  // A non-object input spec gives an empty template and no alias entry.
  shapes.register_helper_shape("bare", &bare, nullptr);
  EXPECT_FALSE(shapes.helper_aliases.contains("bare"));
  EXPECT_EQ(C(shapes.helper_templates["bare"]), "{}");
}

TEST(IntentShapes, OutputRegistration) {
  IntentShapes single;
  // A single spec is stored under "Output"; the @examples key is skipped.
  single.register_output_shape(J(R"({"answer":{"type":"string"},"@examples":[]})"), nullptr);
  EXPECT_EQ(C(single.output_templates["Output"]), with_pending(R"({"answer":%P})"));
  EXPECT_TRUE(single.output_aliases.contains("Output"));

  IntentShapes variants;
  // An object __variants gives one template per variant and none under Output; variant B has no
  // properties, so its template is empty and it gets no alias.
  variants.register_output_shape(
      J(R"({"__variants":{"A":{"properties":{"x":{"type":"string"}}},"B":{}}})"), nullptr);
  EXPECT_FALSE(variants.output_templates.contains("Output"));
  EXPECT_EQ(C(variants.output_templates["A"]), with_pending(R"({"x":%P})"));
  EXPECT_EQ(C(variants.output_templates["B"]), "{}");
  EXPECT_TRUE(variants.output_aliases.contains("A"));
  EXPECT_FALSE(variants.output_aliases.contains("B"));

  IntentShapes none;
  none.register_output_shape(J(R"({"__variants":{}})"), nullptr);
  EXPECT_TRUE(none.output_templates.empty());
  EXPECT_TRUE(none.output_aliases.empty());

  IntentShapes odd;  // a "__variants" that is not an object is skipped
  odd.register_output_shape(J(R"({"__variants":1,"q":{}})"), nullptr);
  EXPECT_EQ(C(odd.output_templates["Output"]), with_pending(R"({"q":%P})"));
}


// A chain of 8000 declared types, each nesting the next, reaches far deeper than the template is
// allowed to go.
TEST(IntentShapes, TypeChainTemplatesStopWhereSpecsStop) {
  // T0 .. T7999, each with one member "p" of the next type.
  DeclaredTypes types;
  for (int i = 0; i < 8000; ++i) {
    types["T" + std::to_string(i)].properties = {
        {"p", prop(Json{{"type", "typeRef"}, {"name", "T" + std::to_string(i + 1)}})}};
  }
  IntentShapes shapes;
  shapes.register_tool_shape("deep", J(R"({"x":{"type":"typeRef","name":"T0"}})"), &types);
  // The alias of the one spec and the template reach the same depth.
  const AliasMap& aliases = shapes.tool_aliases["deep"];
  // The chain has one leaf, so there is one alias.
  ASSERT_EQ(aliases.size(), 1u);
  const std::vector<std::string>& path = aliases.begin()->second;
  // The path stops at 128 keys, counted from "x".
  ASSERT_EQ(path.size(), 128u);
  const Json* node = &shapes.tool_templates["deep"];
  for (const std::string& key : path) {
    ASSERT_TRUE(node->is_object() && node->contains(key));
    node = &(*node)[key];
  }
  // Following the alias path through the template ends at the pending marker, so the alias and the
  // template stop at the same depth.
  EXPECT_EQ(C(*node), P);
  // A scalar at "p" replaces the whole nested chain under it.
  EXPECT_EQ(C(merge_template(shapes.tool_templates["deep"], J(R"({"x":{"p":1}})"))), R"({"x":{"p":1}})");
}

}  // namespace
}  // namespace orvalin
