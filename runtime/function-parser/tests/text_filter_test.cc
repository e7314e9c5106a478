/*
 * Table-driven checks of the three text filter functions: `strip_protocol_fragments` removes
 * protocol tags from finished text, while `is_marker_fragment` and `marker_tail_length` judge text
 * that may still grow into a marker. Each table row names its case so that a failing expectation
 * says which row broke.
 */
#include "function-parser/text_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalin {
namespace {

// A known tag prefix is cut even inside a longer word ("[toolbox]" keeps "box]"). A tag with no
// closing bracket is dropped up to and including the next line feed or carriage return, or up to
// the next "[".
TEST(TextFilterTest, StripProtocolFragments) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"tag_in_sentence", "Hello [tool_call: search] there", "Hello  there"},
      {"response_text_tags", "[response_text]Hi[/response_text]", "Hi"},
      {"prefix_only", "[toolbox]", "box]"},
      {"skip_to_line_feed", "[tool_call: a\nb", "b"},
      {"skip_stops_before_bracket", "see [tool_call: a [b]", "see [b]"},
      {"custom_tag", "[custom]", ""},
      {"prefix_at_end", "abc [tool", "abc "},
      {"closing_response", "[/response]", ""},
      {"no_opening_response", "[response]", "[response]"},
      {"case_matters", "[Tool_call: x]", "[Tool_call: x]"},
      {"longest_prefix_first", "[/render_component]x[render_component] y", "x y"},
      {"carriage_return_stops", "[error:\rok", "ok"},
      {"no_brackets", "plain text é", "plain text é"},
      {"lone_brackets", "[[ ]]", "[[ ]]"},
      {"multi_byte_kept", "é[tool_call: x]ü", "éü"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_protocol_fragments(c.text), c.expected) << c.name;
}

TEST(TextFilterTest, IsMarkerFragment) {
  // Held texts begin, after optional spaces, with a "[" that is or starts a marker; a complete
  // tool call or an unknown tag such as "[note]" is free text.
  const char* held[] = {"[", "[tool_c", "  [res  ", "[/helper] thanks", "[response_text]", "[schema:", "[/error]x"};
  for (const char* t : held) EXPECT_TRUE(is_marker_fragment(t)) << t;
  const char* free_text[] = {"Hello", "   ", "", "_c", "[note]", "[tool_call: x]", "x ["};
  for (const char* t : free_text) EXPECT_FALSE(is_marker_fragment(t)) << t;
}

TEST(TextFilterTest, MarkerTailLength) {
  struct Case {
    const char* text;
    std::size_t expected;
  } cases[] = {
      {"See [tool_c", 7},   {"x [", 1},          {"[/too", 5},    {"a [tool_call:", 11},
      {"[tool_call: a", 0}, {"[note", 0},        {"[tool_call:]", 0}, {"[[", 1},
      {"no bracket", 0},    {"[/render_component", 18}, {"[ tool", 0},  {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(marker_tail_length(c.text), c.expected) << c.text;
  // Only the end of a long text is searched: the longest marker's beginning
  // is still held back whole, an older "[" is not.
  const std::string lead(200, 'a');
  EXPECT_EQ(marker_tail_length(lead + "[/render_component"), 18u);
  // The space after the marker name ends any possible marker, so nothing is held back even though
  // the tail is long.
  EXPECT_EQ(marker_tail_length(lead + "[/render_component " + lead), 0u);
  EXPECT_EQ(marker_tail_length("[tool_c" + lead), 0u);
}

}  // namespace
}  // namespace orvalin
