/*
 * Table tests for the one-line formatters; each input is JSON text parsed by J and compared with
 * the exact output.
 */
#include "block-prompt/internal/signatures.h"

#include <gtest/gtest.h>

#include "block-prompt/tests/test_definitions.h"

namespace orvalin::block_prompt {
namespace {

using testing::component_from;
using testing::J;

// Shared by the value and component tables: a label, the JSON input and the expected text.
struct Case {
  const char* name;
  const char* in;
  const char* out;
};

TEST(FormatValueInline, Cases) {
  // Unwrapping needs both a listed type and a value, happens once per level, and also applies to
  // array elements. Only quotes are escaped; the newline and backslash are copied unchanged. Keys
  // with a single "_" or with "@" are kept, and byte order puts "@" before "_" before letters.
  const Case cases[] = {
      {"literal wrapper", R"({"type": "literal", "value": "hi"})", R"("hi")"},
      {"object wrapper, sorted, internal keys dropped",
       R"({"type": "object", "value": {"b": 1, "a": [true, null], "__variant": 0}})", "{ a: [true, null], b: 1 }"},
      {"other type is a plain object", R"({"type": "other", "value": 1})", R"({ type: "other", value: 1 })"},
      {"wrapper without value", R"({"type": "array", "x": 1})", R"({ type: "array", x: 1 })"},
      {"unwrapped once per level", R"({"type": "literal", "value": {"type": "literal", "value": 2}})",
       R"({ type: "literal", value: 2 })"},
      {"array elements unwrapped", R"([{"type": "literal", "value": 1}, "a"])", R"([1, "a"])"},
      {"inner quotes escaped, nothing else", R"("say \"hi\"\n\\")", "\"say \\\"hi\\\"\n\\\""},
      {"empty object", "{}", "{  }"},
      {"only internal keys", R"({"__x": 1})", "{  }"},
      {"short and @ keys kept", R"({"_": 1, "@a": 2, "b": null})", "{ @a: 2, _: 1, b: null }"},
      {"empty array", "[]", "[]"},
      {"null", "null", "null"},
      {"false", "false", "false"},
      {"integer", "-12", "-12"},
      {"float", "1.5", "1.5"},
      {"whole float", "2.0", "2.0"},
      {"nested", R"({"a": {"c": [1, {"d": "x"}]}})", R"({ a: { c: [1, { d: "x" }] } })"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_value_inline(J(c.in)), c.out) << c.name;
}

// Specs are printed in the given order without sorting, and an empty list gives an empty string.
TEST(FormatFlatFieldSpecs, OptionalAndDescription) {
  const FlatFieldSpecs specs{{"a", {"a"}, "string", "x", true}, {"b", {"b"}, "number", std::nullopt, false}};
  EXPECT_EQ(format_flat_field_specs(specs), "a?: string /* x */, b: number");
  EXPECT_EQ(format_flat_field_specs({}), "");
}

// Sorting and flattening come from flat::flatten_named_field_specs. The object field expands to
// f_a and f_b, int and bool print as number and boolean, and null fields give an empty list.
TEST(FormatParamsSignature, SortedAndFlattened) {
  EXPECT_EQ(format_params_signature(J(R"({"query": {"type": "string"},
                                          "limit": {"type": "number", "optional": true, "description": "Max hits"},
                                          "f": {"type": "object", "properties": {"b": "bool", "a": "int"}}})"),
                                    nullptr),
            "f_a: number, f_b: boolean, limit?: number /* Max hits */, query: string");
  EXPECT_EQ(format_params_signature(J("null"), nullptr), "");
}

// Only blank params are dropped; the spaces around params that are not blank are kept.
TEST(FormatCallableSignature, Cases) {
  EXPECT_EQ(format_callable_signature("search", "query: string"), "search(query: string)");
  EXPECT_EQ(format_callable_signature("run", ""), "run");
  EXPECT_EQ(format_callable_signature("run", "   "), "run");
  EXPECT_EQ(format_callable_signature("run", "\xc2\xa0\n"), "run");  // NBSP counts as white space
  EXPECT_EQ(format_callable_signature("run", " a "), "run( a )");
}

TEST(FormatComponentSignature, Cases) {
  // The third case shows that an action without targets still yields "action_a: ", and empty
  // target params leave the bare name t. Only children keep list order, Col before Cell.
  const Case cases[] = {
      {"props, actions, children all",
       R"({"name": "Card", "props": {"title": {"type": "string"}},
           "action": {"click": [{"name": "open", "params": {"id": {"type": "string"}}}, {"name": "close"}]},
           "children": {"kind": "all"}})",
       "Card(title: string, action_click: open(id: string) | close, children: all)"},
      {"bare", R"({"name": "Card", "props": null})", "Card()"},
      {"actions sorted, empty params, no targets, only children",
       R"({"name": "Row", "props": {}, "action": {"b": [{"name": "t", "params": {}}], "a": []},
           "children": {"kind": "only", "components": ["Col", "Cell"]}})",
       "Row(action_a: , action_b: t, children: Col | Cell)"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_component_signature(component_from(c.in), nullptr), c.out) << c.name;
}

}  // namespace
}  // namespace orvalin::block_prompt
