// Helpers of the native-protocol tests: agents on the native protocol,
// messages written as JSON, and the check that every tool call of a
// conversation is answered exactly once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tests/run/run_test_util.h"

namespace orvalin::native_test {

// An agent "a" on the native protocol with the tool "search" (q: string),
// the helper "h" (hand-off "user", served by the model "hm" of the
// same driver under the block protocol), and `extra` members, served by
// `model`.
inline std::string native_agent(std::string_view model = R"({"type":"openai","modelName":"m"})",
                                std::string_view extra = "") {
  return R"({"name":"a","tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}],)"
         R"("helpers":[{"name":"h","description":"hands over","modelConfig":[{"defaultConfig":{"model":)"
         R"({"type":"openai","modelName":"hm"},"prompt":{"type":"literal","value":"Help."}}}]}],)"
         R"("helperHandoff":{"h":"user"},)"
         R"("modelConfig":[{"defaultConfig":{"model":)" +
         std::string(model) +
         R"(,"prompt":{"type":"literal","value":"Be brief."},"toolProtocol":"native"}}])" + std::string(extra) + "}";
}

// A message as compact JSON: {"role","content"} and, when present,
// "tool_calls", "tool_call_id" and "name".
inline Json message_json(const Message& m) {
  Json out = Json::object();
  out["role"] = std::string(role_text(m.role));
  out["content"] = m.content.text();
  if (m.tool_calls) out["tool_calls"] = Json(*m.tool_calls);
  if (m.tool_call_id) out["tool_call_id"] = *m.tool_call_id;
  if (m.name) out["name"] = *m.name;
  return out;
}

// The messages of a call after the system prompt, one compact JSON text
// each.
inline std::vector<std::string> messages_after_system(const testing::FakeCall& call) {
  std::vector<std::string> out;
  for (const Message& m : call.messages) {
    if (m.role != Role::System) out.push_back(write_compact(message_json(m)));
  }
  return out;
}

// Empty when every tool call id of the assistant messages is answered by
// exactly one tool message and every tool message answers a known call;
// otherwise what is wrong. `messages` are OpenAI-style message objects
// ("role", "tool_calls", "tool_call_id").
inline std::string unanswered_calls(const std::vector<Json>& messages) {
  std::map<std::string, int> answers;
  std::vector<std::string> ids;
  for (const Json& m : messages) {
    if (m.value("role", "") == "assistant" && m.contains("tool_calls")) {
      for (const Json& call : m["tool_calls"]) {
        std::string id = call.value("id", "");
        if (answers.contains(id)) return "call id " + id + " used twice";
        answers[id] = 0;
        ids.push_back(id);
      }
    }
    if (m.value("role", "") == "tool") {
      std::string id = m.value("tool_call_id", "");
      auto it = answers.find(id);
      if (it == answers.end()) return "tool message for unknown call " + id;
      ++it->second;
    }
  }
  for (const std::string& id : ids) {
    if (answers[id] != 1) return "call " + id + " answered " + std::to_string(answers[id]) + " times";
  }
  return "";
}

inline std::string unanswered_calls(const testing::FakeCall& call) {
  std::vector<Json> messages;
  for (const Message& m : call.messages) messages.push_back(message_json(m));
  return unanswered_calls(messages);
}

inline ModelEvent tool_call(std::string name, std::optional<std::string> id, std::string_view arguments) {
  return ModelEvent::ToolCall{std::move(name), std::move(id), Json::parse(arguments)};
}

// A tool "search" answering {"hits": 3}.
inline void register_hits(OrvalinEngine& engine) {
  engine.register_tool("search",
                       make_tool_handler([](Json) -> asio::awaitable<ToolResult> { co_return Json{{"hits", 3}}; }));
}

}  // namespace orvalin::native_test
