// Joining prompt parts: literal normalisation and the blank cut before
// inline sections.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluator/evaluator.h"
#include "evaluator/tests/eval_test_support.h"
#include "json/writer.h"

namespace orvalin {
namespace {

using namespace orvalin::testing;

std::string join_literal(const std::string& text) {
  const E node = lit(text);
  const PromptPart part{&node, text};
  return Evaluator::join_prompt_parts(std::span<const PromptPart>(&part, 1));
}

TEST(PromptJoin, LiteralNormalisation) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"  one line\t ", "  one line\t "},  // no line feed: as written
      {"Intro:\n", "Intro:"},
      {"   Intro:\n", "Intro:"},
      {"\n", ""},
      {"\n\n", "\n"},
      {"\n    a\n    b\n", "\na\nb\n"},
      {"\n    a\n    b", "\na\nb"},
      {"  first\n      deeper\n    base\n", "first\n  deeper\nbase\n"},
      {"x\n\ta\n\t\tb", "x\na\n    b"},          // tabs count four blanks
      {"x\n    a\tb\n", "x\na    b\n"},           // inside a line too
      {"x\r\n    a\r\n    b\r\n", "x\na\nb\n"},  // CRLF ends a line
      {"x\r\n    a\rb\n", "x\na\rb\n"},          // a lone CR stays
      {"x\n    a\n\n\n", "x\na\n\n"},            // last line empty: no LF added
      {"x\n    a\n  \n    b", "x\na\n\nb"},       // blank line shorter than W
      {"x\n    a\n      \n    b", "x\na\n  \nb"},  // blank line longer: keeps the rest
      {"x\n  a\n \u00a0\n  b", "x\na\n\nb"},       // byte 2 falls inside U+00A0
      {"x\n  a\n\u00a0\u00a0\n  b", "x\na\n\u00a0\nb"},  // byte 2 is a boundary
      {"x\n\u3000a\n  b", "x\n\u3000a\n  b"},       // W counts blanks only: 0
      {"\n  \n  ", "\n  \n  "},                  // only blank lines: W is 0
  };
  for (const Case& c : cases) EXPECT_EQ(join_literal(c.text), c.want) << write_compact(Json(c.text));
}

TEST(PromptJoin, BlankCutBeforeInlineSections) {
  AgentIR a = agent();
  Evaluator ev(a);
  const JsonValue yes = raw(R"({"type":"boolean","value":{"type":"literal","value":true}})");
  struct Case {
    const char* name;
    E::List nodes;
    const char* want;
  };
  Case cases[] = {
      {"directive", {lit("Hi   "), schema("input")}, "Hi{}"},
      {"variable keeps blanks", {lit("Hi   "), var("v")}, "Hi   x"},
      {"tabs too", {lit("Hi \t "), schema("input")}, "Hi{}"},
      {"line feed stays", {lit("Hi \n "), schema("input")}, "Hi \n{}"},
      {"reaches into a variable", {lit("Hi"), var("pad"), lit(" "), schema("input")}, "Hi{}"},
      {"inline if", {lit("Hi  "), E::InlineIf{yes, {lit("there")}, {}}}, "Hithere"},
      {"if", {lit("Hi  "), E::If{yes, {lit("there")}, {}}}, "Hithere"},
      {"all blanks", {lit("   "), schema("input")}, "{}"},
      {"wrapped literal not normalised", {E::Expression{lit("\n    a\n")}}, "\n    a\n"},
      {"wrapped directive cuts nothing", {lit("Hi  "), E::Expression{schema("input")}}, "Hi  {}"},
      {"values as text", {lit(nullptr), lit(1), lit(true), lit(Json::parse(R"({"a":[1.5]})"))}, "1true{\"a\":[1.5]}"},
      {"none", {}, ""},
  };
  for (Case& c : cases) {
    Scope scope{{"v", "x"}, {"pad", "  \t "}};
    std::vector<PromptPart> joined;
    for (const E& n : c.nodes) joined.push_back({&n, *ev.evaluate(n, scope)});
    EXPECT_EQ(Evaluator::join_prompt_parts(joined), c.want) << c.name;
  }
}

TEST(PromptJoin, ThroughParts) {
  AgentIR a = agent();
  Evaluator ev(a);
  Scope scope;
  // "parts" trims the joined text; a template does not.
  EXPECT_EQ(*ev.evaluate(parts({lit("\n    Hello\n    World\n"), lit("  ")}), scope), "Hello\nWorld");
  EXPECT_EQ(*ev.evaluate(E::Template{raws({R"({"type":"literal","value":"\n    Hello\n"})",
                                            R"({"type":"literal","value":"  "})"})},
                         scope),
            "\nHello\n  ");
}

TEST(PromptJoin, ValueToPromptString) {
  EXPECT_EQ(Evaluator::value_to_prompt_string(nullptr), "");
  EXPECT_EQ(Evaluator::value_to_prompt_string("s "), "s ");
  EXPECT_EQ(Evaluator::value_to_prompt_string(Json::parse("[1.0,null,\"x\"]")), "[1.0,null,\"x\"]");
  EXPECT_EQ(Evaluator::value_to_prompt_string(false), "false");
}

}  // namespace
}  // namespace orvalin
