// The message lists a model call sends, built from the session.
#include <string>

#include "json/utf8.h"
#include "json/writer.h"
#include "session-state/session.h"

namespace orvalin {
namespace {

Message text_message(Role role, std::string text) {
  Message m;
  m.role = role;
  m.content = MessageContent::Text{std::move(text)};
  return m;
}

Message user_message(const Turn& turn) {
  Message m;
  m.role = Role::User;
  if (turn.input_parts) {
    m.content = MessageContent::Parts{*turn.input_parts};
  } else {
    // The turn's own text, shared: a results block is not copied for the
    // request, and the message stays valid whatever the session does next.
    m.content = MessageContent::Text{turn.input};
  }
  return m;
}

Json tool_call_entry(const NativeToolCallRecord& call, std::size_t t, std::size_t k) {
  // Members appended in their order into room made beforehand: every call
  // of the conversation is rebuilt for each request.
  Json function = Json::object();
  auto& function_members = function.get_ref<Json::object_t&>();
  function_members.reserve(2);
  function_members.emplace_back("name", call.provider_name);
  function_members.emplace_back("arguments", write_compact(call.arguments));
  Json entry = Json::object();
  auto& members = entry.get_ref<Json::object_t&>();
  members.reserve(3);
  members.emplace_back("id", call.id ? *call.id : "call_" + std::to_string(t) + "_" + std::to_string(k));
  members.emplace_back("type", "function");
  members.emplace_back("function", std::move(function));
  return entry;
}

}  // namespace

std::vector<Message> SessionState::to_messages_with_bindings(std::optional<std::string> binding) const {
  const bool use_binding = binding && !text::trim(*binding).empty();
  std::vector<Message> out;
  out.reserve(2 + 2 * turns.size());
  if (system_prompt) out.push_back(text_message(Role::System, *system_prompt));
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const Turn& turn = turns[i];
    const bool last = i + 1 == turns.size();
    if (last && use_binding) out.push_back(text_message(Role::User, std::move(*binding)));
    out.push_back(user_message(turn));
    // The turn still waiting for its answer gets none: the request must end
    // with the user's side, not with an invented reply.
    if (last && turn.model_response.empty()) continue;
    out.push_back(text_message(Role::Assistant,
                               turn.model_response.empty() ? "(no response)" : turn.model_response));
  }
  return out;
}

std::vector<Message> SessionState::to_messages_native_openai() const {
  std::vector<Message> out;
  std::size_t count = 1 + 2 * turns.size();
  for (const Turn& turn : turns) count += turn.native_tool_results ? turn.native_tool_results->size() : 0;
  out.reserve(count);
  if (system_prompt) out.push_back(text_message(Role::System, *system_prompt));
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const Turn& turn = turns[t];
    const auto& native = turn.native_assistant_turn;
    out.push_back(user_message(turn));

    const bool waiting = t + 1 == turns.size() && turn.model_response.empty() && !native;
    if (!waiting) {
      std::string text;
      if (native && native->text_content) {
        text = *native->text_content;
      } else {
        text = turn.model_response;
      }
      Message assistant = text_message(Role::Assistant, std::move(text));
      if (native && !native->tool_calls.empty()) {
        std::vector<Json> calls;
        calls.reserve(native->tool_calls.size());
        for (std::size_t k = 0; k < native->tool_calls.size(); ++k) {
          calls.push_back(tool_call_entry(native->tool_calls[k], t, k));
        }
        assistant.tool_calls = std::move(calls);
      }
      out.push_back(std::move(assistant));
    }

    if (turn.native_tool_results) {
      for (const auto& result : *turn.native_tool_results) {
        Message tool = text_message(Role::Tool, write_compact(result.result));
        tool.tool_call_id = result.call_id;
        tool.name = result.provider_name;
        out.push_back(std::move(tool));
      }
    }
  }
  return out;
}

}  // namespace orvalin
