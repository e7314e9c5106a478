/*
 * Tests how a reply's JSON becomes an intent control decision, and the shape of ModelEvent and
 * ModelStreamItem.
 */
#include "core-types/model_event.h"

#include <gtest/gtest.h>

namespace orvalin {
namespace {

TEST(IntentControlTest, DecisionFromReply) {
  struct Case {
    const char* name;
    const char* reply;
    std::optional<IntentControl> expected;
  };
  // Only a boolean true "skip" yields Skip, and it wins over "result". Otherwise a present
  // "result", even null, yields Override with that value. Anything else gives nullopt:
  // non-objects, {}, and a string or numeric "skip" with no result.
  const Case cases[] = {
      {"skip", R"({"skip":true})", IntentControl::Skip{}},
      {"skip_wins_over_result", R"({"result":2,"skip":true})", IntentControl::Skip{}},
      {"skip_false_result", R"({"skip":false,"result":1})", IntentControl::Override{1}},
      {"skip_string_is_not_skip", R"({"skip":"true"})", std::nullopt},
      {"skip_one_is_not_skip", R"({"skip":1,"result":"r"})", IntentControl::Override{"r"}},
      {"result_null", R"({"result":null})", IntentControl::Override{nullptr}},
      {"result_object", R"({"result":{"a":[1]}})", IntentControl::Override{Json::parse(R"({"a":[1]})")}},
      {"empty_object", "{}", std::nullopt},
      {"array", R"([{"skip":true}])", std::nullopt},
      {"string", R"("skip")", std::nullopt},
      {"number", "1", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intent_control_from_reply(Json::parse(c.reply)), c.expected) << c.name;
  }
}

TEST(ModelEventTest, VariantOrderAndPayloads) {
  EXPECT_EQ(ModelEvent(ModelEvent::TextDelta{"hi"}).value.index(), 0u);
  // StructuredOutput is pinned at index 5, so the order of the alternatives is fixed.
  EXPECT_EQ(ModelEvent(ModelEvent::StructuredOutput{Json::object()}).value.index(), 5u);
  // FinishWithUsage can carry usage without any finish reason.
  ModelEvent e = ModelEvent::FinishWithUsage{std::nullopt, {1, 2, 3, 0, 0}};
  ASSERT_TRUE(e.is<ModelEvent::FinishWithUsage>());
  EXPECT_FALSE(e.get_if<ModelEvent::FinishWithUsage>()->finish_reason.has_value());
  // A stream item's failure is an std::expected error holding a plain string.
  ModelStreamItem error = std::unexpected(std::string("boom"));
  EXPECT_EQ(error.error(), "boom");
}

}  // namespace
}  // namespace orvalin
