// Untrusted model text: every entry point must finish on hostile input
// without crashing, recursing without bound or using memory beyond a small
// multiple of the input. These tests check results where they are known and
// otherwise only that the calls return.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "block-parser/block_fields.h"
#include "block-parser/block_scanner.h"
#include "block-parser/text_deltas.h"
#include "block-parser/text_filter.h"
#include "block-parser/ts_object.h"

namespace orvalin {
namespace {

// Runs every entry point over `text`, and the body entry points over every
// block body found.
void run_all(const std::string& text) {
  for (ScanMode mode : {ScanMode::Streaming, ScanMode::Final}) {
    for (const Block& b : scan_blocks(text, mode)) {
      (void)parse_partial_block_fields(b.content);
      (void)strip_protocol_fragments(b.content);
    }
  }
  (void)parse_block_fields(text);
  (void)parse_partial_block_fields(text);
  (void)parse_ts_object(text);
  (void)parse_assignment_object(text);
  (void)strip_protocol_fragments(text);
  (void)is_marker_fragment(text);
  PartialIntentState state;
  (void)state.response_text_delta("a", "response_text", 0, text);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(AdversarialTest, DeepBrackets) {
  const std::string brackets(100000, '[');
  const std::string braces(100000, '{');
  run_all(brackets);
  run_all(braces);
  run_all("[tool_call: t]\nargs: " + brackets + "\n[/tool_call]");
  run_all("[tool_call: t]\n" + braces);
  EXPECT_FALSE(parse_ts_object(brackets));
  EXPECT_FALSE(parse_block_fields("a: " + brackets));
  EXPECT_FALSE(parse_block_fields(repeat("{a: ", 100000)));
}

TEST(AdversarialTest, MegabyteOfOpenBrackets) {
  const std::string text(1 << 20, '[');
  const auto streaming = scan_blocks(text, ScanMode::Streaming);
  ASSERT_EQ(streaming.size(), 1u);
  EXPECT_EQ(streaming[0].content.size(), text.size() - 1);  // the last "[" is held back
  const auto final_scan = scan_blocks(text, ScanMode::Final);
  ASSERT_EQ(final_scan.size(), 1u);
  EXPECT_EQ(final_scan[0].content, text);
  EXPECT_EQ(strip_protocol_fragments(text), text);
  run_all(text);
}

TEST(AdversarialTest, ManyHeadersWithoutClose) {
  run_all(repeat("[tool_call: ", 50000));
  run_all(repeat("[tool_call: x y ", 50000) + "]");
  run_all(repeat("[custom: ", 50000) + "]");
  run_all(repeat("[component: C, c_id: \"", 50000) + "]");
  run_all("[tool_call: t]\n" + repeat("[tool_call: a b ", 50000) + "]");
  run_all(repeat("[error   ", 50000) + "]");
  run_all(repeat("[response_tex", 50000));
}

TEST(AdversarialTest, UnbalancedBrackets) {
  run_all(repeat("[[]]]][[{}}}{{(()", 20000));
  run_all(repeat("]", 100000));
  run_all("[tool_call: t]\n" + repeat("a: [1, {b: (\n", 20000));
}

TEST(AdversarialTest, DeepIndentation) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += std::string(static_cast<std::size_t>(i % 300), ' ') + "k:\n";
  run_all(deep);
  std::string items;
  for (int i = 0; i < 2000; ++i) items += std::string(static_cast<std::size_t>(i), ' ') + "- \n";
  run_all(items);
}

TEST(AdversarialTest, PrefixesThatFailAtTheirEnds) {
  // Every prefix of whole lines stops inside an entry: the search for the
  // longest readable prefix must still end.
  EXPECT_FALSE(parse_partial_block_fields("{a\n" + repeat(":\n1 b\n", 60000)));
  // Here only the first line reads ("x: [" gives an empty list), however
  // many lines follow it.
  for (std::size_t n : {300u, 1000u, 4000u, 60000u}) {
    const std::optional<ASTMap> fields = parse_partial_block_fields("x: [\n" + repeat("1,\n", n) + "- bad");
    ASSERT_TRUE(fields.has_value()) << n;
    EXPECT_EQ(ast_to_json_object(*fields).dump(), R"({"x":[]})") << n;
  }
  // Every prefix below a key fails at its end inside the bracketed value;
  // only the first line reads (the key without a value gives null).
  for (std::size_t n : {3u, 30000u}) {
    const std::optional<ASTMap> fields = parse_partial_block_fields("x:\n{a\n" + repeat(":\n1 b\n", n));
    ASSERT_TRUE(fields.has_value()) << n;
    EXPECT_EQ(ast_to_json_object(*fields).dump(), R"({"x":null})") << n;
  }
}

TEST(AdversarialTest, InvalidUtf8) {
  // Multi-byte characters cut at every position, stray continuation bytes,
  // overlong forms and surrogates, inside text, headers, names and strings.
  const std::string euro = "\xE2\x82\xAC";
  const std::string cut[] = {"\xE2", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xFF"};
  for (const std::string& c : cut) {
    run_all("Hi " + c);
    run_all("[tool_call: n" + c + "]\nq: \"" + c + "\"\nw: a" + c + "b\n[/tool_call]");
    run_all("[custom: " + c + "]\n" + c + ": " + c);
    run_all("{" + c + ": 1, k: '" + c + "'}");
    run_all("[response_text]" + euro + c + euro);
  }
  const auto streaming = scan_blocks("Price 5 \xE2\x82", ScanMode::Streaming);
  ASSERT_EQ(streaming.size(), 1u);
  EXPECT_EQ(streaming[0].content, "Price 5");
  // A delta never splits the stored text: a cut character reported whole
  // later comes back as the rest after what was stored.
  PartialIntentState state;
  EXPECT_EQ(state.response_text_delta("a", "r", 0, "Price 5"), "Price 5");
  EXPECT_EQ(state.response_text_delta("a", "r", 0, "Price 5 " + euro), " " + euro);
}

TEST(AdversarialTest, RandomText) {
  const char* pieces[] = {"[", "]", "{", "}", "(", ")", ":", "=", ",", "\"", "'", "\\", "\n", " ", "  ", "\t",
                          "-", "a", "key", "1", "-2.5", "true", "null", "[tool_call: t]", "[/tool_call]",
                          "[response_text]", "[/response_text]", "[helper_call: h]", "[/helper]", "[custom: c]",
                          "[component: C, c_id: \"x\"]", "[error]", "[/resp", "[tool_call:", "\\u12", "\xC3",
                          "\xE2\x82", "\xA9", "é", "[schema: S]", "[/schema]", "- ", "f(", "\r\n"};
  std::mt19937 rng(2024);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    run_all(text);
    // The scan is a function of the text, and stripping never grows it.
    EXPECT_EQ(scan_blocks(text, ScanMode::Final), scan_blocks(text, ScanMode::Final));
    EXPECT_LE(strip_protocol_fragments(text).size(), text.size());
  }
  std::string bytes;
  for (int round = 0; round < 200; ++round) {
    bytes.clear();
    for (int i = 0; i < 2000; ++i) bytes += static_cast<char>(rng() & 0xFF);
    run_all(bytes);
  }
}

}  // namespace
}  // namespace orvalin
