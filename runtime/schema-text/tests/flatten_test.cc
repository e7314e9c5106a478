/*
 * Tests the conversion of field-schema JSON into flat specs and back again. Each flat spec carries
 * a name, a path, a type text, an optional description and an optional flag. The tests cover
 * top-level field maps, helper input and output shapes, name collisions, alias maps, unflattening
 * of flat objects and flattening of example objects. Most tests are tables of cases compared with
 * EXPECT_EQ, with the case name streamed into the failure message. Every flatten call here passes
 * nullptr as its second argument.
 */
#include "schema-text/flatten.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "schema-text/tests/test_json.h"

namespace orvalin::flat {
namespace {

using testing::J;

// Builds the expected specs in FlatFieldSpec member order. The defaults (no description, not
// optional) keep the case tables short.
FlatFieldSpec spec(std::string name, std::vector<std::string> path, std::string type_text,
                   std::optional<std::string> description = std::nullopt, bool optional = false) {
  return FlatFieldSpec{std::move(name), std::move(path), std::move(type_text), std::move(description), optional};
}

// The input lists "b" before "a", yet the expected result starts with "a", so top-level keys are
// sorted. A boolean true "optional" becomes the spec's optional flag.
TEST(FlattenNamedFieldSpecs, SortsTopLevelKeys) {
  EXPECT_EQ(flatten_named_field_specs(J(R"({"b": {"type": "string"}, "a": {"type": "number", "optional": true}})"),
                                      nullptr),
            (FlatFieldSpecs{spec("a", {"a"}, "number", std::nullopt, true), spec("b", {"b"}, "string")}));
}

// The nested "p" cases show that an object field yields only its leaves, named by joining the path
// with "_". A leaf inherits the parent's optional flag. A type written as an object is followed
// the same way as "type": "object". An object with no "properties" stays a single leaf whose type
// text is "object".
TEST(FlattenNamedFieldSpecs, Cases) {
  struct Case {
    const char* name;
    const char* fields;
    FlatFieldSpecs specs;
  };
  // In "name collisions", sorted keys put "a" before "a_b", so the leaf a.b claims "a_b" first and
  // the top-level "a_b" becomes "a_b__2". In "third collision", that name is taken when the key
  // "a_b__2" comes up, so it becomes "a_b__2__2", while x.a_b joins to the free name "x_a_b". In
  // "byte-wise order", "B" (0x42) sorts before "a" (0x61). A string "true" for optional counts as
  // not optional, and a numeric description is dropped.
  const Case cases[] = {
      {"not an object", R"(["a"])", {}},
      {"empty map", "{}", {}},
      {"object field yields its leaves, optional inherited",
       R"({"p": {"type": "object", "optional": true, "properties": {"x": {"type": "string"}}}})",
       {spec("p_x", {"p", "x"}, "string", std::nullopt, true)}},
      {"object type object",
       R"({"p": {"type": {"type": "object", "properties": {"y": "int", "x": {"type": "string", "description": "d"}}}}})",
       {spec("p_x", {"p", "x"}, "string", "d"), spec("p_y", {"p", "y"}, "number")}},
      {"empty properties yield nothing", R"({"p": {"type": "object", "properties": {}}})", {}},
      {"object without properties is a leaf", R"({"p": {"type": "object"}})", {spec("p", {"p"}, "object")}},
      {"name collisions", R"({"a_b": {"type": "string"}, "a": {"type": "object", "properties": {"b": "int"}}})",
       {spec("a_b", {"a", "b"}, "number"), spec("a_b__2", {"a_b"}, "string")}},
      {"third collision",
       R"({"a": {"type": "object", "properties": {"b": "int"}}, "a_b": "string",
           "x": {"type": "object", "properties": {"a_b": "bool"}}, "a_b__2": "int"})",
       {spec("a_b", {"a", "b"}, "number"), spec("a_b__2", {"a_b"}, "string"), spec("a_b__2__2", {"a_b__2"}, "number"),
        spec("x_a_b", {"x", "a_b"}, "boolean")}},
      {"string optional is false, numeric description dropped",
       R"({"f": {"type": "string", "optional": "true", "description": 5}})", {spec("f", {"f"}, "string")}},
      {"unknown typeRef is a leaf", R"({"r": {"type": "typeRef", "name": "Address"}})",
       {spec("r", {"r"}, "Address")}},
      {"byte-wise order", R"({"a": "int", "B": "int", "a_b": "int"})",
       {spec("B", {"B"}, "number"), spec("a", {"a"}, "number"), spec("a_b", {"a_b"}, "number")}},
      {"bare type name field", R"({"n": "Int"})", {spec("n", {"n"}, "number")}},
  };
  // Each case's name is streamed into the failure message, so a failing row can be identified.
  for (const Case& c : cases) EXPECT_EQ(flatten_named_field_specs(J(c.fields), nullptr), c.specs) << c.name;
}

// Produces "a_b" and "a_b__2" through the public flatten call, then adds a third leaf through
// collect_specs_for_field directly, since no field map can hold two keys that are both "a_b".
TEST(FlattenNamedFieldSpecs, ThirdLeafJoiningToTheSameName) {
  // Three leaves whose paths all join to a_b: a.b, a_b, and a nested a_b under a (a.b is taken first).
  FlatFieldSpecs specs = flatten_named_field_specs(
      J(R"({"a": {"type": "object", "properties": {"b": "int"}}, "a_b": "string"})"), nullptr);
  // Seeds the taken names with the two that the flatten call produced, so the direct call sees
  // both as used.
  std::unordered_set<std::string> used{"a_b", "a_b__2"};
  std::unordered_set<std::string> expanding;
  // Adds the path {"a_b"} with the bare type "bool", not optional, and appends the result to the
  // same specs vector.
  collect_specs_for_field({"a_b"}, J(R"("bool")"), false, nullptr, used, expanding, specs);
  ASSERT_EQ(specs.size(), 3u);
  // The suffix counter goes on to "__3" on the same base name "a_b". It does not append another
  // "__2" to "a_b__2".
  EXPECT_EQ(specs[2], spec("a_b__3", {"a_b"}, "boolean"));
}

// Properties are returned only when the kind is exactly "object" and "properties" is an object. A
// "type" that is itself an object is followed one level down. The check is case-sensitive, so
// "Object" yields nullopt, as do arrays, typeRefs and bare strings.
TEST(ResolveNestedProperties, Rules) {
  EXPECT_EQ(resolve_nested_properties(J(R"({"type": "object", "properties": {"x": 1}})"), nullptr), J(R"({"x": 1})"));
  EXPECT_EQ(resolve_nested_properties(J(R"({"type": "object", "properties": 3})"), nullptr), std::nullopt);
  EXPECT_EQ(resolve_nested_properties(J(R"({"type": {"type": "object", "properties": {"y": 1}}})"), nullptr),
            J(R"({"y": 1})"));
  EXPECT_EQ(resolve_nested_properties(J(R"({"type": "array", "items": "string"})"), nullptr), std::nullopt);
  EXPECT_EQ(resolve_nested_properties(J(R"({"type": "typeRef", "name": "T"})"), nullptr), std::nullopt);
  EXPECT_EQ(resolve_nested_properties(J(R"("object")"), nullptr), std::nullopt);
  EXPECT_EQ(resolve_nested_properties(J(R"({"type": "Object", "properties": {"x": 1}})"), nullptr), std::nullopt);
}

// Absent input and JSON null both give the single default "input" string spec, while strings,
// numbers and arrays give none. The "properties" kind reads only "fields" and ignores siblings
// such as "z". The "direct" kind gives one spec named "input" unless its type is an object schema,
// in which case the members are used. Without the member its kind needs, an input falls through to
// the plain field-map reading. In that reading "kind", "@"-prefixed and "__"-prefixed keys are
// skipped.
TEST(FlattenHelperInputSpecs, Cases) {
  struct Case {
    const char* name;
    const char* input;  // null pointer: absent
    FlatFieldSpecs specs;
  };
  const Case cases[] = {
      {"absent", nullptr, {spec("input", {"input"}, "string")}},
      {"null", "null", {spec("input", {"input"}, "string")}},
      {"bare string", R"("string")", {}},
      {"number", "5", {}},
      {"array", R"([{"q": "string"}])", {}},
      {"properties kind", R"({"kind": "properties", "fields": {"q": {"type": "string"}}, "z": "int"})",
       {spec("q", {"q"}, "string")}},
      {"properties kind without fields falls through", R"({"kind": "properties", "q": "int"})",
       {spec("q", {"q"}, "number")}},
      {"direct leaf", R"({"kind": "direct", "type": "number", "description": "x"})",
       {spec("input", {"input"}, "number", "x")}},
      {"direct type object", R"({"kind": "direct", "type": {"type": "array", "items": "int"}})",
       {spec("input", {"input"}, "array")}},
      {"direct object type",
       R"({"kind": "direct", "type": {"type": "object", "properties": {"a": "int", "b": "string"}}})",
       {spec("a", {"a"}, "number"), spec("b", {"b"}, "string")}},
      {"direct without type falls through", R"({"kind": "direct", "a": "int"})", {spec("a", {"a"}, "number")}},
      {"object schema", R"({"type": "object", "properties": {"x": "bool"}})", {spec("x", {"x"}, "boolean")}},
      {"plain field map", R"({"kind": "x", "@examples": [], "__x": 1, "q": {"type": "string"}})",
       {spec("q", {"q"}, "string")}},
      {"only skipped members", R"({"kind": "x", "@examples": []})", {}},
  };
  // An absent input is checked through both overloads, a null Json pointer and an empty optional,
  // so that both agree.
  for (const Case& c : cases) {
    if (c.input == nullptr) {
      EXPECT_EQ(flatten_helper_input_specs(static_cast<const Json*>(nullptr), nullptr), c.specs) << c.name;
      EXPECT_EQ(flatten_helper_input_specs(std::optional<JsonValue>(), nullptr), c.specs) << c.name;
    } else {
      const Json input = J(c.input);
      EXPECT_EQ(flatten_helper_input_specs(&input, nullptr), c.specs) << c.name;
    }
  }
  // The default spec must match what the absent and null cases return.
  EXPECT_EQ(default_text_input_spec(), spec("input", {"input"}, "string"));
}

// A "properties" member wins and its siblings are dropped, and "@"/"__" keys are removed from a
// field map. A "type" holding an object schema stands for the value's own type, so its properties
// are returned. A "type" member beside real fields stays an ordinary field. In the last case, with
// only "optional" beside it, the result is the "type" member's own value.
TEST(NormalizeOutputFields, Cases) {
  struct Case {
    const char* name;
    const char* output;
    const char* fields;
  };
  const Case cases[] = {
      {"not an object", "[1]", "{}"},
      {"properties", R"({"properties": {"x": "int"}, "y": 1})", R"({"x": "int"})"},
      {"field map", R"({"q": {"type": "string"}, "@examples": [], "__variants": 1})", R"({"q": {"type": "string"}})"},
      {"type object is the own type", R"({"type": {"type": "object", "properties": {"a": "int"}}, "description": "d"})",
       R"({"a": "int"})"},
      {"type string gives own members", R"({"type": "string"})", R"({"type": "string"})"},
      // A field named "type" next to other fields stays one field among them.
      {"field named type", R"({"type": {"type": "string"}, "n": {"type": "int"}})",
       R"({"type": {"type": "string"}, "n": {"type": "int"}})"},
      {"field named type beside a field named name", R"({"type": {"type": "string"}, "name": {"type": "string"}})",
       R"({"type": {"type": "string"}, "name": {"type": "string"}})"},
      {"own type with empty fields falls back", R"({"type": {"type": "string"}, "optional": true})",
       R"({"type": "string"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_output_fields(J(c.output)), J(c.fields)) << c.name;
}

// Copies the groups into a vector sorted by group name. This lets the expected lists be written in
// a fixed order whatever order the container iterates in.
std::vector<std::pair<std::string, FlatFieldSpecs>> sorted(const OutputGroups& groups) {
  std::vector<std::pair<std::string, FlatFieldSpecs>> out(groups.begin(), groups.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// A "__variants" object gives one group per non-empty variant and suppresses the top-level fields
// ("q" yields no "Output" group). When "__variants" is not an object, the remaining fields form a
// single "Output" group. Specs inside a group are sorted, so "n" comes before "type".
TEST(FlattenOutputSpecs, Cases) {
  using Groups = std::vector<std::pair<std::string, FlatFieldSpecs>>;
  struct Case {
    const char* name;
    const char* output;
    Groups groups;
  };
  const Case cases[] = {
      {"variants, empty one left out", R"({"__variants": {"A": {"properties": {"x": {"type": "string"}}}, "B": {}}})",
       {{"A", {spec("x", {"x"}, "string")}}}},
      {"all variants empty, no Output", R"({"__variants": {"B": {}}, "q": "int"})", {}},
      {"variants not an object", R"({"__variants": 1, "q": "int"})", {{"Output", {spec("q", {"q"}, "number")}}}},
      {"field map", R"({"q": {"type": "string"}, "@examples": []})", {{"Output", {spec("q", {"q"}, "string")}}}},
      {"only skipped members", R"({"@examples": [], "__x": 1})", {}},
      {"field named type keeps the others", R"({"type": {"type": "string"}, "n": {"type": "int"}})",
       {{"Output", {spec("n", {"n"}, "number"), spec("type", {"type"}, "string")}}}},
      {"not an object", R"("string")", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sorted(flatten_output_specs(J(c.output), nullptr)), c.groups) << c.name;
}

// Each spec's name maps to its path, with no other change.
TEST(AliasMapFromSpecs, MapsNamesToPaths) {
  AliasMap aliases = alias_map_from_specs({spec("a_b", {"a", "b"}, "string"), spec("c", {"c"}, "number")});
  EXPECT_EQ(aliases, (AliasMap{{"a_b", {"a", "b"}}, {"c", {"c"}}}));
}

// Alias keys are moved to their nested paths, and other keys are copied as they are. A scalar
// already at "a" is replaced by an object when "a_b" needs it as a parent. In "shared parent",
// "a_c" joins the "a" object created by "a_b", and "a" keeps its first position ahead of "x".
TEST(UnflattenObject, Cases) {
  // "z" maps to an empty path so that the drop case can be tested.
  const AliasMap aliases{{"a_b", {"a", "b"}}, {"a_c", {"a", "c"}}, {"z", {}}};
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"nested and plain", R"({"a_b": 1, "c": 3})", R"({"a": {"b": 1}, "c": 3})"},
      {"string unchanged", R"("text")", R"("text")"},
      {"scalar replaced by object", R"({"a": 1, "a_b": 2})", R"({"a": {"b": 2}})"},
      {"shared parent", R"({"a_b": 1, "x": 0, "a_c": 2})", R"({"a": {"b": 1, "c": 2}, "x": 0})"},
      {"empty path drops", R"({"z": 1, "y": 2})", R"({"y": 2})"},
  };
  for (const Case& c : cases) {
    const Json out = unflatten_object(J(c.in), aliases);
    EXPECT_EQ(out.dump(), J(c.out).dump()) << c.name;  // member order counts
  }
}

// An existing member is overwritten in place, keeping its position before "b". A non-object target
// is replaced by an object, and intermediate objects are created along the path, so 5 becomes
// {"p":{"q":true}}.
TEST(InsertValueAtPath, ReplacesInPlace) {
  Json target = J(R"({"a": 1, "b": 2})");
  const std::string path[] = {"a"};
  insert_value_at_path(target, path, Json("x"));
  EXPECT_EQ(target.dump(), R"({"a":"x","b":2})");
  Json scalar = 5;
  const std::string deep[] = {"p", "q"};
  insert_value_at_path(scalar, deep, Json(true));
  EXPECT_EQ(scalar.dump(), R"({"p":{"q":true}})");
}

// Only values found at spec paths are kept, and pairs come out in spec order rather than input
// order. "b": 5 is not an object, so "b_c" is skipped. A null at a path is kept as a null pair, an
// array value is kept whole, unrelated keys such as "__schema_name" are ignored, and a non-object
// example gives no pairs.
TEST(FlattenExampleObject, Cases) {
  const FlatFieldSpecs specs{spec("a", {"a"}, "number"), spec("b_c", {"b", "c"}, "number")};
  EXPECT_EQ(flatten_example_object(J(R"({"a": 1, "b": 5})"), specs), (ExamplePairs{{"a", Json(1)}}));
  EXPECT_EQ(flatten_example_object(J(R"({"b": {"c": [1]}, "a": null, "__schema_name": "X"})"), specs),
            (ExamplePairs{{"a", Json()}, {"b_c", J("[1]")}}));
  EXPECT_EQ(flatten_example_object(J("[1]"), specs), ExamplePairs{});
}

}  // namespace
}  // namespace orvalin::flat
