// JSON Schema built from type values, parameter maps, helper inputs and
// outputs, compared as exact compact JSON (member order included).
#include <gtest/gtest.h>

#include "function-tools/internal/schema.h"
#include "json/source.h"
#include "json/writer.h"

namespace orvalin::json_schema {
namespace {

// Parses the JSON text that the case tables are written in.
Json J(const char* text) { return Json::parse(text); }

// A parse failure fails the test with the reader's message and returns an empty DeclaredTypes, so
// later cases resolve no types.
DeclaredTypes types_from(const char* text) {
  JsonResult<DeclaredTypes> r = read_text<DeclaredTypes>(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : DeclaredTypes{};
}

// Leaf: plain. Pair: the same type twice. Two: properties "b" then "a".
// Node: refers to itself. A and B: refer to each other.
const char* const kTypes = R"({
  "Leaf": {"isOutput": false, "properties": {"x": {"type": "string", "optional": false, "description": "X"}}},
  "Pair": {"isOutput": false, "properties": {
    "left": {"type": {"type": "typeRef", "name": "Leaf"}, "optional": false},
    "right": {"type": {"type": "typeRef", "name": "Leaf"}, "optional": true}}},
  "Two": {"isOutput": false, "properties": {
    "b": {"type": "bool", "optional": false}, "a": {"type": "int", "optional": true}}},
  "Node": {"isOutput": false, "properties": {
    "value": {"type": "int", "optional": false},
    "next": {"type": {"type": "typeRef", "name": "Node"}, "optional": true}}},
  "A": {"isOutput": false, "properties": {"b": {"type": {"type": "typeRef", "name": "B"}, "optional": false}}},
  "B": {"isOutput": false, "properties": {
    "a": {"type": {"type": "typeRef", "name": "A"}, "optional": false},
    "n": {"type": "bool", "optional": false}}}
})";

// What build_schema_from_params gives for an empty or non-object map: no "required" member at all.
constexpr const char* kEmptyParams = R"({"type":"object","properties":{},"additionalProperties":false})";
// The final fallback of the helper-input and output-variant builders, which, unlike kEmptyParams,
// writes an empty "required" array.
constexpr const char* kEmptyObject =
    R"({"type":"object","properties":{},"required":[],"additionalProperties":false})";
// The schema for a helper without input.
constexpr const char* kTextInput =
    R"({"type":"object","properties":{"input":{"type":"string"}},"required":["input"],"additionalProperties":false})";

// Node, without and with strict: the inner reference stays a plain object.
constexpr const char* kNode =
    R"({"type":"object","properties":{"next":{"type":"object"},"value":{"type":"number"}},)"
    R"("required":["value"],"additionalProperties":false})";
// Under strict, the optional "next" becomes object-or-null and joins "value" in "required". The
// expected schemas list a declared type's fields by name ("next" before "value", "a" before "b" in
// Two), not in the order kTypes writes them.
constexpr const char* kNodeStrict =
    R"({"type":"object","properties":{"next":{"type":["object","null"]},"value":{"type":"number"}},)"
    R"("required":["next","value"],"additionalProperties":false})";
// A expands B under "b". Inside B, the reference back to A is cut to a plain object because A is
// still on the path, while B's "n" is built normally.
constexpr const char* kA =
    R"({"type":"object","properties":{"b":{"type":"object","properties":{"a":{"type":"object"},)"
    R"("n":{"type":"boolean"}},"required":["a","n"],"additionalProperties":false}},)"
    R"("required":["b"],"additionalProperties":false})";

// Integers, negative ones included, report "integer", and a decimal point or exponent makes
// "number". Null, strings, arrays and objects all report "string".
TEST(InferJsonSchemaType, Kinds) {
  EXPECT_EQ(infer_json_schema_type(J("true")), "boolean");
  EXPECT_EQ(infer_json_schema_type(J("3")), "integer");
  EXPECT_EQ(infer_json_schema_type(J("-3")), "integer");
  EXPECT_EQ(infer_json_schema_type(J("3.0")), "number");
  EXPECT_EQ(infer_json_schema_type(J("1e2")), "number");
  for (const char* other : {"null", "\"3\"", "[1]", "{}"}) EXPECT_EQ(infer_json_schema_type(J(other)), "string") << other;
}

// Every case here is built without strict. Only "int", "float", "number", "bool", "boolean" and
// "any" are mapped; "Int", "integer" and " string" (with its space) pass through unchanged. The
// object form {"type":"int"} is not mapped either. A literal without "value" becomes enum [null]
// typed "string", and an object whose "properties" is an array gets no "properties" member.
TEST(TypeValueToSchema, Cases) {
  const DeclaredTypes types = types_from(kTypes);
  struct Case {
    const char* type;
    const char* schema;
  } cases[] = {
      {R"("int")", R"({"type":"number"})"},
      {R"("float")", R"({"type":"number"})"},
      {R"("number")", R"({"type":"number"})"},
      {R"("Int")", R"({"type":"Int"})"},
      {R"("integer")", R"({"type":"integer"})"},
      {R"("any")", R"({})"},
      {R"("bool")", R"({"type":"boolean"})"},
      {R"("boolean")", R"({"type":"boolean"})"},
      {R"("string")", R"({"type":"string"})"},
      {R"(" string")", R"({"type":" string"})"},
      {"null", "{}"},
      {"true", "{}"},
      {"5", "{}"},
      {"[\"string\"]", "{}"},
      {"{}", "{}"},
      {R"({"type":null})", "{}"},
      {R"({"type":"Custom"})", R"({"type":"Custom"})"},
      {R"({"type":{"type":"array","items":"int"}})", R"({"type":"array","items":{"type":"number"}})"},
      {R"({"type":"int"})", R"({"type":"int"})"},
      {R"({"type":"literal"})", R"({"type":"string","enum":[null]})"},
      {R"({"type":"literal","value":2.5})", R"({"type":"number","enum":[2.5]})"},
      {R"({"type":"literal","value":3})", R"({"type":"integer","enum":[3]})"},
      {R"({"type":"literal","value":-3})", R"({"type":"integer","enum":[-3]})"},
      {R"({"type":"literal","value":false})", R"({"type":"boolean","enum":[false]})"},
      {R"({"type":"literal","value":{"k":1}})", R"({"type":"string","enum":[{"k":1}]})"},
      {R"({"type":"union","options":[1,"a"]})", R"({"type":"integer","enum":[1,"a"]})"},
      {R"({"type":"union","options":["a",1]})", R"({"type":"string","enum":["a",1]})"},
      {R"({"type":"union"})", "{}"},
      {R"({"type":"union","options":[]})", "{}"},
      {R"({"type":"union","options":"a"})", "{}"},
      {R"({"type":"array"})", R"({"type":"array","items":{}})"},
      {R"({"type":"array","items":{"type":"literal","value":"x"}})",
       R"({"type":"array","items":{"type":"string","enum":["x"]}})"},
      {R"({"type":"object"})", R"({"type":"object","additionalProperties":false})"},
      {R"({"type":"object","properties":[]})", R"({"type":"object","additionalProperties":false})"},
      {R"({"type":"object","properties":{}})", kEmptyParams},
      {R"({"type":"object","properties":{"q":{"type":"string","description":"Q"}}})",
       R"({"type":"object","properties":{"q":{"type":"string","description":"Q"}},"required":["q"],"additionalProperties":false})"},
      {R"({"type":"typeRef"})", R"({"type":"object"})"},
      {R"({"type":"typeRef","name":"Missing"})", R"({"type":"object"})"},
      {R"({"type":"typeRef","name":"Two"})",
       R"({"type":"object","properties":{"a":{"type":"number"},"b":{"type":"boolean"}},"required":["b"],"additionalProperties":false})"},
      {R"({"type":"typeRef","name":"Leaf"})",
       R"({"type":"object","properties":{"x":{"type":"string","description":"X"}},"required":["x"],"additionalProperties":false})"},
      {R"({"type":"typeRef","name":"Node"})", kNode},
      {R"({"type":"typeRef","name":"A"})", kA},
  };
  // The type text is streamed on failure to identify the case.
  for (const Case& c : cases) {
    EXPECT_EQ(write_compact(type_value_to_schema(J(c.type), &types, false)), c.schema) << c.type;
  }
}

// With no declarations, every typeRef becomes a plain object, with or without strict, through both
// entry points.
TEST(TypeValueToSchema, TypeRefWithoutDeclarations) {
  EXPECT_EQ(write_compact(type_value_to_schema(J(R"({"type":"typeRef","name":"Two"})"), nullptr, true)),
            R"({"type":"object"})");
  EXPECT_EQ(write_compact(resolve_type_ref("Two", nullptr, false)), R"({"type":"object"})");
}

// A type used twice on sibling paths is expanded in both places; only a
// type already on the current path is cut.
TEST(TypeValueToSchema, RepeatedTypeOffThePathIsExpanded) {
  const DeclaredTypes types = types_from(kTypes);
  const std::string leaf =
      R"({"type":"object","properties":{"x":{"type":"string","description":"X"}},"required":["x"],"additionalProperties":false})";
  // Leaf appears under both "left" and "right" because its first expansion has left the path
  // before the second begins. "right" is optional and non-strict, so only "left" is required.
  EXPECT_EQ(write_compact(resolve_type_ref("Pair", &types, false)),
            R"({"type":"object","properties":{"left":)" + leaf + R"(,"right":)" + leaf +
                R"(},"required":["left"],"additionalProperties":false})");
  // Node under strict: its self-reference is cut, then made nullable because "next" is optional.
  EXPECT_EQ(write_compact(resolve_type_ref("Node", &types, true)), kNodeStrict);
  // Starting with Leaf already on the path cuts Leaf itself down to a plain object.
  const ExpansionPath outer{"Leaf", nullptr};
  EXPECT_EQ(write_compact(resolve_type_ref("Leaf", &types, false, &outer)), R"({"type":"object"})");
}

// Cases covered: strict against non-strict optional handling; map order; descriptors with no type,
// a non-string description or a non-object body, which gives {}; the string "true" as an optional
// flag, which counts as required; non-object maps; a typeRef with a non-string or missing name;
// and the nullable rewrite of literal, union, typeRef and array types. A union without options,
// like "any", stays {} under strict because it has no "type" to rewrite.
TEST(BuildSchemaFromParams, Cases) {
  const DeclaredTypes types = types_from(kTypes);
  struct Case {
    const char* params;
    bool strict;
    const char* schema;
  } cases[] = {
      {R"({"a":{"type":"string"},"b":{"type":"int","optional":true}})", true,
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":["number","null"]}},"required":["a","b"],"additionalProperties":false})"},
      {R"({"a":{"type":"string"},"b":{"type":"int","optional":true}})", false,
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"number"}},"required":["a"],"additionalProperties":false})"},
      // Members keep the map's order.
      {R"({"z":{"type":"string"},"a":{"type":"string"}})", false,
       R"({"type":"object","properties":{"z":{"type":"string"},"a":{"type":"string"}},"required":["z","a"],"additionalProperties":false})"},
      {R"({"a":{"type":"string","optional":true},"b":{"optional":true}})", false,
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{}},"additionalProperties":false})"},
      {R"({"a":{}})", false, R"({"type":"object","properties":{"a":{}},"required":["a"],"additionalProperties":false})"},
      {R"({"a":{"description":"A"}})", false,
       R"({"type":"object","properties":{"a":{"description":"A"}},"required":["a"],"additionalProperties":false})"},
      {R"({"a":{"type":"int","description":5}})", false,
       R"({"type":"object","properties":{"a":{"type":"number"}},"required":["a"],"additionalProperties":false})"},
      {R"({"a":5})", false, R"({"type":"object","properties":{"a":{}},"required":["a"],"additionalProperties":false})"},
      {R"({"a":{"type":"string","optional":"true"}})", false,
       R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})"},
      {R"({"a":{"type":"string","optional":"true"}})", true,
       R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})"},
      {R"({"a":{"type":"any","optional":true}})", true,
       R"({"type":"object","properties":{"a":{}},"required":["a"],"additionalProperties":false})"},
      {"null", true, kEmptyParams},
      {"[1]", false, kEmptyParams},
      {"\"a\"", false, kEmptyParams},
      {"{}", true, kEmptyParams},
      // The description comes before the nullable rewrite, which keeps "type" in place.
      {R"({"n":{"type":"int","optional":true,"description":"N"}})", true,
       R"({"type":"object","properties":{"n":{"type":["number","null"],"description":"N"}},"required":["n"],"additionalProperties":false})"},
      {R"({"l":{"type":{"type":"literal","value":3},"optional":true}})", true,
       R"({"type":"object","properties":{"l":{"type":["integer","null"],"enum":[3]}},"required":["l"],"additionalProperties":false})"},
      {R"({"u":{"type":{"type":"union","options":["a","b"]},"optional":true}})", true,
       R"({"type":"object","properties":{"u":{"type":["string","null"],"enum":["a","b"]}},"required":["u"],"additionalProperties":false})"},
      {R"({"u":{"type":{"type":"union"},"optional":true}})", true,
       R"({"type":"object","properties":{"u":{}},"required":["u"],"additionalProperties":false})"},
      {R"({"r":{"type":{"type":"typeRef","name":"Missing"},"optional":true}})", true,
       R"({"type":"object","properties":{"r":{"type":["object","null"]}},"required":["r"],"additionalProperties":false})"},
      {R"({"r":{"type":{"type":"typeRef","name":"Missing"},"optional":true}})", false,
       R"({"type":"object","properties":{"r":{"type":"object"}},"additionalProperties":false})"},
      // "typeRef" written as the descriptor's own type, with "name" beside it.
      {R"({"r":{"type":"typeRef","name":"Two"}})", false,
       R"({"type":"object","properties":{"r":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"boolean"}},)"
       R"("required":["b"],"additionalProperties":false}},"required":["r"],"additionalProperties":false})"},
      {R"({"r":{"type":"typeRef","name":7}})", false,
       R"({"type":"object","properties":{"r":{"type":"object"}},"required":["r"],"additionalProperties":false})"},
      {R"({"r":{"type":"typeRef"}})", true,
       R"({"type":"object","properties":{"r":{"type":"object"}},"required":["r"],"additionalProperties":false})"},
      {R"({"a":{"type":"array","optional":true}})", true,
       R"({"type":"object","properties":{"a":{"type":["array","null"]}},"required":["a"],"additionalProperties":false})"},
  };
  // Each case is built against kTypes with its own strict flag.
  for (const Case& c : cases) {
    EXPECT_EQ(write_compact(build_schema_from_params(J(c.params), &types, c.strict)), c.schema)
        << c.params << (c.strict ? " strict" : "");
  }
}

// Strict reaches into a referenced type: Two's optional "a" becomes number-or-null and is required
// alongside "b".
TEST(BuildSchemaFromParams, StrictDeclaredTypeNullableAtEveryLevel) {
  const DeclaredTypes types = types_from(kTypes);
  EXPECT_EQ(write_compact(build_schema_from_params(J(R"({"t":{"type":{"type":"typeRef","name":"Two"}}})"), &types, true)),
            R"({"type":"object","properties":{"t":{"type":"object","properties":{"a":{"type":["number","null"]},)"
            R"("b":{"type":"boolean"}},"required":["a","b"],"additionalProperties":false}},"required":["t"],)"
            R"("additionalProperties":false})");
}

// Inline properties come back as written, with no type name. A declared type comes back as its
// field map under its own name, with "optional" and a null "description" filled in. A string
// "type" other than "object" or "typeRef", a missing or non-string name, an unknown type, a bare
// "properties" without "type", and a non-object value all give none.
TEST(ResolveNestedProperties, Rules) {
  const DeclaredTypes types = types_from(kTypes);
  struct Case {
    const char* value;
    const char* params;  // null: none
    // nullptr expects no type name, as for inline properties.
    const char* type_name;
  } cases[] = {
      {R"({"type":"object","properties":{"q":{"type":"string"}}})", R"({"q":{"type":"string"}})", nullptr},
      {R"({"type":"object"})", nullptr, nullptr},
      {R"({"type":{"type":"object","properties":{"q":{}}}})", R"({"q":{}})", nullptr},
      {R"({"type":{"type":"object"}})", nullptr, nullptr},
      {R"({"type":{"type":"typeRef","name":"Two"}})",
       R"({"a":{"type":"int","optional":true,"description":null},"b":{"type":"bool","optional":false,"description":null}})",
       "Two"},
      {R"({"type":{"type":"typeRef","name":"Missing"}})", nullptr, nullptr},
      {R"({"type":{"type":"array"}})", nullptr, nullptr},
      {R"({"type":"typeRef","name":"Leaf"})", R"({"x":{"type":"string","optional":false,"description":"X"}})", "Leaf"},
      {R"({"type":"typeRef","name":1})", nullptr, nullptr},
      {R"({"type":"string"})", nullptr, nullptr},
      {R"({"properties":{}})", nullptr, nullptr},
      {"[]", nullptr, nullptr},
  };
  // Cases expecting none stop after the has_value check; the rest compare both the parameter map
  // text and the type name.
  for (const Case& c : cases) {
    std::optional<NestedProperties> nested = resolve_nested_properties(J(c.value), &types);
    if (c.params == nullptr) {
      EXPECT_FALSE(nested.has_value()) << c.value;
      continue;
    }
    ASSERT_TRUE(nested.has_value()) << c.value;
    EXPECT_EQ(write_compact(nested->params), c.params) << c.value;
    EXPECT_EQ(nested->type_name, c.type_name ? std::optional<std::string>(c.type_name) : std::nullopt) << c.value;
  }
  // Leaf already on the path is refused, which is the same check that cuts cycles in the schema
  // builders.
  const ExpansionPath path{"Leaf", nullptr};
  EXPECT_FALSE(resolve_nested_properties(J(R"({"type":"typeRef","name":"Leaf"})"), &types, &path).has_value());
  // Without declarations, no typeRef resolves.
  EXPECT_FALSE(resolve_nested_properties(J(R"({"type":"typeRef","name":"Leaf"})"), nullptr).has_value());
}

// The forms follow the order build_helper_input_schema tries them: no input, "properties" with
// "fields", "direct" with a type, a bare type value, then a raw member map. A direct "any" stays
// {} even under strict, because the direct form's "optional" is not read. A "kind" of "other" is
// dropped like any "kind". All-hidden maps, "direct" without a type, an empty object and
// non-object inputs end at kEmptyObject.
TEST(BuildHelperInputSchema, Forms) {
  const DeclaredTypes types = types_from(kTypes);
  struct Case {
    const char* input;  // null: the helper has no input
    bool strict;
    const char* schema;
  } cases[] = {
      {nullptr, true, kTextInput},
      {"null", false, kTextInput},
      {R"({"kind":"direct","type":"number"})", true,
       R"({"type":"object","properties":{"input":{"type":"number"}},"required":["input"],"additionalProperties":false})"},
      {R"({"kind":"direct","type":"any","description":"D","optional":true})", true,
       R"({"type":"object","properties":{"input":{}},"required":["input"],"additionalProperties":false})"},
      {R"({"kind":"direct","type":{"type":"object","properties":{"q":{"type":"string","optional":true}}}})", false,
       R"({"type":"object","properties":{"q":{"type":"string"}},"additionalProperties":false})"},
      {R"({"kind":"direct","type":{"type":"typeRef","name":"Node"}})", false, kNode},
      {R"({"kind":"direct","type":{"type":"typeRef","name":"Node"}})", true, kNodeStrict},
      {R"({"kind":"direct","type":{"type":"typeRef","name":"Missing"}})", true,
       R"({"type":"object","properties":{"input":{"type":"object"}},"required":["input"],"additionalProperties":false})"},
      {R"({"kind":"properties","fields":{"q":{"type":"string","optional":true}}})", true,
       R"({"type":"object","properties":{"q":{"type":["string","null"]}},"required":["q"],"additionalProperties":false})"},
      {R"({"kind":"properties","fields":null})", true, kEmptyParams},
      // "properties" without "fields" falls through to the later forms.
      {R"({"kind":"properties","q":{"type":"int"}})", false,
       R"({"type":"object","properties":{"q":{"type":"number"}},"required":["q"],"additionalProperties":false})"},
      {R"({"type":"typeRef","name":"A"})", false, kA},
      {R"({"type":"object","properties":{"q":{}}})", false,
       R"({"type":"object","properties":{"q":{}},"required":["q"],"additionalProperties":false})"},
      {R"({"@doc":"x","q":{"type":"bool"},"__meta":1,"kind":"other"})", false,
       R"({"type":"object","properties":{"q":{"type":"boolean"}},"required":["q"],"additionalProperties":false})"},
      {R"({"@doc":"x","__meta":{"type":"string"}})", true, kEmptyObject},
      {R"({"kind":"direct"})", true, kEmptyObject},
      {R"({})", false, kEmptyObject},
      {R"("text")", true, kEmptyObject},
      {"[1]", true, kEmptyObject},
  };
  for (const Case& c : cases) {
    // A null case text passes a null pointer, testing the absent-input path separately from the
    // JSON null case.
    const Json input = c.input ? J(c.input) : Json();
    EXPECT_EQ(write_compact(build_helper_input_schema(c.input ? &input : nullptr, &types, c.strict)), c.schema)
        << (c.input ? c.input : "(none)") << (c.strict ? " strict" : "");
  }
}

// A "properties" object wins and hides sibling members such as "b", and a "type" holding a nested
// type is expanded. Otherwise every visible member, "type" and "kind" included, becomes a
// parameter. All cases are non-strict.
TEST(BuildSchemaFromOutputVariant, Forms) {
  const DeclaredTypes types = types_from(kTypes);
  struct Case {
    const char* variant;
    const char* schema;
  } cases[] = {
      {R"({"properties":{"a":{"type":"string"}},"b":{"type":"int"}})",
       R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})"},
      {R"({"type":{"type":"typeRef","name":"Node"}})", kNode},
      {R"({"type":{"type":"object","properties":{"q":{}}}})",
       R"({"type":"object","properties":{"q":{}},"required":["q"],"additionalProperties":false})"},
      // A "type" without nested properties is an ordinary member, as is "kind".
      {R"({"type":{"type":"string"},"kind":{"type":"int"},"@x":1,"__y":2})",
       R"({"type":"object","properties":{"type":{"type":"string"},"kind":{"type":"number"}},"required":["type","kind"],"additionalProperties":false})"},
      {R"({"@x":1,"__y":2})", kEmptyObject},
      {"{}", kEmptyObject},
      {"null", kEmptyObject},
      {"[1]", kEmptyObject},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_compact(build_schema_from_output_variant(J(c.variant), &types, false)), c.schema) << c.variant;
  }
}

// A plain output gives a schema only when it has at least one visible member. A non-object
// "__variants" gives none, while an empty object gives an empty anyOf. In the "other" case the
// member beside "__variants" is ignored. Variant "No", having only a hidden key, still gets a tag
// and a requirement because its fallback schema carries an empty "required" list.
TEST(BuildOutputSchema, Forms) {
  const DeclaredTypes types = types_from(kTypes);
  struct Case {
    const char* output;
    bool strict;
    const char* schema;  // null: no schema
  } cases[] = {
      {R"({"answer":{"type":"string"}})", true,
       R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"],"additionalProperties":false})"},
      {R"({"@doc":"x","__meta":{"type":"string"}})", true, nullptr},
      {"{}", true, nullptr},
      {"null", true, nullptr},
      {R"({"properties":{}})", true, nullptr},
      {R"({"__variants":[]})", true, nullptr},
      {R"({"__variants":{}})", true, R"({"anyOf":[]})"},
      // One variant: its schema, tagged, without "anyOf".
      {R"({"__variants":{"Ok":{"a":{"type":"int"}}}})", true,
       R"({"type":"object","properties":{"a":{"type":"number"},"__variant":{"type":"string","enum":["Ok"]}},)"
       R"("required":["a","__variant"],"additionalProperties":false})"},
      // No "required" list: the tag property is added, no requirement.
      {R"({"__variants":{"Ok":{"a":{"type":"int","optional":true}}}})", false,
       R"({"type":"object","properties":{"a":{"type":"number"},"__variant":{"type":"string","enum":["Ok"]}},)"
       R"("additionalProperties":false})"},
      // A variant that already requires "__variant" is not given it twice; its own
      // "__variant" property is replaced by the tag in its place.
      {R"({"__variants":{"V":{"properties":{"__variant":{"type":"int"},"b":{"type":"bool"}}}}})", true,
       R"({"type":"object","properties":{"__variant":{"type":"string","enum":["V"]},"b":{"type":"boolean"}},)"
       R"("required":["__variant","b"],"additionalProperties":false})"},
      {R"({"__variants":{"Yes":{"a":{"type":"string"}},"No":{"@x":1}},"other":{"type":"int"}})", true,
       R"({"anyOf":[{"type":"object","properties":{"a":{"type":"string"},"__variant":{"type":"string","enum":["Yes"]}},)"
       R"("required":["a","__variant"],"additionalProperties":false},)"
       R"({"type":"object","properties":{"__variant":{"type":"string","enum":["No"]}},"required":["__variant"],)"
       R"("additionalProperties":false}]})"},
      {R"({"type":{"type":"typeRef","name":"A"}})", false, kA},
      {R"({"type":{"type":"typeRef","name":"Node"}})", true, kNodeStrict},
  };
  // Each output is built with its own strict flag; a null expected text means the result must be
  // empty.
  for (const Case& c : cases) {
    std::optional<Json> schema = build_output_schema(J(c.output), &types, c.strict);
    if (c.schema == nullptr) {
      // On an unexpected schema, the message shows what was produced.
      EXPECT_FALSE(schema.has_value()) << c.output << " gave " << (schema ? write_compact(*schema) : "");
      continue;
    }
    ASSERT_TRUE(schema.has_value()) << c.output;
    EXPECT_EQ(write_compact(*schema), c.schema) << c.output;
  }
}

}  // namespace
}  // namespace orvalin::json_schema
