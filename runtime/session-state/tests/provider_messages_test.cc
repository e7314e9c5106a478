/*
 * Checks the provider message lists that `SessionState` builds from its turns, one test group for
 * `to_messages_with_bindings` and one for `to_messages_native_openai`. The fixtures `turn`,
 * `session` and `call` build states with only the fields a case needs. `render` flattens a list
 * into one line per message so each case compares against a single literal. The block cases cover
 * the system prompt, where a binding text goes and when it is dropped, and empty responses. The
 * native cases cover tool calls and their fallback ids, tool result messages, and text content
 * against the plain response.
 */
#include <gtest/gtest.h>

#include "session-state/session.h"

namespace orvalin {
namespace {

// One line per message: role, then the optional fields, then the content.
std::string render(const std::vector<Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += role_text(m.role);
    if (m.tool_call_id) out += " id=" + *m.tool_call_id;
    if (m.name) out += " name=" + *m.name;
    // Tool calls are dumped as one compact JSON text, so a case pins ids, types, names and
    // argument strings all at once.
    if (m.tool_calls) out += " calls=" + Json(*m.tool_calls).dump();
    // Parts content shows as "parts=" with a dump and text content after ": ", so an empty parts
    // list ("parts=[]") reads differently from empty text.
    if (const auto* parts = m.content.get_if<MessageContent::Parts>()) {
      out += " parts=" + Json(parts->parts).dump();
    } else {
      out += ": " + m.content.text();
    }
    out += '\n';
  }
  return out;
}

// Every optional field is left none, so the turn is sent as plain input and response; an empty
// response makes it a waiting turn.
Turn turn(std::string input, std::string response) {
  Turn t;
  t.input = std::move(input);
  t.model_response = std::move(response);
  return t;
}

SessionState session(std::optional<std::string> prompt, std::vector<Turn> turns) {
  SessionState s;
  s.system_prompt = std::move(prompt);
  s.turns = std::move(turns);
  return s;
}

// The name goes in the second field, the one the rendered call shows as "function.name"; the third
// field is always "canon" and the kind is always "tool_call".
NativeToolCallRecord call(std::optional<std::string> id, std::string name, Json args) {
  return NativeToolCallRecord{std::move(id), std::move(name), "canon", "tool_call", std::move(args)};
}

// A long turn input (a results block) is moved into the session and sent
// from there: the messages of either protocol hold the turn's own bytes.
TEST(BlockMessagesTest, MessagesHoldTheTurnsOwnInput) {
  SessionState s;
  s.system_prompt = "P";
  // At 65536 bytes the text is far past any short-string buffer, so a move keeps its heap buffer
  // and the buffer's address can be compared.
  std::string block(1 << 16, 'r');
  const char* at = block.data();
  s.start_turn(std::move(block));
  // The same address shows that `start_turn` took the caller's buffer rather than copying it.
  ASSERT_EQ(std::string_view(s.turns[0].input).data(), at);
  // The turn has no response, so in both lists the last message is the user message carrying the
  // turn's input.
  const std::vector<Message> lists[] = {s.to_messages_with_bindings("B"), s.to_messages_native_openai()};
  for (const std::vector<Message>& messages : lists) {
    ASSERT_EQ(messages.back().role, Role::User);
    const auto* text = messages.back().content.get_if<MessageContent::Text>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string_view(text->text).data(), at);
  }
}

TEST(BlockMessagesTest, Cases) {
  // The input text "ignored" is never sent: the parts list replaces it even when it is empty.
  Turn parts_turn = turn("ignored", "ok");
  parts_turn.input_parts = std::vector<Json>{};
  Turn image_turn = turn("ignored", "");
  image_turn.input_parts = std::vector<Json>{Json{{"type", "image"}, {"url", "u"}}};
  struct Case {
    const char* name;
    SessionState state;
    std::optional<std::string> binding;
    const char* expected;
  };
  // The binding is sent as its own user message just before the last turn's input, and only when
  // there is a turn. A blank binding is dropped, while any other binding is kept with its blanks.
  // An empty response on an earlier turn is sent as "(no response)", but a blank response is sent
  // as it is. A last turn with an empty response ends the list with its user message.
  const Case cases[] = {
      {"nothing", session(std::nullopt, {}), std::nullopt, ""},
      {"empty_prompt", session("", {}), std::nullopt, "system: \n"},
      {"prompt_binding_no_turns", session("P", {}), "ctx", "system: P\n"},
      {"three_turns_binding", session("P", {turn("u1", "a1"), turn("u2", "a2"), turn("u3", "a3")}), "B",
       "system: P\nuser: u1\nassistant: a1\nuser: u2\nassistant: a2\nuser: B\nuser: u3\nassistant: a3\n"},
      {"blank_binding_dropped", session(std::nullopt, {turn("u", "a")}), " \n\t \n", "user: u\nassistant: a\n"},
      {"unicode_blank_binding_dropped", session(std::nullopt, {turn("u", "a")}), "\xC2\xA0\xE3\x80\x80",
       "user: u\nassistant: a\n"},
      {"binding_kept_untrimmed", session(std::nullopt, {turn("u", "a")}), "  ctx \n",
       "user:   ctx \n\nuser: u\nassistant: a\n"},
      {"earlier_empty_response", session(std::nullopt, {turn("u1", ""), turn("u2", "a2")}), std::nullopt,
       "user: u1\nassistant: (no response)\nuser: u2\nassistant: a2\n"},
      {"blank_response_unchanged", session(std::nullopt, {turn("u1", " ")}), std::nullopt,
       "user: u1\nassistant:  \n"},
      {"waiting_last_turn_ends_with_user", session("P", {turn("u1", "a1"), turn("u2", "")}), "B",
       "system: P\nuser: u1\nassistant: a1\nuser: B\nuser: u2\n"},
      {"empty_parts_used", session(std::nullopt, {parts_turn}), std::nullopt, "user parts=[]\nassistant: ok\n"},
      {"parts_waiting", session(std::nullopt, {image_turn}), std::nullopt,
       "user parts=[{\"type\":\"image\",\"url\":\"u\"}]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.state.to_messages_with_bindings(c.binding)), c.expected) << c.name;
  }
}

TEST(BlockMessagesTest, NativeDataAndProtocolChangeNothing) {
  SessionState plain = session("P", {turn("u1", "a1"), turn("u2", "a2")});
  // The copy differs only in its native fields and protocol, so equal renders show the block
  // protocol ignores them.
  SessionState native = plain;
  native.turns[0].protocol = "native";
  native.turns[0].native_assistant_turn = NativeAssistantTurn{"other", {call("x", "tool_t", 1)}, std::nullopt};
  native.turns[0].native_tool_results =
      std::vector<NativeToolResult>{{"x", "tool_t", "t", "tool_call", nullptr, "r"}};
  EXPECT_EQ(render(native.to_messages_with_bindings("B")), render(plain.to_messages_with_bindings("B")));
}

TEST(NativeMessagesTest, Cases) {
  // The text content is present but empty; it still replaces "response", so the first assistant
  // message is empty.
  Turn text_over_response = turn("u", "response");
  text_over_response.native_assistant_turn = NativeAssistantTurn{"", {}, std::nullopt};
  // With no text content, the response is sent, and the structured output is not shown.
  Turn no_text_content = turn("u", "response");
  no_text_content.native_assistant_turn = NativeAssistantTurn{std::nullopt, {}, Json{{"a", 1}}};

  // The first call has no id, so it gets the fallback "call_0_0" (turn 0, call 0); "given-id" is
  // kept. Each call's arguments are sent as a JSON string of their dump.
  Turn calls = turn("u", "");
  calls.native_assistant_turn = NativeAssistantTurn{
      "thinking", {call(std::nullopt, "tool_a", Json{{"q", "x"}}), call("given-id", "tool_b", "s")}, std::nullopt};
  // Each result becomes a tool message carrying its own call id (left out when none) and its
  // second field as the name. Its content is the dumped result, so a null result is sent as
  // "null".
  calls.native_tool_results = std::vector<NativeToolResult>{
      {"call_0_0", "tool_a", "a", "tool_call", Json{{"q", "x"}}, Json{{"ok", true}}},
      {std::nullopt, "tool_b", "b", "tool_call", "s", "text"},
      {"n", "tool_c", "c", "tool_call", nullptr, nullptr},
  };
  // An empty input is still sent, as an empty user message.
  Turn after_results = turn("", "done");

  // This is the third turn, so the fallback ids are "call_2_0" and "call_2_1": the turn's position
  // comes first, then the call's.
  Turn second_turn_calls = turn("", "");
  second_turn_calls.native_assistant_turn =
      NativeAssistantTurn{std::nullopt, {call(std::nullopt, "t0", nullptr), call(std::nullopt, "t1", nullptr)},
                          std::nullopt};

  // Even on the last turn with an empty response, a native turn gives an assistant message, unlike
  // a plain waiting turn.
  Turn native_waiting = turn("u", "");
  native_waiting.native_assistant_turn = NativeAssistantTurn{std::nullopt, {}, std::nullopt};
  Turn results_only = turn("u", "");
  // Results are sent without any assistant message; the content is the result 2, not the arguments
  // 1.
  results_only.native_tool_results = std::vector<NativeToolResult>{{"i", "tool_x", "x", "tool_call", 1, 2}};
  Turn protocol_only = turn("u", "a");
  protocol_only.protocol = "native";

  struct Case {
    const char* name;
    SessionState state;
    const char* expected;
  };
  const Case cases[] = {
      {"nothing", session(std::nullopt, {}), ""},
      {"empty_prompt", session("", {}), "system: \n"},
      {"empty_text_content_wins", session(std::nullopt, {text_over_response, turn("n", "m")}),
       "user: u\nassistant: \nuser: n\nassistant: m\n"},
      {"response_without_text_content", session(std::nullopt, {no_text_content}), "user: u\nassistant: response\n"},
      {"earlier_empty_response_is_empty_text", session(std::nullopt, {turn("u1", ""), turn("u2", "a")}),
       "user: u1\nassistant: \nuser: u2\nassistant: a\n"},
      {"calls_and_results", session("S", {calls, after_results}),
       "system: S\nuser: u\n"
       "assistant calls=[{\"id\":\"call_0_0\",\"type\":\"function\",\"function\":{\"name\":\"tool_a\","
       "\"arguments\":\"{\\\"q\\\":\\\"x\\\"}\"}},{\"id\":\"given-id\",\"type\":\"function\",\"function\":"
       "{\"name\":\"tool_b\",\"arguments\":\"\\\"s\\\"\"}}]: thinking\n"
       "tool id=call_0_0 name=tool_a: {\"ok\":true}\n"
       "tool name=tool_b: \"text\"\n"
       "tool id=n name=tool_c: null\n"
       "user: \nassistant: done\n"},
      {"fallback_ids_use_turn_position", session(std::nullopt, {turn("a", "b"), turn("c", "d"), second_turn_calls}),
       "user: a\nassistant: b\nuser: c\nassistant: d\nuser: \n"
       "assistant calls=[{\"id\":\"call_2_0\",\"type\":\"function\",\"function\":{\"name\":\"t0\",\"arguments\":"
       "\"null\"}},{\"id\":\"call_2_1\",\"type\":\"function\",\"function\":{\"name\":\"t1\",\"arguments\":"
       "\"null\"}}]: \n"},
      {"waiting_last_turn_ends_with_user", session("S", {turn("u1", "a1"), turn("u2", "")}),
       "system: S\nuser: u1\nassistant: a1\nuser: u2\n"},
      {"native_turn_on_last_gives_assistant", session(std::nullopt, {native_waiting}), "user: u\nassistant: \n"},
      {"results_without_assistant_turn", session(std::nullopt, {results_only}),
       "user: u\ntool id=i name=tool_x: 2\n"},
      {"protocol_changes_nothing", session(std::nullopt, {protocol_only}), "user: u\nassistant: a\n"},
  };
  // An earlier empty response is sent as empty text here, not as "(no response)" as in the block
  // protocol.
  for (const auto& c : cases) EXPECT_EQ(render(c.state.to_messages_native_openai()), c.expected) << c.name;
}

TEST(NativeMessagesTest, ArgumentsAndResultsUseTheJsonWriter) {
  Turn t = turn("u", "");
  t.native_assistant_turn =
      NativeAssistantTurn{std::nullopt, {call("i", "f", Json{{"x", 1.0}, {"s", "\xC3\xA9/"}})}, std::nullopt};
  t.native_tool_results = std::vector<NativeToolResult>{{"i", "f", "f", "tool_call", nullptr, Json::array({-0.0, 1e300})}};
  const auto messages = session(std::nullopt, {t}).to_messages_native_openai();
  // The three messages are user, assistant with calls, and one tool message.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ((*messages[1].tool_calls)[0]["function"]["arguments"], Json("{\"x\":1.0,\"s\":\"\xC3\xA9/\"}"));
  // The result keeps -0.0 and 1e300 exactly as the JSON writer prints them.
  EXPECT_EQ(messages[2].content.text(), "[-0.0,1e300]");
}

TEST(NativeMessagesTest, EmptyCallListGivesNoToolCallsField) {
  Turn t = turn("u", "r");
  // The assistant turn has text but an empty call list.
  t.native_assistant_turn = NativeAssistantTurn{"x", {}, std::nullopt};
  const auto messages = session(std::nullopt, {t}).to_messages_native_openai();
  ASSERT_EQ(messages.size(), 2u);
  // An empty call list leaves "tool_calls" out entirely rather than sending an empty array.
  EXPECT_FALSE(messages[1].tool_calls.has_value());
  EXPECT_FALSE(messages[1].tool_call_id.has_value());
  EXPECT_FALSE(messages[1].name.has_value());
}

}  // namespace
}  // namespace orvalin
