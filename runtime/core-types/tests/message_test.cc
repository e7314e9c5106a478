/*
 * Tests message roles and the input-part helpers in state: which JSON values count as parts, how a
 * parts list renders as display text, when a value is taken as a parts list, and how any input
 * value is shown. MessageContent::text() on Parts is checked to render exactly as
 * display_input_parts does.
 */
#include "core-types/input_parts.h"
#include "core-types/message.h"

#include <gtest/gtest.h>

#include "json/source.h"

namespace orvalin {
namespace {

// Turns a JSON array literal into a vector of its elements, to build parts lists.
std::vector<Json> list(const char* text) {
  Json j = Json::parse(text);
  return std::vector<Json>(j.begin(), j.end());
}

TEST(MessageTest, RoleTexts) {
  EXPECT_EQ(role_text(Role::System), "system");
  EXPECT_EQ(role_text(Role::User), "user");
  EXPECT_EQ(role_text(Role::Assistant), "assistant");
  EXPECT_EQ(role_text(Role::Tool), "tool");
  // The numeric value of Role::Tool is pinned as well.
  EXPECT_EQ(static_cast<int>(Role::Tool), 3);
}

TEST(InputPartsTest, IsInputPart) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Only an object whose "type" is exactly text, image, audio, video or file counts; other casing,
  // surrounding spaces, a non-string type, another key and non-objects are all rejected.
  const Case cases[] = {
      {R"({"type":"text"})", true},
      {R"({"type":"image","url":"u"})", true},
      {R"({"type":"audio"})", true},
      {R"({"type":"video"})", true},
      {R"({"type":"file"})", true},
      {R"({"type":"Text"})", false},
      {R"({"type":" text"})", false},
      {R"({"type":"text "})", false},
      {R"({"type":"doc"})", false},
      {R"({"type":1})", false},
      {R"({"kind":"text"})", false},
      {R"("text")", false},
      {"[]", false},
      {"null", false},
      {"3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(state::is_input_part(Json::parse(c.value)), c.expected) << c.value;
}

TEST(InputPartsTest, DisplayInputParts) {
  struct Case {
    const char* name;
    const char* parts;
    const char* expected;
  };
  // Rendered parts are joined by "\n". A text part gives its text as is, blanks kept, and is
  // skipped when empty, missing or not a string. Other parts show "[type: label]", the label being
  // a non-empty string name first, otherwise path, url, ref or mimeType. With none of these it is
  // "inline data" if a data key exists, even null or empty, and "attached" otherwise. Non-parts
  // and unknown types are dropped.
  const Case cases[] = {
      {"empty", "[]", ""},
      {"text", R"([{"type":"text","text":"hello"}])", "hello"},
      {"blank_text_kept", R"([{"type":"text","text":"  "}])", "  "},
      {"text_with_lf", R"([{"type":"text","text":"a\nb"}])", "a\nb"},
      {"empty_absent_nonstring_text", R"([{"type":"text","text":""},{"type":"text"},{"type":"text","text":3}])",
       ""},
      {"two_lines", R"([{"type":"text","text":"a"},{"type":"image","url":"u"}])", "a\n[image: u]"},
      {"skips_between", R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}])",
       "a\nb"},
      {"name_first", R"([{"type":"file","mimeType":"m","name":"n","path":"p"}])", "[file: n]"},
      {"empty_name_uses_path", R"([{"type":"image","name":"","path":"/p.png"}])", "[image: /p.png]"},
      {"url", R"([{"type":"video","url":"v"}])", "[video: v]"},
      {"ref", R"([{"type":"audio","ref":"r"}])", "[audio: r]"},
      {"mime", R"([{"type":"audio","mimeType":"audio/wav"}])", "[audio: audio/wav]"},
      {"number_name_data_null", R"([{"type":"image","name":5,"data":null}])", "[image: inline data]"},
      {"data_empty", R"([{"type":"file","data":""}])", "[file: inline data]"},
      {"attached", R"([{"type":"video"}])", "[video: attached]"},
      {"unknown_type_skipped", R"([{"type":"Image","url":"u"},{"type":"doc"}])", ""},
      {"non_parts_skipped", R"([1,"x",null,{"type":2},{"type":"text","text":"ok"}])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state::display_input_parts(list(c.parts)), c.expected) << c.name;
    EXPECT_EQ(MessageContent(MessageContent::Parts{list(c.parts)}).text(), c.expected) << c.name;
  }
}

TEST(InputPartsTest, InputPartsValue) {
  EXPECT_EQ(state::input_parts_value(Json::parse("[]")), std::vector<Json>{});
  EXPECT_EQ(state::input_parts_value(Json::parse(R"([{"type":"text","text":"a"},{"type":"image"}])")),
            list(R"([{"type":"text","text":"a"},{"type":"image"}])"));
  // Any non-part element, a non-array or a wrongly cased type gives nullopt, while an empty array
  // is still accepted as an empty list.
  const char* no_list[] = {R"([{"type":"text","text":"a"},1])", R"({"type":"text"})", R"("s")", "1", "true",
                           "null", R"([{"type":"TEXT"}])"};
  for (const char* v : no_list) EXPECT_FALSE(state::input_parts_value(Json::parse(v)).has_value()) << v;
}

TEST(InputPartsTest, DisplayInputValue) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  // Strings show unquoted and unescaped, a valid parts list renders as parts, and anything else is
  // written as compact JSON. Numbers keep a float form, so -0 shows as -0.0 and 1.0 stays 1.0.
  const Case cases[] = {
      {"string", R"("hello \"x\"")", "hello \"x\""},
      {"empty_array", "[]", ""},
      {"parts", R"([{"type":"text","text":"a"},{"type":"file","path":"f.pdf"}])", "a\n[file: f.pdf]"},
      {"mixed_array_as_json", R"([{"type":"text","text":"a"}, 1])", R"([{"type":"text","text":"a"},1])"},
      {"wrong_case_as_json", R"([{"type":"Text"}])", R"([{"type":"Text"}])"},
      {"object", R"({"b": 1.0, "a": [true, null]})", R"({"b":1.0,"a":[true,null]})"},
      {"number", "-0", "-0.0"},
      {"null", "null", "null"},
      {"bool", "false", "false"},
  };
  for (const auto& c : cases) {
    auto input = parse_json(c.input);
    ASSERT_TRUE(input.has_value()) << c.name;
    EXPECT_EQ(state::display_input_value(*input), c.expected) << c.name;
  }
}

// Plain text content comes back byte for byte, with no trimming.
TEST(MessageTest, TextContentUnchanged) {
  EXPECT_EQ(MessageContent(MessageContent::Text{""}).text(), "");
  EXPECT_EQ(MessageContent(MessageContent::Text{" a\n"}).text(), " a\n");
}

}  // namespace
}  // namespace orvalin
