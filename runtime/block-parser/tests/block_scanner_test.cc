/*
 * Checks the block scanner. scan_blocks splits model text into header-delimited blocks in
 * Streaming or Final mode, and parse_header and is_known_closing_header read header text.
 * resume_scan and finish_scan are checked to build, step by step, the block list a scan from the
 * start builds. Blocks are rendered to one string so each expectation compares as text. In
 * Streaming mode some open tails, such as a lone "[", a cut header or a cut UTF-8 character, are
 * held back, while Final mode gives them as text.
 */
#include "block-parser/block_scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvalin {
namespace {

// One line per block: kind(name#c_id) {content} <raw>.
std::string render(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& b : blocks) {
    // Blocks are joined by " || ", so an empty list renders as "", which the blank and empty cases
    // expect.
    if (!out.empty()) out += " || ";
    out += block_kind_name(b.kind);
    // The parenthesised part appears only when a name or c_id is set; a name alone prints as
    // (name), an id alone as (#id).
    if (b.name || b.c_id) out += "(" + b.name.value_or("") + (b.c_id ? "#" + *b.c_id : "") + ")";
    out += " {" + b.content + "} <" + b.raw + ">";
  }
  return out;
}

// One text scanned in one mode, with its expected rendering.
struct Case {
  const char* name;
  std::string text;
  ScanMode mode;
  const char* expected;
};

// Short aliases keep each case row on one line.
constexpr ScanMode S = ScanMode::Streaming;
constexpr ScanMode F = ScanMode::Final;

// The cases cover header kinds and their closers. They also cover invalid names that drop the
// whole block, component ids, bodies ending at another marker or header, and stray markers. A
// further rule shows in several cases: once any block's raw text starts with "[", plain text
// outside it drops out, but text that itself starts with "[" survives.
TEST(BlockScannerTest, Cases) {
  const Case cases[] = {
      {"tool_call_filters_free_text", "Hello [tool_call: search]\nquery: cats\n[/tool_call] bye", F,
       "tool_call(search) {query: cats} <[tool_call: search]\nquery: cats\n[/tool_call]>"},
      {"plain_text", "  Just text \n", F, "response_text {Just text} <Just text>"},
      {"blank_text", " \n\t ", F, ""},
      {"empty_text", "", S, ""},
      {"keys_are_case_sensitive", "[TOOL_CALL: x] and [Tool_call: y]", F,
       "response_text {[TOOL_CALL: x] and [Tool_call: y]} <[TOOL_CALL: x] and [Tool_call: y]>"},
      {"word_headers_any_case", "[Error]\nboom\n[/error][RESULT]ok", F,
       "error {boom} <[Error]\nboom\n[/error]> || result {ok} <[RESULT]ok>"},
      {"word_header_with_value_is_text", "[response_text: x] y", F,
       "response_text {[response_text: x] y} <[response_text: x] y>"},
      {"trimmed_header", "[ tool_call : search ]\nq: 1\n[/tool_call]", F,
       "tool_call(search) {q: 1} <[ tool_call : search ]\nq: 1\n[/tool_call]>"},
      {"header_over_lines", "[tool_call:\n  search\n]\nq: 1", F, "tool_call(search) {q: 1} <[tool_call:\n  search\n]\nq: 1>"},
      {"invalid_name_dropped_with_body", "a [tool_call: my tool]\nq: 1\n[/tool_call] b", F,
       "response_text {a  b} <a  b>"},
      {"empty_name_dropped", "[schema: ]x[/schema]y", F, "response_text {y} <y>"},
      {"helper_closes_with_helper", "[helper_call: planner]\ngoal: x\n[/helper_call]\nmore\n[/helper] after", F,
       "helper_call(planner) {goal: x\n[/helper_call]\nmore} <[helper_call: planner]\ngoal: x\n[/helper_call]\nmore\n[/helper]>"},
      {"custom_name_unchecked", "[custom: my intent]\na: 1\n[/custom]", F,
       "custom(my intent) {a: 1} <[custom: my intent]\na: 1\n[/custom]>"},
      {"component_with_id", "[component: Card, c_id: \"a b\"]\ntitle: x\n[/component]", F,
       "component(Card#a b) {title: x} <[component: Card, c_id: \"a b\"]\ntitle: x\n[/component]>"},
      {"component_unquoted_id_dropped", "[component: Card, c_id: a]\nx\n[/component] tail", F,
       "response_text {tail} <tail>"},
      {"component_empty_id_dropped", "[component: Card,c_id:\"\"]x[/component]", F, ""},
      {"component_without_id_dropped", "[component: Card]x[/component]", F, ""},
      {"body_ends_at_other_marker", "[tool_call: t]\na: 1\n[/component]\nb: 2\n[/tool_call]", F,
       "tool_call(t) {a: 1} <[tool_call: t]\na: 1>"},
      {"body_ends_at_next_header", "[tool_call: a]\nq: 1\n[tool_call: b]\nq: 2\n[/tool_call]", F,
       "tool_call(a) {q: 1} <[tool_call: a]\nq: 1> || tool_call(b) {q: 2} <[tool_call: b]\nq: 2\n[/tool_call]>"},
      {"response_text_literal", "Sure. [response_text]Hi[/response_text]", F,
       "response_text {Hi} <[response_text]Hi[/response_text]>"},
      {"response_text_literal_open", "[response_text] Hi there", S,
       "response_text {Hi there} <[response_text] Hi there>"},
      {"stray_marker_dropped", "a [/tool_call] b", F, "response_text {a  b} <a  b>"},
      {"helper_call_marker_is_text", "x [/helper_call] y", F,
       "response_text {x [/helper_call] y} <x [/helper_call] y>"},
      {"brackets_in_text", "Use arr[0] here", F, "response_text {Use arr[0] here} <Use arr[0] here>"},
      {"bracketed_text_survives_filter", "[note] text [tool_call: a]\nq: 1\n[/tool_call]", F,
       "response_text {[note] text} <[note] text> || tool_call(a) {q: 1} <[tool_call: a]\nq: 1\n[/tool_call]>"},
      {"schema_and_render", "[schema: Out]\n{a: 1}\n[/schema]\n[render_component]\nroot: x\n[/render_component]", F,
       "schema(Out) {{a: 1}} <[schema: Out]\n{a: 1}\n[/schema]> || render_component {root: x} "
       "<[render_component]\nroot: x\n[/render_component]>"},
      // Streaming prefixes: held-back tails.
      {"partial_header_held", "[tool_call: sea", S, ""},
      {"partial_header_final_is_text", "[tool_call: sea", F, "response_text {[tool_call: sea} <[tool_call: sea>"},
      {"unclosed_header_and_rest_final", "Hi [tool_call: search\nquery: x", F,
       "response_text {Hi [tool_call: search\nquery: x} <Hi [tool_call: search\nquery: x>"},
      {"unknown_prefix_is_text", "[tool_c", S, "response_text {[tool_c} <[tool_c>"},
      {"known_prefix_held", "ok [tool_call:", S, "response_text {ok} <ok>"},
      {"lone_bracket_held", "Hello [", S, "response_text {Hello} <Hello>"},
      {"lone_bracket_final_is_text", "Hello [", F, "response_text {Hello [} <Hello [>"},
      {"response_open_prefix_held", "Hi [respo", S, "response_text {Hi} <Hi>"},
      {"close_prefix_ends_body", "[tool_call: s]\nq: a\n[/resp", S, "tool_call(s) {q: a} <[tool_call: s]\nq: a>"},
      // A finished answer: the body still ends at the tail, which is free text
      // (kept by the filter, since it starts with "[").
      {"close_prefix_final_in_body", "[tool_call: s]\nq: a\n[/resp", F,
       "tool_call(s) {q: a} <[tool_call: s]\nq: a> || response_text {[/resp} <[/resp>"},
      {"open_header_in_body_held", "[tool_call: s]\nq: a\n[tool_call: t", S, "tool_call(s) {q: a} <[tool_call: s]\nq: a>"},
      {"open_header_in_body_final", "[tool_call: s]\nq: a\n[tool_call: t\nq: b", F,
       "tool_call(s) {q: a} <[tool_call: s]\nq: a> || response_text {[tool_call: t\nq: b} <[tool_call: t\nq: b>"},
      {"lone_bracket_in_body_final", "[result]\nok [", F, "result {ok} <[result]\nok> || response_text {[} <[>"},
      {"open_header_after_dropped_final", "a [tool_call: x y]\nq\n[tool_call: t", F,
       "response_text {a [tool_call: t} <a [tool_call: t>"},
      {"cut_character_held", "Hi \xC3", S, "response_text {Hi} <Hi>"},
      {"cut_character_final_kept", "Hi \xC3", F, "response_text {Hi \xC3} <Hi \xC3>"},
      {"glitch_close_prefix_in_text", "a [/x] b", F, "response_text {a [/x] b} <a [/x] b>"},
      // Bytes on both sides of a dropped marker or header are trimmed as the
      // pieces they were, never as one character.
      {"split_nbsp_around_stray_marker", "a\xC2[/tool_call]\xA0", F,
       "response_text {a\xC2\xA0} <a\xC2\xA0>"},
      {"split_nbsp_leading", "\xC2[/tool]\xA0" "a", F, "response_text {\xC2\xA0" "a} <\xC2\xA0" "a>"},
      {"split_nbsp_around_dropped_header", "a\xC2[tool_call: x y]q[/tool_call]\xA0", F,
       "response_text {a\xC2\xA0} <a\xC2\xA0>"},
      {"whitespace_pieces_trimmed", " \xC2\xA0 [/tool] \n[/tool]  a b  [/tool]\t[/custom] ", F,
       "response_text {a b} <a b>"},
      {"whole_nbsp_in_a_piece_trimmed", "a [/tool]\xC2\xA0", F, "response_text {a} <a>"},
  };
  // Each case scans its text once in its mode and compares the rendering; the name tags a failure.
  for (const Case& c : cases) {
    EXPECT_EQ(render(scan_blocks(c.text, c.mode)), c.expected) << c.name;
  }
}

// parse_header reads the text between brackets. It trims spaces around kind and name, gives
// helper_call the "[/helper]" closer and trims a quoted c_id. Word kinds match in any case, while
// tool_call must be lower case.
TEST(BlockScannerTest, ParseHeader) {
  const auto tool = parse_header(" tool_call : search ");
  ASSERT_TRUE(tool);
  EXPECT_EQ(*tool, (ParsedHeader{BlockKind::ToolCall, "search", std::nullopt, "[/tool_call]"}));
  const auto helper = parse_header("helper_call: planner");
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->closing_marker, "[/helper]");
  const auto comp = parse_header("component: Card, c_id: \" a b \"");
  ASSERT_TRUE(comp);
  EXPECT_EQ(comp->c_id, "a b");
  EXPECT_EQ(parse_header("Render_Component")->kind, BlockKind::RenderComponent);
  // Rejected headers: names with a space or '<', empty names, a kind that needs a name given
  // alone, c_ids that are unquoted, unclosed or followed by text, a wrong id key, closers, and
  // unknown words.
  const char* invalid[] = {"tool_call: a b", "tool_call: a<b", "tool_call:", "schema", "TOOL_CALL: x",
                           "component: , c_id: \"x\"", "component: C, id: \"x\"", "component: C, c_id: \"x",
                           "component: C, c_id: \"x\" y", "component: C, c_id: \"x<\"", "/tool_call", "note"};
  for (const char* h : invalid) EXPECT_FALSE(parse_header(h)) << h;
  // A NUL byte is neither whitespace nor a bracket: it may stand in a name.
  EXPECT_EQ(parse_header(std::string_view("tool_call: a\0b", 14))->name, std::string("a\0b", 3));
  // Closing headers allow spaces around them but only lower-case known kinds, and "/helper_call"
  // is not a known closer.
  EXPECT_TRUE(is_known_closing_header(" /tool "));
  EXPECT_TRUE(is_known_closing_header("/response_text"));
  EXPECT_FALSE(is_known_closing_header("/helper_call"));
  EXPECT_FALSE(is_known_closing_header("/Tool"));
}

// Texts written a few bytes at a time and scanned from where the previous
// scan left its cursor read, at every length, as a scan from the start; and
// the cursor moves past what can no longer change.
TEST(BlockScannerTest, ResumedScansReadAsScansFromTheStart) {
  struct Case {
    std::string text;
    std::size_t settled_at_least;  // the cursor's position at the end
  };
  const std::vector<Case> cases = {
      {"Intro [tool_call: a]\nq: 1\n[/tool_call] then [tool_call: b]\nq: 2", 34},
      {"[tool_call: a]\nq: 1\n[tool_call: b]\nq: 2\n[tool_call: c]\nq: 3", 36},
      {"Sure. [/tool_call]\n[/tool]\n[/tool_call] x", 40},
      {"[result][error][tool_call: a][tool_call: b]", 29},
      {"[result]x[/result][\nsome text\n[[[ more\n", 39},
      {"Intro. [tool_call: search word word", 7},
      {"[tool_call: bad name]\nq: 1\n[/tool_call] after [note] x [/tool]", 62},
      {"a\xC2[/tool_call]\xA0 b\xE3\x80\x80[/tool] \xE3\x80\x80", 30},
      {"[response_text]Hi[/response_text] [/resp", 34},
      {"[custom: note]\ntitle: [x\n", 0},
      {"[error ", 0},
  };
  for (const Case& c : cases) {
    // Each text is fed in steps of 1, 3 and 7 bytes. Step 1 calls resume_scan without room, and
    // the other steps hand the previous scan's blocks back in.
    for (std::size_t step : {1u, 3u, 7u}) {
      ScanCursor cursor;
      std::vector<Block> settled;
      // Becomes true once any settled block starts with "[", and is passed to each resume_scan and
      // finish_scan call.
      bool bracketed = false;
      // Past the first step, each scan gets the last one's blocks as room.
      std::vector<Block> room;
      // end grows by step and is clamped to the text's size, so the last pass always scans the
      // whole text.
      for (std::size_t end = std::min(step, c.text.size());; end = std::min(end + step, c.text.size())) {
        const std::string_view prefix = std::string_view(c.text).substr(0, end);
        // rfind gives the last ']' in the prefix, or npos when there is none.
        ResumedScan r = step == 1 ? resume_scan(prefix, cursor, prefix.rfind(']'), bracketed)
                                  : resume_scan(prefix, cursor, prefix.rfind(']'), bracketed, std::move(room));
        // Settled blocks plus the new ones get the same filter scan_blocks applies: when any block
        // starts with "[", the others drop, and the result must equal a full Streaming scan.
        std::vector<Block> all = settled;
        all.insert(all.end(), r.blocks.begin(), r.blocks.end());
        bool any = false;
        for (const Block& b : all) any = any || b.raw.starts_with('[');
        if (any) std::erase_if(all, [](const Block& b) { return !b.raw.starts_with('['); });
        ASSERT_EQ(all, scan_blocks(prefix, ScanMode::Streaming)) << c.text << " at " << end;
        // The first r.settled blocks of this scan are fixed, so they join the settled list and may
        // set bracketed.
        for (std::size_t i = 0; i < r.settled; ++i) {
          bracketed = bracketed || r.blocks[i].raw.starts_with('[');
          settled.push_back(r.blocks[i]);
        }
        // The blocks of this scan become the room for the next call.
        room = std::move(r.blocks);
        if (end == c.text.size()) break;
      }
      // After the whole text the cursor must reach at least the listed offset. The two cases at 0
      // end inside an open body or header.
      EXPECT_GE(cursor.pos, c.settled_at_least) << c.text;
      std::vector<Block> all = settled;
      // finish_scan reads the rest from the cursor, and settled plus finished blocks, filtered the
      // same way, must equal a Final scan from the start.
      for (Block& b : finish_scan(c.text, cursor, bracketed)) all.push_back(std::move(b));
      bool any = false;
      for (const Block& b : all) any = any || b.raw.starts_with('[');
      if (any) std::erase_if(all, [](const Block& b) { return !b.raw.starts_with('['); });
      EXPECT_EQ(all, scan_blocks(c.text, ScanMode::Final)) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvalin
