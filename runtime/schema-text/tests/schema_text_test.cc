/*
 * Tests the three text renderers: the one-line schema from a field map, flat field lines, and
 * output schema blocks with one block per variant. All calls pass nullptr as the second argument.
 */
#include "schema-text/schema_text.h"

#include <gtest/gtest.h>

#include "schema-text/tests/test_json.h"

namespace orvalin::format {
namespace schema_text_test {

using testing::J;

struct Case {
  const char* name;
  const char* in;
  const char* out;
};

// Members keep their definition order, so "q" comes before "n". Optional fields get "?" and
// descriptions follow "//". A non-object input gives "{}", and an empty map gives "schema: {  }"
// with two spaces. A non-boolean optional such as "yes" counts as required.
TEST(FormatSchema, Cases) {
  const Case cases[] = {
      {"definition order, optional, description",
       R"({"q": {"type": "string", "optional": true, "description": "Search text"}, "n": {"type": "int"}})",
       "schema: { q?:string // Search text, n:number }"},
      {"array", "[1]", "{}"},
      {"string", R"("x")", "{}"},
      {"empty", "{}", "schema: {  }"},
      {"bare type member, non-boolean optional", R"({"a": "Bool", "b": {"type": "string", "optional": "yes"}})",
       "schema: { a:boolean, b:string }"},
      {"nested object", R"({"p": {"type": {"type": "object", "properties": {"x": "int"}}, "optional": false}})",
       "schema: { p:{ x: number } }"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_schema(J(c.in), nullptr), c.out) << c.name;
}

// Lines are joined with "\n" and have no trailing newline. An empty spec list gives an empty
// string.
TEST(FormatFlatSchemaFields, Lines) {
  const FlatFieldSpecs specs{{"a", {"a"}, "string", "x", true}, {"b_c", {"b", "c"}, "number", std::nullopt, false}};
  EXPECT_EQ(format_flat_schema_fields(specs), "a?: string // x\nb_c: number");
  EXPECT_EQ(format_flat_schema_fields({}), "");
}

// Variant blocks are ordered by name and separated by a blank line. The "@examples" member
// produces no block. Empty or non-object input gives "{}".
TEST(FormatOutputSchemaBlocks, Cases) {
  const Case cases[] = {
      {"variants sorted",
       R"({"__variants": {"B": {"y": {"type": "number"}}, "A": {"x": {"type": "string", "optional": true, "description": "d"}}}})",
       "[schema: A]\nx?: string // d\n[/schema]\n\n[schema: B]\ny: number\n[/schema]"},
      {"empty", "{}", "{}"},
      {"not an object", "null", "{}"},
      {"single group", R"({"answer": {"type": "string"}, "@examples": [{"answer": "42"}]})",
       "[schema: Output]\nanswer: string\n[/schema]"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_output_schema_blocks(J(c.in), nullptr), c.out) << c.name;
}

}  // namespace schema_text_test
}  // namespace orvalin::format
