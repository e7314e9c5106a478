#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core-types/tool_result.h"
#include "json/source.h"
#include "json/value_helpers.h"

namespace orvalin {
namespace {

// A tool's text is kept as it came once it parses; its value is the parsed
// one; a text that does not parse fails as the parser fails.
TEST(ToolValueTest, ATextIsCheckedAndKept) {
  const std::string texts[] = {R"( {"hits": [1, 2.50, "x"], "a": 1, "a": 2} )", "null", "\"s\"", "[]"};
  for (const std::string& text : texts) {
    JsonResult<ToolValue> value = ToolValue::of_text(text);
    ASSERT_TRUE(value.has_value()) << text;
    ASSERT_TRUE(value->text());
    EXPECT_EQ(*value->text(), text);
    EXPECT_EQ(value->tree(), nullptr);
    EXPECT_TRUE(json_equal(value->json(), parse_json(text).value())) << text;
    EXPECT_TRUE(json_equal(std::move(*value).json(), parse_json(text).value())) << text;
  }
  const std::string bad[] = {"", "{oops", "[1,]", "1e400", std::string(128, '['), "{} x"};
  for (const std::string& text : bad) {
    JsonResult<ToolValue> value = ToolValue::of_text(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().text(), parse_json(text).error().text());
  }
}

// Bytes held elsewhere are read in place, kept alive by their owner, which
// goes with the last copy of the value, or at once when they do not parse.
TEST(ToolValueTest, AnOwnedTextIsReadInPlaceWhileItsOwnerLives) {
  auto bytes = std::make_shared<const std::string>(R"({"hits": 3})");
  std::weak_ptr<const std::string> alive = bytes;
  const std::string_view view = *bytes;
  std::optional<ToolValue> value = ToolValue::of_text(view, std::move(bytes)).value();
  ASSERT_TRUE(value->text());
  EXPECT_EQ(value->text()->data(), view.data());
  ToolValue copy = *value;
  value.reset();
  ASSERT_FALSE(alive.expired());
  EXPECT_EQ(copy.text()->data(), view.data());
  EXPECT_EQ(copy.json(), (Json{{"hits", 3}}));
  copy = Json(nullptr);
  EXPECT_TRUE(alive.expired());

  auto bad = std::make_shared<const std::string>("{oops");
  alive = bad;
  const std::string_view bad_view = *bad;
  JsonResult<ToolValue> failed = ToolValue::of_text(bad_view, std::move(bad));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), parse_json("{oops").error().text());
  EXPECT_TRUE(alive.expired());
}

// A text taken unchecked is checked once, or vouched for by a reader that
// read it whole; left unchecked and not JSON, it reads as null.
TEST(ToolValueTest, AnUncheckedTextIsCheckedOnce) {
  for (const std::string text : {R"({"hits": 3})", "{oops"}) {
    ToolValue value = ToolValue::of_unchecked_text(text, nullptr);
    EXPECT_TRUE(value.unchecked());
    ASSERT_TRUE(value.text());
    EXPECT_EQ(*value.text(), text);
    const JsonResult<Json> parsed = parse_json(text);
    if (!parsed) EXPECT_EQ(value.json(), Json());
    const JsonResult<void> checked = value.check();
    ASSERT_EQ(checked.has_value(), parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(checked.error().text(), parsed.error().text());
      EXPECT_TRUE(value.unchecked());
      continue;
    }
    EXPECT_FALSE(value.unchecked());
    EXPECT_EQ(value.json(), *parsed);
  }
  ToolValue vouched = ToolValue::of_unchecked_text("[1]", nullptr);
  vouched.vouch();
  EXPECT_FALSE(vouched.unchecked());
  EXPECT_FALSE(ToolValue(Json(1)).unchecked());
  EXPECT_FALSE(ToolValue::of_text("[1]").value().unchecked());
}

TEST(ToolValueTest, AValueIsHeldAsItIs) {
  ToolValue value = Json{{"hits", 3}};
  EXPECT_FALSE(value.text());
  ASSERT_NE(value.tree(), nullptr);
  EXPECT_EQ(*value.tree(), (Json{{"hits", 3}}));
  EXPECT_TRUE(value == ToolValue::of_text(R"({"hits":3})").value());
  EXPECT_FALSE(value == ToolValue::of_text(R"({"hits":4})").value());
}

}  // namespace
}  // namespace orvalin
