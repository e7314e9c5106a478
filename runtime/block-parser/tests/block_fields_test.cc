/*
 * Checks the reader that turns a block body into fields. Whole bodies go through
 * parse_block_fields and cut bodies through parse_partial_block_fields. GrowingBodyFields is
 * checked to give, prefix by prefix, the reading a fresh parse_partial_block_fields call gives.
 * Readings are compared as JSON dumps from ast_to_json_object, with "none" for a body that does
 * not read. A brute-force reference tries each line prefix and keeps the longest that parses, and
 * random bodies from a fixed seed hold the partial reader to it. Other tests pin key order under
 * repeated keys and the JSON kinds of numbers.
 */
#include "block-parser/block_fields.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orvalin {
namespace block_fields_test {

// Reads a whole body and returns its compact JSON, or "none" when parse_block_fields gives no
// value, so each case compares as a plain string.
std::string fields(std::string_view body) {
  auto m = parse_block_fields(body);
  return m ? ast_to_json_object(*m).dump() : "none";
}

// Like fields, but through the partial reader, which may read only a leading part of the body.
std::string partial(std::string_view body) {
  auto m = parse_partial_block_fields(body);
  return m ? ast_to_json_object(*m).dump() : "none";
}

// Builds a chain of keys, each indented one space more than the one above, ending in a value line;
// levels 2 gives "k:\n k:\n  v: 1", so nesting depth grows with levels.
std::string nested_keys(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  return s + std::string(static_cast<std::size_t>(levels), ' ') + "v: 1";
}

// One named body with its expected dump, "none" when the body must not read, or "some".
struct Case {
  const char* name;
  std::string body;
  std::string expected;  // "some" when any fields will do
};

// Whole bodies: line pairs, brace literals and comma lists on one line all read as objects, while
// a top-level array or an item line under pairs does not. Numbers keep unsigned, signed or float
// kinds, and unquoted values keep their text. Nesting reads up to 128 levels counting the
// enclosing object: "a: " with 127 "[" reads, and with 128 it does not.
TEST(BlockFieldsTest, Bodies) {
  const Case cases[] = {
      {"empty", "", "{}"},
      {"blank", " \n\t ", "{}"},
      {"empty_literal", "{}", "{}"},
      {"array_is_not_fields", "[1, 2]", "none"},
      {"open_literal", R"({query: "cats", limit: 5)", R"({"query":"cats","limit":5})"},
      {"lines_with_kinds", "query: cats\nlimit: 10\nratio: 0.5\nflag: true\nnothing: null",
       R"({"query":"cats","limit":10,"ratio":0.5,"flag":true,"nothing":null})"},
      {"note_in_parentheses", "note: (see below)", R"x({"note":"(see below)"})x"},
      {"one_line_literal", "query: cats, limit: 5", R"({"query":"cats","limit":5})"},
      {"one_line_sentence", "message: Hello, world!", R"({"message":"Hello, world!"})"},
      {"start_equals_time", "start = 10:30", R"({"start = 10":30})"},
      {"call_value", R"(f: f(x = 1, y = "z"))", R"({"f":{"__kind":"call","name":"f","args":{"x":1,"y":"z"}}})"},
      {"call_value_with_rest_is_text", "f: g(x = 1) then", R"({"f":"g(x = 1) then"})"},
      {"tags_list", "tags:\n  - a\n  - b", R"({"tags":["a","b"]})"},
      {"list_of_objects", "people:\n  - name: Ann\n    age: 3", R"({"people":[{"name":"Ann","age":3}]})"},
      {"nested_literal_lines", "items:\n  [1,\n   2]", R"({"items":[1,2]})"},
      {"literal_with_closing_line", "cfg: {a: 1,\n  b: 2\n}", R"({"cfg":{"a":1,"b":2}})"},
      {"nested_objects", "obj:\n  inner:\n    deep: 1\n  other: 2\ntop: x",
       R"({"obj":{"inner":{"deep":1},"other":2},"top":"x"})"},
      {"indentation_falls_back_to_literal", "a: 1\n   b: 2", R"({"a":1,"b":2})"},
      {"array_item_under_object_fails", "a: 1\n- x", "none"},
      {"item_list_in_braces", "- {a: 1,\n    b: 2\n  }", "none"},
      {"object_item_lines", "list:\n  - {a: 1,\n    b: 2\n    }", R"({"list":[{"a":1,"b":2}]})"},
      {"nested_array_item", "m:\n  - [\n    - 1\n    - 2\n    ]", R"({"m":[[1,2]]})"},
      // Numbers keep their kinds.
      {"number_kinds",
       "u: 5\ni: -5\nf: 1.5\nz: -0\nw: 1.0\nexact: 9007199254740993\nmax: 18446744073709551615\n"
       "over: 18446744073709551616\nmin: -9223372036854775808\nbelow: -10000000000000000000",
       R"({"u":5,"i":-5,"f":1.5,"z":0,"w":1,"exact":9007199254740993,"max":18446744073709551615,)"
       R"("over":18446744073709551615,"min":-9223372036854775808,"below":-1e+19})"},
      {"huge_number_is_null", "n: " + std::string(400, '7'), R"({"n":null})"},
      // Values hold what the model wrote.
      {"non_ascii_word", "name: José", R"({"name":"José"})"},
      {"punctuation_kept", "query: what's up?", R"({"query":"what's up?"})"},
      {"email", "email: a@b.com", R"({"email":"a@b.com"})"},
      {"timestamp_one_line", "when: 2024-01-01T10:00", R"({"when":"2024-01-01T10:00"})"},
      {"timestamp_in_lines", "a: x\nwhen: 2024-01-01T10:00", R"({"a":"x","when":"2024-01-01T10:00"})"},
      {"date", "d: 2024-01-01", R"({"d":"2024-01-01"})"},
      {"number_with_words", "limit: 10 items", R"({"limit":"10 items"})"},
      {"number_with_comma", "n: 1,000", R"({"n":"1,000"})"},
      {"values_must_reach_commas", "a: 1 b: 2", R"({"a":"1 b: 2"})"},
      {"bare_words_over_numbers", "title: Top 10 songs, n: 3", R"({"title":"Top 10 songs","n":3})"},
      {"url", "url: http://x.com/a?b=c", R"({"url":"http://x.com/a?b=c"})"},
      {"literal_with_rest_is_text", "k: [a, b] extra\nq: \"x\" y", R"({"k":"[a, b] extra","q":"\"x\" y"})"},
      {"closing_brace_in_line", "a: 1}", R"({"a":"1}"})"},
      {"json_escapes", R"(text: "a\nb\"c", path: "C:\dir\q")", R"({"text":"a\nb\"c","path":"C:\\dir\\q"})"},
      {"open_string_excludes_brace", R"(a: "x})", R"({"a":"x}"})"},
      {"single_quotes", "a: 'quoted'\nb: '90s music", R"({"a":"quoted","b":"'90s music"})"},
      {"array_items_whole", "list:\n  - Hello, world\n  - cats\n  - when: 2024-01-01T10:00\n  - (x)",
       R"x({"list":["Hello, world","cats",{"when":"2024-01-01T10:00"},"(x)"]})x"},
      // Nesting is bounded.
      {"nesting_128_literal", "a: " + std::string(127, '['), R"({"a":)" + std::string(127, '[') + std::string(127, ']') + "}"},
      {"nesting_129_literal", "a: " + std::string(128, '['), "none"},
      {"nesting_129_in_line_value", "a: x\nb: " + std::string(200, '['), "none"},
      {"nesting_129_objects", "a: x\nb: " + [] {
         // Opens 130 unclosed "{k: " objects in the value of a later line, so depth passes the
         // limit inside one line value.
         std::string s;
         for (int i = 0; i < 130; ++i) s += "{k: ";
         return s;
       }(), "none"},
      {"nesting_indented_ok", nested_keys(100), "some"},
      {"nesting_indented_deep", nested_keys(200), "none"},
  };
  // "some" only asks that a reading exists; every other case is compared with its exact dump, and
  // the case name tags each failure.
  for (const Case& c : cases) {
    if (c.expected == "some") {
      EXPECT_NE(fields(c.body), "none") << c.name;
    } else {
      EXPECT_EQ(fields(c.body), c.expected) << c.name;
    }
  }
}

// The partial reader gives the reading of the longest line prefix that reads. For "a: 1\n- x" the
// whole body fails, but its first line reads as {"a":1}. In "prefix_after_failing_lines", the
// indented "  bad: 3" still joins the readable prefix.
TEST(BlockFieldsTest, PartialBodies) {
  const Case cases[] = {
      {"whole_body_reads", "query: cats\nlimit: 10", R"({"query":"cats","limit":10})"},
      {"longest_readable_prefix", "a: 1\n- x", R"({"a":1})"},
      {"prefix_after_failing_lines", "x: 1\ny: 2\n  bad: 3\n- z", R"({"x":1,"y":2,"bad":3})"},
      {"early_failure_skips_to_first_line", "a: 1\n{b\n:\n2 c\n:\n3 d", R"({"a":1})"},
      {"nothing_reads", "- x\n- y", "none"},
      {"deep_tail", "a: 1\nb: " + std::string(500, '['), R"({"a":1})"},
      {"key_then_open_literal", "x:\n{a\n:\n1 b", R"({"x":null})"},
      {"nested_literal_read_at_a_shorter_end", "x:\n  {a:\n  1\n  b", R"({"x":{"a":1}})"},
  };
  // Each partial reading is compared with its exact dump, or "none" when no prefix reads.
  for (const Case& c : cases) EXPECT_EQ(partial(c.body), c.expected) << c.name;
}

// The longest readable prefix, by the definition: every prefix tried.
std::string partial_by_definition(std::string_view body) {
  // A body that reads whole is its own answer, so prefixes are tried only when the whole body
  // fails.
  if (auto m = parse_block_fields(body)) return ast_to_json_object(*m).dump();
  std::vector<std::string> lines;
  // Splits on '\n' while b <= size, so a body ending in a newline gets an empty last line, and an
  // empty body gives one empty line.
  for (std::size_t b = 0; b <= body.size();) {
    std::size_t e = body.find('\n', b);
    if (e == std::string_view::npos) e = body.size();
    std::string_view l = body.substr(b, e - b);
    // A trailing '\r' is dropped from each line, so CRLF bodies are tried as LF prefixes.
    if (l.ends_with('\r')) l.remove_suffix(1);
    lines.emplace_back(l);
    b = e + 1;
  }
  // Prefixes grow by one line per step, so the last one that parses is the longest; "none" stays
  // when no prefix parses.
  std::string best = "none", prefix;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // Lines are rejoined with '\n' only between them, so each prefix carries no trailing newline.
    if (k) prefix += '\n';
    prefix += lines[k];
    if (auto m = parse_block_fields(prefix)) best = ast_to_json_object(*m).dump();
  }
  return best;
}

// Random bodies from short pieces hold parse_partial_block_fields to the prefix-by-prefix
// reference. The pieces include open and closed literals, bare keys, stray closers, quotes, calls,
// CR and blank lines.
TEST(BlockFieldsTest, PartialMatchesDefinitionOnRandomBodies) {
  const char* pieces[] = {"a: 1", "b:", "  - x", "  - y: 2", "{", "}", "[", "]", "c: \"s", "t\"", ":", "d = e",
                          "  k: v", "    deep: 1", "- item", "f(x=1", ")", "words here", ",", "'q", "n: 1.5",
                          "    ", "\"", "g: {h: 1,", "  i: 2", "x y: z", "-", "e: [1,", "2]", "z: (a)",
                          // Literals left open or closed across lines, keys without values, calls and
                          // quotes that end a line, blank and CR lines.
                          "{a", ":", "1 b", "x = \"a", "b\"", "  \"k\":", "h: 'x'", "'", "f(", "g(a = [", "a = 1,",
                          "}, {", "]]", "[[", "p: q r s", "\r", "", "  ", "\tt: 1", "k: \"v\\", "w: [\"a,", "\"]",
                          "m = f(n = 1)", "{}", "v: -", "u: .5 x"};
  // A fixed seed makes every round, and any failing body, repeat on each run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12000; ++round) {
    std::string body;
    // Each body has 1 to 9 lines.
    const int n = 1 + static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
      if (i) body += '\n';
      body += pieces[rng() % std::size(pieces)];
    }
    // ASSERT stops at the first mismatch and prints the body that caused it.
    ASSERT_EQ(partial(body), partial_by_definition(body)) << body;
  }
  // Longer bodies, with indented lines below keys and literals left open
  // across many lines.
  const char* indented[] = {"x:", "  {a:", "  1", "  b", "  :", "  [", "  2,", "  ]", "  }", "y: [", "  - z",
                            "    k:", "    - 3", "q: \"open", "w\" more", "- m", "v: {", "  u: 1", "}", "t: 5"};
  // Longer bodies of 1 to 24 lines: one line in three comes from pieces and the rest from
  // indented, which keeps literals open across many lines.
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) {
      if (i) body += '\n';
      body += rng() % 3 == 0 ? pieces[rng() % std::size(pieces)] : indented[rng() % std::size(indented)];
    }
    ASSERT_EQ(partial(body), partial_by_definition(body)) << body;
  }
}

// A repeated key keeps the place of its first line but takes its last value, so alpha comes second
// holding 4. With 50 lines over 20 keys, k0 is written at i = 0, 20 and 40, so it stays first and
// holds 40, while k19 last comes at i = 39.
TEST(BlockFieldsTest, KeysKeepTextOrder) {
  EXPECT_EQ(fields("zeta: 1\nalpha: 2\nmid: 3\nalpha: 4"), R"({"zeta":1,"alpha":4,"mid":3})");
  std::string many;
  // Every line ends in '\n', so the body also carries a trailing empty line.
  for (int i = 0; i < 50; ++i) many += "k" + std::to_string(i % 20) + ": " + std::to_string(i) + "\n";
  // Dereferenced without a check, since this body of plain pairs is expected to read.
  const Json j = ast_to_json_object(*parse_block_fields(many));
  ASSERT_EQ(j.size(), 20u);
  EXPECT_EQ(j.begin().key(), "k0");
  EXPECT_EQ(j["k0"], 40);
  EXPECT_EQ(j["k19"], 39);
}

// Non-negative integers come out unsigned, negative ones signed and decimals float, and "-0" reads
// as an unsigned zero.
TEST(BlockFieldsTest, NumberKindsInJson) {
  const Json j = ast_to_json_object(*parse_block_fields("u: 5\ni: -5\nf: 0.5\nz: -0"));
  EXPECT_TRUE(j["u"].is_number_unsigned());
  EXPECT_TRUE(j["i"].is_number_integer() && !j["i"].is_number_unsigned());
  EXPECT_TRUE(j["f"].is_number_float());
  EXPECT_TRUE(j["z"].is_number_unsigned());
}

// Bodies typed a byte at a time and read again after each byte through one
// GrowingBodyFields read as `parse_partial_block_fields` reads them, among
// them bodies whose earlier lines a later line changes.
TEST(BlockFieldsTest, GrowingBodiesReadAsWholeBodies) {
  // Several bodies have later lines that change how earlier ones read, such as an "[1, 2]" line
  // under a key, a stray "}", an indented line or an item line. Others end in a cut closing marker
  // such as "[/tool_call".
  const std::vector<std::string> bodies = {
      "query: cats\nlimit: 10\ntags:\n  - a\n  - b\nnote: the quick brown fox\nlimit: 3",
      "items:\n[1, 2]\nx: 1\ny: 2",
      "a: 1\n}\nb: 2",
      "a: 1\n  b: 2\nc: 3",
      "a: 1\n- x\nb: 2",
      "cfg: {a: 1,\n  b: 2\n}\nz: 3\nw: 4",
      "\ta: 1\n\tb: 2\n    c: 3\n  d: 4",
      "x: [\n1,\n1,\n- bad\ny: 2",
      "a: 1\n[x: 2\nb: 3",
      "a: 1\r\nb: 2\r\nc: f(x = 1)",
      "{a: 1\nb: 2\nc: 3",
      "a:\n  b:\n    c: 1\nd: 2\ne:\n",
      "k: v\nk: w\nk: x",
      "people:\n  - name: Ann\n    age: 3\nnext: [1,\n  2]\nlast: z",
      "bad line\na: 1\nb: 2",
      "a = 1\nb = 2\nstart = 10:30",
      "a: 2\nb: 3\n[/tool_call",
      "query: cats, limit: 5\nx: [1,\n2\nbad",
      "a: 1\n\nbad\n\nc: 2\n[/x",
      "a: 1\nb: [1, 2\nc\nd: 4",
      "{a: 1,\nb: 2\n[/t",
      "a: f(x = 1\ny: 2\n- z\nw",
      "x:\n  - 1\n  - 2\n[/tool_call]",
      "a: 1\r\nb\nc: 2\r\n[/t",
      "t: \"open string\nu: 1\nv",
      // Groups: top-level lines with lines under them, read group by group.
      "a: 1\nb:\n  - x\n  - y\nc: 3\nd:\n  e: 1\n  f: 2\ng: 4\nb: again",
      "a: 1\nb: 2\n  c: 3\nd: 4\ne: 5",
      "a: x\nb:\n  - 1\n    - 2\nc: 1\nd: 2",
      "a:\n  b: 1\n  c:\n    - p\n    - q\nd: 2\n  e\nf: 3",
      "k0: v\nk1: v\nk2: v\nk1: w\nk3:\n\n  - z\nk4: \"s\nk5: 1",
      "  a: 1\n  b: 2\nc: 3",
      // Last lines that are no pair: the body reads as a literal without
      // braces, or as its complete lines.
      "query: find the records\nlimit: 13\ntags:\n  - alpha\n  - beta\nnote_0: the fox\nnote_1: the dog\nnote_2",
      "note: the quick brown fox\nnote: the quick brown fox\nnote: the lazy dog",
      "a: 1\nb:\n[1, 2]\nc: 3\nd",
      "a: 1\nb:\n{x: 1}\nc: 3\n- d\ne: 4",
      "a: 1\nb: 2\n}\nc: 3\n]\nd",
      "a: [1,\n  2]\nb: x y\nc d e\nf: g",
  };
  for (const std::string& body : bodies) {
    // One reader takes every prefix in turn, so any state it keeps between reads is exercised at
    // every byte.
    GrowingBodyFields growing;
    for (std::size_t n = 1; n <= body.size(); ++n) {
      const std::string_view prefix = std::string_view(body).substr(0, n);
      const std::optional<ASTMap> expected = parse_partial_block_fields(prefix);
      const std::optional<ASTMap> got = growing.read(prefix);
      // Presence is compared first, so a missing reading fails with its prefix before the dumps
      // are compared.
      ASSERT_EQ(got.has_value(), expected.has_value()) << prefix;
      if (got) {
        ASSERT_EQ(ast_to_json_object(*got).dump(), ast_to_json_object(*expected).dump()) << prefix;
      }
    }
  }
}

// A GrowingBodyFields copied, assigned or moved mid-body reads on as a
// fresh reading of each longer prefix would: the readings it keeps (the
// object literal without braces, the "{" body) go with it, and the copies
// do not share them.
TEST(BlockFieldsTest, CopiedGrowingBodiesReadOnTheirOwn) {
  const std::vector<std::string> bodies = {
      "{a: 1\nb: [2,\n3\nc: 3",
      "a: 1\nb: 2\n}\nc: 3\n]\nd",
      "query: cats, limit: 5\nx: [1,\n2\nbad",
      "a: 1\nb:\n{x: 1}\nc: 3\n- d\ne: 4",
  };
  for (const std::string& body : bodies) {
    // At each cut point, a reader takes every prefix up to the cut. It is then copied, assigned
    // over a reader that holds another body's open "{" state, and moved from.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
      GrowingBodyFields growing;
      for (std::size_t n = 1; n <= cut; ++n) (void)growing.read(std::string_view(body).substr(0, n));
      GrowingBodyFields copied = growing;
      GrowingBodyFields assigned;
      (void)assigned.read("{z: [1,\n2");
      // The assigned reader first read a different open body, so the checks below show that none
      // of its earlier state outlives the assignment.
      assigned = growing;
      GrowingBodyFields moved = std::move(growing);
      for (std::size_t n = cut + 1; n <= body.size(); ++n) {
        const std::string_view prefix = std::string_view(body).substr(0, n);
        const std::optional<ASTMap> expected = parse_partial_block_fields(prefix);
        // The three readers are read in turn at each prefix, so any state they shared would show
        // up as a mismatch in one of them.
        ASSERT_EQ(copied.read(prefix), expected) << prefix << " (copied at " << cut << ")";
        ASSERT_EQ(assigned.read(prefix), expected) << prefix << " (assigned at " << cut << ")";
        ASSERT_EQ(moved.read(prefix), expected) << prefix << " (moved at " << cut << ")";
      }
    }
  }
}

// Last lines `key: "...` whose string literal is still open, typed a byte
// at a time: the literal decoded as it grows reads as the grammar reads
// the whole line, whatever escape, surrogate pair or character a piece
// ends inside of.
TEST(BlockFieldsTest, GrowingOpenStringsReadAsWholeBodies) {
  const std::string long_text = "the quick brown fox jumps over the lazy dog";
  const std::vector<std::string> bodies = {
      "content: \"" + long_text + "\\n" + long_text + "\\n" + long_text,
      "content: \"a\\uD83D\\uDE00b\\uD83Dxyz\\uDE00q\\u12g\\u00e9\\q\\/\\b\\f\\r\\t" + long_text + "\\\\",
      "content: \"" + long_text + "\\\\\" and after the quote " + long_text,
      "content: \"" + long_text + " \\\"quoted\\\" " + long_text + "\\",
      "content: \"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC " + long_text + " \xF0\x9F\x98\x80" + long_text,
      "content:\t\"" + long_text + "\",\tnext: \"" + long_text,
      "query: cats\nlimit: 10\ncontent: \"" + long_text + "\\n" + long_text,
      "  a: 1\n  content:  \"" + long_text + "\\u00e9" + long_text,
      "a: 1\ncontent: \"" + long_text + "\nb: \"" + long_text,
      "a:\n  - x\ncontent: \"" + long_text + "\\uD83D",
      "_k9: \"" + long_text + "\r\nb: 2",
      "k = \"" + long_text,
      "9k: \"" + long_text,
      "true: \"" + long_text,
      "\"k\": \"" + long_text,
      "k: 'not a double quote " + long_text,
  };
  for (const std::string& body : bodies) {
    GrowingBodyFields growing;
    for (std::size_t n = 1; n <= body.size(); ++n) {
      const std::string_view prefix = std::string_view(body).substr(0, n);
      const std::optional<ASTMap> expected = parse_partial_block_fields(prefix);
      const std::optional<ASTMap> got = growing.read(prefix);
      // Compared as readings: a piece may end inside a character.
      ASSERT_EQ(got, expected) << prefix;
    }
  }
  // A line that differs from the one decoded before, past its head.
  const std::vector<std::string> sequences = {
      "content: \"" + long_text + long_text,
      "content: \"" + long_text + "X" + long_text,
      "content: \"" + long_text,
      "other: \"" + long_text + long_text,
      "a: 1\nother: \"" + long_text + long_text,
  };
  // A single reader takes whole bodies in turn. Each open string line shares its head with the
  // line before but then grows, differs, is shorter, or sits under another key or after another
  // line.
  GrowingBodyFields growing;
  for (const std::string& body : sequences) {
    const std::optional<ASTMap> expected = parse_partial_block_fields(body);
    const std::optional<ASTMap> got = growing.read(body);
    ASSERT_EQ(got, expected) << body;
  }
}

// Bodies read one after another through one GrowingBodyFields, some of them
// shorter than the one before (a closing marker cuts a body's last line
// off), read as `parse_partial_block_fields` reads each.
TEST(BlockFieldsTest, GrowingBodiesReadAfterACut) {
  // Each inner list goes to one reader in order. Bodies may be shorter than the one before, or
  // swap their last line for another, and each must read as a fresh partial read of that body.
  const std::vector<std::vector<std::string>> sequences = {
      {"a: 1\nb: 2\n[/t", "a: 1\nb: 2\n[/tool_c", "a: 1\nb: 2"},
      {"a: 1\nb: 2\n", "a: 1\nb: 2", "a: 1"},
      {"a: 1\nb: 2 \n[/x", "a: 1\nb: 2 "},
      {"query: cats, limit: 5\n[/t", "query: cats, limit: 5"},
      {"a: 1, b: 2\n \n[/t", "a: 1, b: 2\n "},
      {"query: cats, limit: 5\nb: 1\n[/t", "query: cats, limit: 5\nb: 1"},
      {"a: 1\n  b: 2\nc: 3\n[/t", "a: 1\n  b: 2\nc: 3"},
      {"a:\n  - 1\n  - 2\n[/t", "a:\n  - 1\n  - 2"},
      {"a: 1\n\n\n[/t", "a: 1\n\n"},
      {"a: 1\nb: 2\n[/t", "a: 1\nb: 2\n[/t", "a: 1\nb: 2\nc: 3\n[/t", "a: 1\nb: 2"},
      // A last line of one growing word, then another line in its place.
      {"q: x\nabcdefghijklmnop", "q: x\nabcdefghijklmnopqr", "q: x\nabcdefgh: klmnopqrst", "q: x\nabcdefghijklmnopqrstu"},
      {"q: x\nno\nabcdefghijkl", "q: x\nno\nabcdefghijklmn", "q: x\nno\nabcdef k: lmnop", "q: x\nno\nabcdefghijklmnopq"},
      // An object body whose last line changes.
      {"{a: [1,\n2, {b: c", "{a: [1,\n2, {b: cd", "{a: [1,\n2, {b: ]", "{a: [1,\n2, 3]}\nx"},
  };
  for (const std::vector<std::string>& bodies : sequences) {
    // A fresh reader per sequence, so only the bodies within one list share state.
    GrowingBodyFields growing;
    for (const std::string& body : bodies) {
      const std::optional<ASTMap> expected = parse_partial_block_fields(body);
      const std::optional<ASTMap> got = growing.read(body);
      ASSERT_EQ(got.has_value(), expected.has_value()) << body;
      if (got) {
        ASSERT_EQ(ast_to_json_object(*got).dump(), ast_to_json_object(*expected).dump()) << body;
      }
    }
  }
}

}  // namespace block_fields_test
}  // namespace orvalin
