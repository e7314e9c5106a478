/*
 * Table tests for two text readers. run_input_from_text turns text that is one whole JSON value,
 * with whitespace around it allowed, into that value; anything else, including empty, truncated or
 * trailing text, becomes the raw text as a JSON string. initial_stack_from_text accepts only a
 * whole JSON array of strings and gives nothing for any other text.
 */
#include "bridge/run_arguments.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace orvalin {
namespace {

struct InputCase {
  const char* text;
  // The expected value is written in compact form, so "  42 " is expected as the bare 42.
  const char* input;  // compact JSON
};

class RunInputTest : public ::testing::TestWithParam<InputCase> {};

TEST_P(RunInputTest, ReadsJsonOrKeepsTheRawText) {
  // Comparing compact text shows the value's kind: the raw-text fallback appears quoted and a
  // parsed number appears as bare digits.
  EXPECT_EQ(write_compact(run_input_from_text(GetParam().text)), GetParam().input);
}

// "1 2" and the truncated object each fail as a single JSON value, so they come back as strings. A
// quoted "quoted" parses to the same string, and non-ASCII text passes through unchanged.
INSTANTIATE_TEST_SUITE_P(Texts, RunInputTest,
                         ::testing::Values(InputCase{"hello world", R"("hello world")"},
                                           InputCase{R"({"a":[1,2]})", R"({"a":[1,2]})"},
                                           InputCase{"  42 ", "42"},
                                           InputCase{"1 2", R"("1 2")"},
                                           InputCase{R"("quoted")", R"("quoted")"},
                                           InputCase{"", R"("")"},
                                           InputCase{"null", "null"},
                                           InputCase{"{\"a\":", R"("{\"a\":")"},
                                           InputCase{"héllo", R"("héllo")"}));

struct StackCase {
  const char* text;
  // nullopt means the text was rejected, while an empty vector is an accepted empty array such as
  // " [] ".
  std::optional<std::vector<std::string>> stack;
};

class InitialStackTest : public ::testing::TestWithParam<StackCase> {};

TEST_P(InitialStackTest, ReadsAnArrayOfStringsOrNothing) {
  EXPECT_EQ(initial_stack_from_text(GetParam().text), GetParam().stack);
}

// An array with a non-string element, a bare word, an object, a lone string, empty text and an
// array followed by extra text are all rejected.
INSTANTIATE_TEST_SUITE_P(
    Texts, InitialStackTest,
    ::testing::Values(StackCase{R"(["main","writer"])", std::vector<std::string>{"main", "writer"}},
                      StackCase{" [] ", std::vector<std::string>{}},
                      StackCase{R"(["main",1])", std::nullopt}, StackCase{"main", std::nullopt},
                      StackCase{R"({"a":"b"})", std::nullopt}, StackCase{R"("main")", std::nullopt},
                      StackCase{"", std::nullopt}, StackCase{R"(["a"] x)", std::nullopt}));

}  // namespace
}  // namespace orvalin
