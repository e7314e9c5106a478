/*
 * Checks json_util::deep_merge_json against a table of base and overlay pairs, comparing the
 * dumped text, so key order is part of every expectation.
 */
#include "core-types/deep_merge.h"

#include <gtest/gtest.h>

namespace orvalin {
namespace {

TEST(DeepMergeTest, Cases) {
  struct Case {
    const char* name;
    const char* base;
    const char* overlay;
    const char* expected;
  };
  // Object members merge recursively, and a key kept from the base stays in its place while new
  // overlay keys are appended: {"a":1,"b":2} with {"c":3,"a":9} gives a, b, c. A non-object on
  // either side, null included, makes the overlay the whole result, and keys compare
  // case-sensitively.
  const Case cases[] = {
      {"keeps_place_appends_new", R"({"a":1,"b":2})", R"({"c":3,"a":9})", R"({"a":9,"b":2,"c":3})"},
      {"nested", R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3,"z":4}})", R"({"a":{"x":1,"y":3,"z":4}})"},
      {"deep_nested", R"({"o":{"p":{"q":1,"r":2},"s":0}})", R"({"o":{"p":{"r":5}}})",
       R"({"o":{"p":{"q":1,"r":5},"s":0}})"},
      {"null_overlay_member", R"({"a":1})", R"({"a":null})", R"({"a":null})"},
      {"array_replaced", R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {"object_by_text", R"({"a":{"k":1}})", R"({"a":"text"})", R"({"a":"text"})"},
      {"text_by_object", R"({"a":"text"})", R"({"a":{"k":1}})", R"({"a":{"k":1}})"},
      {"empty_overlay", R"({"b":1,"a":2})", "{}", R"({"b":1,"a":2})"},
      {"empty_base", "{}", R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {"null_overlay", R"({"a":1})", "null", "null"},
      {"number_overlay", R"({"a":1})", "5", "5"},
      {"string_overlay", R"({"a":1})", R"("s")", R"("s")"},
      {"array_overlay", R"({"a":1})", "[1]", "[1]"},
      {"null_base", "null", R"({"a":1})", R"({"a":1})"},
      {"array_base", "[1,2]", R"({"a":1})", R"({"a":1})"},
      {"key_case_counts", R"({"a":1})", R"({"A":2})", R"({"a":1,"A":2})"},
  };
  // The case name is streamed so that a failing row can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(json_util::deep_merge_json(Json::parse(c.base), Json::parse(c.overlay)).dump(), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace orvalin
