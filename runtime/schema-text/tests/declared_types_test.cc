// Declared types ("typeRef") across flattening and type text, including
// types that refer to themselves.
#include <gtest/gtest.h>

#include "json/source.h"
#include "schema-text/declared_types.h"
#include "schema-text/flatten.h"
#include "schema-text/schema_text.h"
#include "schema-text/tests/test_json.h"
#include "schema-text/type_text.h"

namespace orvalin {
namespace {

using testing::J;

DeclaredTypes types_from(const char* text) {
  JsonResult<DeclaredTypes> r = read_text<DeclaredTypes>(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : DeclaredTypes{};
}

// Address: a plain type. Node: refers to itself. A and B: refer to each other.
const char* const kTypes = R"({
  "Address": {"isOutput": false, "properties": {
    "zip": {"type": "string", "optional": true, "description": "Postal code"},
    "city": {"type": "String", "optional": false}}},
  "Node": {"isOutput": false, "properties": {
    "value": {"type": "int", "optional": false},
    "next": {"type": {"type": "typeRef", "name": "Node"}, "optional": true}}},
  "A": {"isOutput": false, "properties": {"b": {"type": {"type": "typeRef", "name": "B"}, "optional": false}}},
  "B": {"isOutput": false, "properties": {
    "a": {"type": {"type": "typeRef", "name": "A"}, "optional": false},
    "n": {"type": "bool", "optional": false}}},
  "Empty": {"isOutput": true, "properties": {}}
})";

FlatFieldSpec spec(std::string name, std::vector<std::string> path, std::string type_text,
                   std::optional<std::string> description = std::nullopt, bool optional = false) {
  return FlatFieldSpec{std::move(name), std::move(path), std::move(type_text), std::move(description), optional};
}

TEST(DeclaredTypeFields, WrittenSortedByName) {
  const DeclaredTypes types = types_from(kTypes);
  EXPECT_EQ(declared_type_fields(nullptr, "Address"), std::nullopt);
  EXPECT_EQ(declared_type_fields(&types, "Missing"), std::nullopt);
  const std::optional<Json> fields = declared_type_fields(&types, "Address");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->dump(),
            R"({"city":{"type":"String","optional":false,"description":null},)"
            R"("zip":{"type":"string","optional":true,"description":"Postal code"}})");
  EXPECT_EQ(declared_type_fields(&types, "Empty"), Json::object());
  EXPECT_EQ(declared_types_of(std::optional<DeclaredTypes>()), nullptr);
}

TEST(DeclaredTypeText, Cases) {
  const DeclaredTypes types = types_from(kTypes);
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"expanded, sorted", R"({"type": "typeRef", "name": "Address"})", "{ city: string, zip: string }"},
      {"inside a type object", R"({"type": {"type": "typeRef", "name": "Address"}})", "{ city: string, zip: string }"},
      {"self reference stops at the inner one", R"({"type": "typeRef", "name": "Node"})", "{ next: Node, value: number }"},
      {"mutual reference", R"({"type": "typeRef", "name": "A"})", "{ b: { a: A, n: boolean } }"},
      {"array of a recursive type", R"({"type": {"type": "array", "items": {"type": "typeRef", "name": "B"}}})",
       "{ a: { b: B }, n: boolean }[]"},
      {"no properties", R"({"type": "typeRef", "name": "Empty"})", "{  }"},
      {"unknown keeps its case", R"({"type": "typeRef", "name": "Nope"})", "Nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(format::format_type_value(J(c.in), &types), c.out) << c.name;
  EXPECT_EQ(format::format_schema(J(R"({"home": {"type": "typeRef", "name": "Address", "optional": true}})"), &types),
            "schema: { home?:{ city: string, zip: string } }");
}

TEST(DeclaredTypeFlattening, Cases) {
  const DeclaredTypes types = types_from(kTypes);
  struct Case {
    const char* name;
    const char* fields;
    FlatFieldSpecs specs;
  };
  const Case cases[] = {
      {"expanded with optional inherited",
       R"({"home": {"type": "typeRef", "name": "Address", "optional": true}, "id": "int"})",
       {spec("home_city", {"home", "city"}, "string", std::nullopt, true),
        spec("home_zip", {"home", "zip"}, "string", "Postal code", true), spec("id", {"id"}, "number")}},
      {"type object form", R"({"home": {"type": {"type": "typeRef", "name": "Address"}}})",
       {spec("home_city", {"home", "city"}, "string"), spec("home_zip", {"home", "zip"}, "string", "Postal code", true)}},
      // The inner Node is already being expanded: it stays a leaf.
      {"self reference", R"({"n": {"type": "typeRef", "name": "Node"}})",
       {spec("n_next", {"n", "next"}, "{ next: Node, value: number }", std::nullopt, true),
        spec("n_value", {"n", "value"}, "number")}},
      {"mutual reference", R"({"x": {"type": "typeRef", "name": "A"}})",
       {spec("x_b_a", {"x", "b", "a"}, "{ b: { a: A, n: boolean } }"), spec("x_b_n", {"x", "b", "n"}, "boolean")}},
      {"siblings expand each", R"({"p": {"type": "typeRef", "name": "Node"}, "q": {"type": "typeRef", "name": "Node"}})",
       {spec("p_next", {"p", "next"}, "{ next: Node, value: number }", std::nullopt, true),
        spec("p_value", {"p", "value"}, "number"),
        spec("q_next", {"q", "next"}, "{ next: Node, value: number }", std::nullopt, true),
        spec("q_value", {"q", "value"}, "number")}},
      {"type without properties yields nothing", R"({"e": {"type": "typeRef", "name": "Empty"}})", {}},
      {"unknown type is a leaf", R"({"e": {"type": "typeRef", "name": "Nope"}})", {spec("e", {"e"}, "Nope")}},
  };
  for (const Case& c : cases) EXPECT_EQ(flat::flatten_named_field_specs(J(c.fields), &types), c.specs) << c.name;
}

TEST(DeclaredTypeFlattening, HelperInputAndOutput) {
  const DeclaredTypes types = types_from(kTypes);
  const Json direct = J(R"({"kind": "direct", "type": {"type": "typeRef", "name": "Node"}})");
  EXPECT_EQ(flat::flatten_helper_input_specs(&direct, &types),
            (FlatFieldSpecs{spec("next", {"next"}, "{ next: Node, value: number }", std::nullopt, true),
                            spec("value", {"value"}, "number")}));
  const Json typed = J(R"({"type": "typeRef", "name": "Address"})");
  EXPECT_EQ(flat::flatten_helper_input_specs(&typed, &types),
            (FlatFieldSpecs{spec("city", {"city"}, "string"), spec("zip", {"zip"}, "string", "Postal code", true)}));
  EXPECT_EQ(format::format_output_schema_blocks(J(R"({"__variants": {"N": {"head": {"type": "typeRef", "name": "Node"}}}})"),
                                                &types),
            "[schema: N]\nhead_next?: { next: Node, value: number }\nhead_value: number\n[/schema]");
}

}  // namespace
}  // namespace orvalin
