/*
 * Tests type-name normalization and the rendering of type JSON into text with no declared types
 * given. The rendering covers arrays, unions, inline objects, typeRefs and "type" members nested
 * inside each other. The last test also checks that the visiting set is left empty after
 * rendering.
 */
#include "schema-text/internal/type_text.h"

#include <gtest/gtest.h>

#include "schema-text/tests/test_json.h"

namespace orvalin::format {
namespace {

using testing::J;

struct Case {
  const char* name;
  const char* in;
  const char* out;
};

// Names are lowercased with full Unicode rules ("ÖL" becomes "öl"). Only int, float and number map
// to "number", and only bool and boolean map to "boolean", so "integer" stays as it is.
TEST(NormalizeTypeName, Cases) {
  const Case cases[] = {
      {"int", "Int", "number"},        {"float", "FLOAT", "number"},     {"number", "number", "number"},
      {"bool", "Bool", "boolean"},     {"boolean", "BOOLEAN", "boolean"}, {"string", "String", "string"},
      {"integer", "integer", "integer"}, {"other", "Date", "date"},       {"unicode", "ÖL", "öl"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_type_name(c.in), c.out) << c.name;
}

// format_type_value renders a field's "type" member, so {"type": "array", ...} passes the bare
// string "array" and its items are never read. In {"type": {"type": "array", "items": "string"}},
// the inner object is rendered: its items give "string", then "[]" is appended. An empty union
// appends nothing, giving "". A typeRef without a string name falls back to the normalized kind
// "typeref". Non-string "type" members are followed down, and a kind of 5 reaches a number, which
// renders as "any".
TEST(FormatTypeValue, WithoutDeclaredTypes) {
  const Case cases[] = {
      {"type name", R"("Int")", "number"},
      {"number is any", "5", "any"},
      {"null is any", "null", "any"},
      {"bool is any", "true", "any"},
      {"array is any", R"(["string"])", "any"},
      {"empty object is any", "{}", "any"},
      {"field reads its type", R"({"type": "string", "optional": true})", "string"},
      {"array field shows only its type", R"({"type": "array", "items": "string"})", "array"},
      {"nested array type", R"({"type": {"type": "array", "items": "string"}})", "string[]"},
      {"array without items", R"({"type": {"type": "array"}})", "array"},
      {"union", R"({"type": {"type": "union", "options": ["string", {"type": "array", "items": "int"}]}})",
       "string | number[]"},
      {"empty union", R"({"type": {"type": "union", "options": []}})", ""},
      {"union without options", R"({"type": {"type": "union"}})", "union"},
      {"object type", R"({"type": {"type": "object", "properties": {"b": {"type": "string"}, "a": "bool"}}})",
       "{ b: string, a: boolean }"},
      {"empty object type", R"({"type": {"type": "object", "properties": {}}})", "{  }"},
      {"object without properties", R"({"type": {"type": "object"}})", "object"},
      {"unknown typeRef keeps case", R"({"type": "typeRef", "name": "Unknown"})", "Unknown"},
      {"typeRef without name", R"({"type": "typeRef"})", "typeref"},
      {"typeRef with numeric name", R"({"type": "typeRef", "name": 3})", "typeref"},
      {"typeRef inside type", R"({"type": {"type": "typeRef", "name": "Address"}})", "Address"},
      {"type of type of type", R"({"type": {"type": {"type": "Int"}}})", "number"},
      {"non-string type kind", R"({"type": {"type": 5}})", "any"},
      {"other type text", R"({"type": {"type": "Date"}})", "date"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_type_value(J(c.in), nullptr), c.out) << c.name;
}

// The same object renders as "object" through format_type_value, which passes its "type" string,
// but as its members through format_type_internal, which reads the whole object.
TEST(FormatTypeValue, ObjectFieldRendersItsTypeString) {
  // A field whose "type" is the string "object" renders through that string.
  EXPECT_EQ(format_type_value(J(R"({"type": "object", "properties": {"a": "int"}})"), nullptr), "object");
  // The bare type object renders its members.
  TypeNameSet visiting;
  EXPECT_EQ(format_type_internal(J(R"({"type": "object", "properties": {"a": {"type": "string"}, "b": "bool"}})"),
                                 nullptr, visiting),
            "{ a: string, b: boolean }");
  // Names enter the visiting set only while a typeRef's declared fields are being rendered, and
  // they are erased afterwards. Plain objects leave the set untouched.
  EXPECT_TRUE(visiting.empty());
}

}  // namespace
}  // namespace orvalin::format
