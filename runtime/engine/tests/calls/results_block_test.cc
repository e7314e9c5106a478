#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/calls/results_block.h"
#include "engine/tests/engine_test_util.h"
#include "json/source.h"
#include "json/yaml_writer.h"

namespace orvalin {
namespace results_block_test {

using engine_test::parse;

TurnResult result(std::string key, std::string_view args, std::string_view value) {
  return TurnResult{std::move(key), parse(args), parse(value)};
}

TEST(ResultsBlockTest, NothingStoredGivesTheEmptyText) {
  auto engine = engine_test::engine();
  EXPECT_EQ(build_results_payload(*engine), "");
}

TEST(ResultsBlockTest, OneToolResult) {
  auto engine = engine_test::engine();
  engine_state(*engine).turn_state.turn_results->with(
      [](auto& r) { r.push_back(result("search", R"({"q":"x"})", R"({"hits":3})")); });
  EXPECT_EQ(build_results_payload(*engine), "[result]\nname: search\nargs:\n  q: x\nresult:\n  hits: 3\n[/result]");
}

TEST(ResultsBlockTest, SectionsInStoredOrderOneBlankLineApartAndStable) {
  auto engine = engine_test::engine();
  engine_state(*engine).turn_state.turn_results->with([](auto& r) {
    r.push_back(result("helper:writer", R"({"topic":"t"})", R"("done")"));
    r.push_back(result("search", "null", "1"));
    r.push_back(result("workflow:lookup", "[1,2]", "[]"));
  });
  const std::string expected =
      "[result]\nname: helper:writer\nargs:\n  topic: t\nresult: done\n[/result]\n\n"
      "[result]\nname: search\nargs: null\nresult: 1\n[/result]\n\n"
      "[result]\nname: workflow:lookup\nargs:\n  - 1\n  - 2\nresult: []\n[/result]";
  EXPECT_EQ(build_results_payload(*engine), expected);
  EXPECT_EQ(build_results_payload(*engine), expected);
  EXPECT_EQ(engine_state(*engine).turn_state.turn_results->get().size(), 3u);
}

TEST(ResultsBlockTest, ValuesRenderAsTheyAre) {
  struct Case {
    const char* args;
    const char* result;
    const char* body;  // the text between the section markers
  };
  const std::vector<Case> cases = {
      {R"("a string")", "2.5", "name: t\nargs: a string\nresult: 2.5"},
      {"{}", "-7", "name: t\nargs: {}\nresult: -7"},
      {"[]", "true", "name: t\nargs: []\nresult: true"},
      {R"({"z":null,"e":[],"o":{}})", "1e300",
       "name: t\nargs:\n  z: null\n  e: []\n  o: {}\nresult: 1.0e+300"},
      // Strings that YAML would read as something else are quoted, keys too
      // (YAML 1.1 reads y and n as booleans).
      {R"(["3","true","null","~",""])", R"("1.5")",
       "name: t\nargs:\n  - \"3\"\n  - \"true\"\n  - \"null\"\n  - \"~\"\n  - \"\"\nresult: \"1.5\""},
      {R"({"b":[{"x":1,"y":[2]}]})", R"("line1\nline2")",
       "name: t\nargs:\n  b:\n    - x: 1\n      \"y\":\n        - 2\nresult: \"line1\\nline2\""},
      {R"({"1":"a"})", "10.0", "name: t\nargs:\n  \"1\": a\nresult: 10.0"},
      // Starting with a letter: a boolean word in one of YAML's case
      // patterns is quoted, any other text is not.
      {R"(["Yes","yEs","OFF","oFF","On","nULL","inf","Infinity","e5","x1"])", R"("False")",
       "name: t\nargs:\n  - \"Yes\"\n  - yEs\n  - \"OFF\"\n  - oFF\n  - \"On\"\n  - nULL\n  - inf\n"
       "  - Infinity\n  - e5\n  - x1\nresult: \"False\""},
  };
  for (const Case& c : cases) {
    const std::string block = render_results_block({result("t", c.args, c.result)});
    EXPECT_EQ(block, "[result]\n" + std::string(c.body) + "\n[/result]") << c.args << " " << c.result;
  }
}

TEST(ResultsBlockTest, ARecordTooDeepToWriteGivesAnEmptySection) {
  Json deep = Json::array();
  for (std::size_t i = 0; i < kYamlMaxDepth + 5; ++i) deep = Json::array({std::move(deep)});
  const std::string block = render_results_block({TurnResult{"deep", nullptr, deep}, result("ok", "null", "1")});
  EXPECT_EQ(block, "[result]\n\n[/result]\n\n[result]\nname: ok\nargs: null\nresult: 1\n[/result]");
}

// A section written from a result's parts is the section of its record
// built as a value and written as one document, trimmed and without
// leading "---" markers; for keys and values written plain or quoted.
TEST(ResultsBlockTest, SectionMatchesTheRecordDocument) {
  auto trimmed = [](std::string text) {
    auto trim = [](std::string& t) {
      const std::size_t first = t.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) {
        t.clear();
        return;
      }
      t = t.substr(first, t.find_last_not_of(" \t\r\n") + 1 - first);
    };
    trim(text);
    while (text.rfind("---", 0) == 0) text.erase(0, 3);
    trim(text);
    return text;
  };
  const std::vector<std::string> keys = {"add", "helper:writer", "workflow:lookup", "true", "3", "",
                                         "a b", "caf\xC3\xA9", "trailing ", "line\nbreak", "_u"};
  const std::vector<std::string> values = {"null", "5", "-0.0", "2.5", "1e300", "true", R"("")", R"("x")",
                                           R"("3")", R"("a: b")", R"("line\nbreak")", "[]", "{}", R"([1,"2",[]])",
                                           R"({"a":2,"b":3})", R"({"q":{"deep":[{"x":"y"}]},"1":"n"})",
                                           R"({"k":"tab\there"})"};
  for (const std::string& key : keys) {
    for (const std::string& args : values) {
      for (const std::string& value : values) {
        const TurnResult r = result(key, args, value);
        Json record = Json::object();
        record["name"] = r.key;
        record["args"] = r.args;
        record["result"] = r.result.json();
        const JsonResult<std::string> yaml = write_yaml(record);
        ASSERT_TRUE(yaml.has_value());
        EXPECT_EQ(render_results_block({r}), "[result]\n" + trimmed(*yaml) + "\n[/result]")
            << key << " " << args << " " << value;
        // A host tool's result, held as the text it gave, renders the same.
        const TurnResult as_text{key, r.args, ToolValue::of_text(" " + value + "\n").value()};
        ASSERT_TRUE(as_text.result.text());
        EXPECT_EQ(render_results_block({as_text}), render_results_block({r})) << key << " " << args << " " << value;
        // So does its section written ahead, from the text unchecked.
        const std::string text = " " + value + "\n";
        const JsonResult<std::string> section =
            render_result_section(key, r.args, ToolValue::of_unchecked_text(text, nullptr));
        ASSERT_TRUE(section.has_value());
        EXPECT_EQ(*section, render_results_block({r})) << key << " " << args << " " << value;
      }
    }
  }
}

// A section written ahead stands for its result: a lone one is the block,
// taken out of the stored result, which the next rendering writes anew
// from its text; among others it is copied in its place. An unchecked text
// that is not JSON has no section: the parser's error, and, should it be
// stored all the same, the empty section.
TEST(ResultsBlockTest, ASectionWrittenAheadIsTheResultsPlaceInTheBlock) {
  const std::string text = R"({"hits": [1, 2], "note": "a: b"})";
  const ToolValue value = ToolValue::of_text(text).value();
  const std::string section = render_result_section("search", parse(R"({"q":"x"})"), value).value();
  EXPECT_EQ(section, "[result]\nname: search\nargs:\n  q: x\nresult:\n  hits:\n    - 1\n    - 2\n  note: \"a: b\"\n[/result]");

  auto engine = engine_test::engine();
  engine_state(*engine).turn_state.turn_results->with(
      [&](auto& r) { r.push_back(TurnResult{"search", parse(R"({"q":"x"})"), value, section}); });
  EXPECT_EQ(build_results_payload(*engine), section);
  EXPECT_TRUE(engine_state(*engine).turn_state.turn_results->get().front().section.empty());
  EXPECT_EQ(build_results_payload(*engine), section);

  // A section that is not what the result writes shows that it is used.
  engine_state(*engine).turn_state.turn_results->with([&](auto& r) {
    r.front().section = "[result]\nahead\n[/result]";
    r.push_back(result("add", "null", "5"));
  });
  EXPECT_EQ(build_results_payload(*engine),
            "[result]\nahead\n[/result]\n\n[result]\nname: add\nargs: null\nresult: 5\n[/result]");
  EXPECT_EQ(engine_state(*engine).turn_state.turn_results->get().front().section, "[result]\nahead\n[/result]");

  for (const std::string bad : {"{oops", "[1,]", ""}) {
    const ToolValue unchecked = ToolValue::of_unchecked_text(bad, nullptr);
    const JsonResult<std::string> none = render_result_section("t", nullptr, unchecked);
    ASSERT_FALSE(none.has_value()) << bad;
    EXPECT_EQ(none.error().text(), parse_json(bad).error().text());
    EXPECT_EQ(render_results_block({TurnResult{"t", nullptr, unchecked}, result("u", "null", "1")}),
              "[result]\n\n[/result]\n\n[result]\nname: u\nargs: null\nresult: 1\n[/result]");
  }
}

// What a tool gave is what the model reads: values that YAML 1.1 or 1.2
// would read back as something else, or not at all, when written as they
// stand.
TEST(ResultsBlockTest, ResultsReadBackAsTheValueTheCallGave) {
  struct Case {
    const char* result;
    const char* text;  // after "result:"
  };
  const std::vector<Case> cases = {
      {R"("1_000")", " \"1_000\""},
      {R"("12:30:45")", " \"12:30:45\""},
      {R"("2024-01-01")", " \"2024-01-01\""},
      {R"("0o17")", " \"0o17\""},
      {R"(["=","<<"])", "\n  - \"=\"\n  - \"<<\""},
      {"1e-7", " 1.0e-7"},
      {"[5e-324,1e16]", "\n  - 5.0e-324\n  - 1.0e+16"},
      {R"("a\u0085b\u2028c")", " \"a\\x85b\\u2028c\""},
      {R"("\u007f")", " \"\\x7f\""},
      {R"({"k":"x\u00a0"})", "\n  k: \"x\\xa0\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_results_block({result("t", "null", c.result)}),
              "[result]\nname: t\nargs: null\nresult:" + std::string(c.text) + "\n[/result]")
        << c.result;
  }
}

}  // namespace results_block_test
}  // namespace orvalin
