#include "block-parser/text_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalin {
namespace {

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

// Texts typed a byte at a time and stripped again after each byte through
// one GrowingStrip strip as the whole text does; so do texts that are not
// continuations of the one before.
TEST(TextFilterTest, GrowingStripReadsAsTheWholeText) {
  const std::vector<std::string> texts = {
      "Hello [tool_call: search] there [/tool_call] and [toolbox] [[[ [response_text]Hi[/response_text]",
      std::string(300, '[') + "\nthen text [/render_component] x",
      "see [tool_call: a [b] [error:\rok [custom]x[/custom] [/response] [Tool_call: x] end [tool_c",
      "[tool_call: long name that runs on and on\nnext line [/tool_call]tail [/",
  };
  for (const std::string& text : texts) {
    GrowingStrip growing;
    for (std::size_t n = 0; n <= text.size(); ++n) {
      const std::string_view prefix = std::string_view(text).substr(0, n);
      ASSERT_EQ(growing.strip(prefix), strip_protocol_fragments(prefix)) << prefix;
    }
  }
  GrowingStrip growing;
  for (const std::string& text : texts) ASSERT_EQ(growing.strip(text), strip_protocol_fragments(text)) << text;
  // A text that keeps the stripped bytes but not the bytes after them that
  // decided a "[" among them: "[sch[/" is no prefix, "[schema:" is one.
  const std::vector<std::string> rewritten = {
      "[sch[/workflow_call", "[schema: Output]\nhello",   "ab [tool[/workflow_call]xx[x", "ab [tool_call: y]\nz",
      "a [rx[/error]......[q", "a [result]\nb[/error]",
      // The "[" that ended a fragment's skipped rest, then other bytes
      // there (a dropped marker taken out of free text).
      "[/tool_call :earchP[/tool", "[/tool_call :earchP\xa0",
  };
  for (const std::string& text : rewritten) ASSERT_EQ(growing.strip(text), strip_protocol_fragments(text)) << text;
  for (std::size_t i = texts.size(); i > 0; --i) {
    ASSERT_EQ(growing.strip(texts[i - 1]), strip_protocol_fragments(texts[i - 1])) << texts[i - 1];
  }
}

// Stripping starts afresh at a "[": a text stripped whole is the text
// before a "[" stripped, then the rest from the "[" stripped (a streamed
// text's marker tail is taken off its stripped text so).
TEST(TextFilterTest, StrippingSplitsBeforeABracket) {
  const std::vector<std::string> texts = {
      "Hello [tool_call: x [tool_c", "[tool_call x [tool_c", "a [/response_te", "[[[[[", "x [custom\n[/cus",
      "[error] [", "[tool_call:\n[schema:", "t [toolbox [/render_component",
  };
  for (const std::string& text : texts) {
    for (std::size_t at = text.find('['); at != std::string::npos; at = text.find('[', at + 1)) {
      EXPECT_EQ(strip_protocol_fragments(text),
                strip_protocol_fragments(text.substr(0, at)) + strip_protocol_fragments(text.substr(at)))
          << text << " at " << at;
    }
  }
}

TEST(TextFilterTest, IsMarkerFragment) {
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
  EXPECT_EQ(marker_tail_length(lead + "[/render_component " + lead), 0u);
  EXPECT_EQ(marker_tail_length("[tool_c" + lead), 0u);
}

}  // namespace
}  // namespace orvalin
