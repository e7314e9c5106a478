/*
 * Tests the SessionState operations that build and trim a conversation. start_turn and
 * start_turn_parts add turns, and the other turn edits act on the last turn and change nothing
 * when there are none. pop_last_turn_if_empty drops one trailing turn whose input and model
 * response are both empty. clear empties turns and stack but keeps the prompt, initial input and
 * binding cursor.
 */
#include "session-state/session.h"

#include <gtest/gtest.h>

namespace orvalin {
namespace {

// A minimal tool result that carries `name` in two fields; the ordering test tells results apart
// only by provider_name.
NativeToolResult result_named(const char* name) {
  return NativeToolResult{std::nullopt, name, name, "tool_call", nullptr, 1};
}

// An assistant turn with only its text set, so two calls with the same text compare equal.
NativeAssistantTurn assistant_text(const char* text) {
  return NativeAssistantTurn{text, {}, std::nullopt};
}

TEST(SessionOpsTest, StartTurnAndParts) {
  SessionState s;
  s.start_turn("hi");
  s.start_turn_parts("[image: x]", {});
  ASSERT_EQ(s.turns.size(), 2u);
  EXPECT_EQ(s.turns[0], (Turn{"hi", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(s.turns[1].input, "[image: x]");
  ASSERT_TRUE(s.turns[1].input_parts.has_value());
  EXPECT_TRUE(s.turns[1].input_parts->empty());
}

// A long input (a results block) is taken as it is given, not copied.
TEST(SessionOpsTest, StartTurnTakesTheInputItIsGiven) {
  SessionState s;
  // 65536 bytes is far past any small-string buffer, so the bytes live on the heap and a move
  // keeps their address, which the data() checks below compare.
  std::string plain(1 << 16, 'x');
  const char* plain_at = plain.data();
  s.start_turn(std::move(plain));
  std::string with_parts(1 << 16, 'y');
  const char* with_parts_at = with_parts.data();
  s.start_turn_parts(std::move(with_parts), {});
  ASSERT_EQ(s.turns.size(), 2u);
  EXPECT_EQ(std::string_view(s.turns[0].input).data(), plain_at);
  EXPECT_EQ(std::string_view(s.turns[1].input).data(), with_parts_at);
}

TEST(SessionOpsTest, LastTurnOperationsWithoutTurnsChangeNothing) {
  SessionState s;
  s.set_system_prompt("p");
  s.stack = {"agent"};
  // A full copy taken after the setup; the whole state is compared to it once every last-turn
  // operation has run on an empty turn list.
  const SessionState before = s;
  s.set_model_response("r");
  s.append_native_tool_result(result_named("t"));
  s.set_native_assistant_turn(assistant_text("x"));
  s.pop_last_turn_if_empty();
  EXPECT_EQ(s, before);
}

TEST(SessionOpsTest, SetModelResponseReplaces) {
  SessionState s;
  s.start_turn("a");
  s.set_model_response("first");
  s.set_model_response("second");
  EXPECT_EQ(s.turns.back().model_response, "second");
}

TEST(SessionOpsTest, SystemPromptEmptyIsKept) {
  SessionState s;
  s.set_system_prompt("");
  EXPECT_EQ(s.system_prompt, std::optional<std::string>(""));
  s.set_system_prompt("new");
  EXPECT_EQ(s.system_prompt, std::optional<std::string>("new"));
}

TEST(SessionOpsTest, PopLastTurnIfEmpty) {
  struct Case {
    const char* name;
    Turn last;
    bool removed;
  };
  // Empty input and response but full parts and native data: the cases show that only input and
  // model_response decide emptiness.
  Turn native_empty{"", std::vector<Json>{Json::object()}, "", "native", assistant_text("t"),
                    std::vector<NativeToolResult>{result_named("r")}};
  const Case cases[] = {
      {"empty", Turn{}, true},
      {"empty_with_native_data", native_empty, true},
      {"blank_response_kept", Turn{"", std::nullopt, " ", {}, {}, {}}, false},
      {"input_kept", Turn{"q", std::nullopt, "", {}, {}, {}}, false},
  };
  for (const auto& c : cases) {
    SessionState s;
    s.start_turn("first");
    // A filled first turn sits before the case's turn, so removal leaves 1 turn and keeping leaves
    // 2.
    s.turns.push_back(c.last);
    s.pop_last_turn_if_empty();
    EXPECT_EQ(s.turns.size(), c.removed ? 1u : 2u) << c.name;
  }
}

TEST(SessionOpsTest, PopRemovesOnlyOneTurn) {
  SessionState s;
  // Both turns are empty, yet one pop removes only the last, leaving 1.
  s.start_turn("");
  s.start_turn("");
  s.pop_last_turn_if_empty();
  EXPECT_EQ(s.turns.size(), 1u);
}

TEST(SessionOpsTest, NativeResultsAppendInOrderAndAssistantTurnReplaces) {
  SessionState s;
  s.start_turn("a");
  s.append_native_tool_result(result_named("one"));
  // Setting the assistant turn between appends does not reset the results: both accumulate, while
  // the second assistant turn replaces the first.
  s.set_native_assistant_turn(assistant_text("first"));
  s.append_native_tool_result(result_named("two"));
  s.set_native_assistant_turn(assistant_text("second"));
  const Turn& t = s.turns.back();
  ASSERT_TRUE(t.native_tool_results.has_value());
  ASSERT_EQ(t.native_tool_results->size(), 2u);
  EXPECT_EQ((*t.native_tool_results)[0].provider_name, "one");
  EXPECT_EQ((*t.native_tool_results)[1].provider_name, "two");
  EXPECT_EQ(t.native_assistant_turn, assistant_text("second"));
}

TEST(SessionOpsTest, ClearKeepsPromptInitialInputAndCursor) {
  SessionState s;
  s.set_system_prompt("p");
  s.initial_input = Json{{"k", 1}};
  s.binding_cursor = BindingCursor{0, "user", "ctx"};
  s.start_turn("a");
  s.stack = {"root", "helper"};
  s.clear();
  EXPECT_TRUE(s.turns.empty());
  EXPECT_TRUE(s.stack.empty());
  EXPECT_EQ(s.system_prompt, std::optional<std::string>("p"));
  EXPECT_EQ(s.initial_input, std::optional<Json>(Json{{"k", 1}}));
  EXPECT_EQ(s.binding_cursor, (std::optional<BindingCursor>(BindingCursor{0, "user", "ctx"})));
}

}  // namespace
}  // namespace orvalin
