// The turn loop under the native tool-calling protocol.
//
// While the stream runs:
//   - a tool call whose name routes ("tool_", "workflow_", "helper_" and the
//     callable's own name) is queued as ("tool_call" | "workflow_call" |
//     "helper_call", {"type": name, "args": arguments}) and processed at
//     once, before the stream is read again; a name that does not route is
//     dropped without a trace. Unless the processing made a hard stop, the
//     call is kept as a record together with the results that this
//     processing stored. A hard stop keeps no record and leaves the stream;
//   - a structured output v is queued as "response_schema" (v shaped by
//     `native_response_schema_payload`) and processed at once; it becomes
//     the call's structured output.
// After the answer is saved:
//   - a text answer with no output emitted becomes an output intent:
//     "response_schema" when the agent declares an output and the whole text
//     is one JSON value, else "response_text" {"text": text};
//   - the last turn is marked "native" and, when the call kept records or a
//     structured output, gets the native assistant turn.
// When the pass ends, every record is answered exactly once, in call order,
// so the conversation stays valid for the next request (in this run or a
// later one): its own stored result, under its call id and provider name, or
// {"skipped":true} when its processing stored none (the host skipped it).
// Stored results of no record (none in practice) follow under the first
// record of equal name and kind, else with no call id and "<kind>_<name>".
// With actions an empty user turn follows and the loop goes on; without
// actions, or after a hard stop, the answers are still written and the loop
// ends.
#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/intents/process_intents.h"
#include "engine/internal/calls/call_records.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/engine_texts.h"
#include "engine/internal/native_helpers.h"
#include "engine/internal/run/turn_loop.h"
#include "json/source.h"

namespace orvalin {

namespace {

namespace texts = turn_loop_texts;

IntentKind intent_kind(NativeCallableKind kind) {
  switch (kind) {
    case NativeCallableKind::Workflow:
      return IntentKind::WorkflowCall;
    case NativeCallableKind::Helper:
      return IntentKind::HelperCall;
    case NativeCallableKind::Tool:
      break;
  }
  return IntentKind::ToolCall;
}

// The canonical name and intent kind name of a stored result's key.
std::pair<std::string, std::string_view> split_result_key(std::string_view key) {
  if (key.starts_with(intent_texts::kWorkflowKeyPrefix)) {
    return {std::string(key.substr(intent_texts::kWorkflowKeyPrefix.size())),
            intent_kind_name(IntentKind::WorkflowCall)};
  }
  if (key.starts_with(intent_texts::kHelperKeyPrefix)) {
    return {std::string(key.substr(intent_texts::kHelperKeyPrefix.size())), intent_kind_name(IntentKind::HelperCall)};
  }
  return {std::string(key), intent_kind_name(IntentKind::ToolCall)};
}

// "tool_call" -> "tool".
std::string_view kind_prefix(std::string_view action_kind) {
  constexpr std::string_view suffix = "_call";
  if (action_kind.ends_with(suffix)) action_kind.remove_suffix(suffix.size());
  return action_kind;
}

Json skipped_result() {
  Json result = Json::object();
  result[texts::kSkipped] = true;
  return result;
}

}  // namespace

asio::awaitable<Result<void>> TurnLoop::on_native_tool_call(Call& call, ModelEvent::ToolCall event) {
  std::optional<NativeRoute> route = NativeCallableRegistry::route(event.name);
  if (!route) co_return Result<void>{};
  const IntentKind kind = intent_kind(route->first);

  Json payload = Json::object();
  payload["type"] = route->second;
  payload["args"] = event.arguments;
  // Queued as it came: native calls are not compared with queued ones.
  queue_intent(IntentId{kind, {}}, std::move(payload));

  const auto stored = [](const std::vector<TurnResult>& r) { return r.size(); };
  const std::size_t before = engine_state(engine_).turn_state.turn_results->with(stored);
  Result<TurnOutcome> outcome = co_await process_intents(engine_);
  if (!outcome) {
    save_sanitized_response();
    co_return fail(std::move(outcome.error()));
  }
  const std::size_t after = engine_state(engine_).turn_state.turn_results->with(stored);
  if (outcome->actions) call.actions = true;
  if (outcome->hard_stop) {
    call.hard_stop = true;
    call.stopped_answer.emplace(before, after);
    save_sanitized_response();
    co_return Result<void>{};
  }
  call.native_calls.push_back(NativeToolCallRecord{std::move(event.id), std::move(event.name),
                                                   std::move(route->second), std::string(intent_kind_name(kind)),
                                                   std::move(event.arguments)});
  call.native_answers.emplace_back(before, after);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> TurnLoop::on_structured_output(Call& call, Json value) {
  Json payload = native_response_schema_payload(value);
  queue_intent(IntentId{IntentKind::ResponseSchema, {}}, std::move(payload));
  Result<TurnOutcome> outcome = co_await process_intents(engine_);
  if (!outcome) {
    save_sanitized_response();
    co_return fail(std::move(outcome.error()));
  }
  call.structured_output = std::move(value);
  if (outcome->hard_stop) {
    call.hard_stop = true;
    save_sanitized_response();
  }
  co_return Result<void>{};
}

asio::awaitable<Result<TurnLoop::Next>> TurnLoop::finish_native_answer(Call& call) {
  const std::string text = engine_state(engine_).turn_state.raw_response_text->get();

  // The fallback output intent.
  if (!text.empty() && !engine_state(engine_).turn_state.output_emitted->get()) {
    std::optional<PendingIntent> intent;
    if (engine_.ir.output) {
      if (JsonResult<Json> parsed = parse_json(text)) {
        intent = PendingIntent{IntentId{IntentKind::ResponseSchema, {}},
                               native_response_schema_payload(std::move(*parsed))};
      }
    }
    if (!intent) {
      Json payload = Json::object();
      payload["text"] = text;
      intent = PendingIntent{IntentId{IntentKind::ResponseText, {}}, std::move(payload)};
    }
    queue_intent(std::move(intent->id), std::move(intent->payload));
    Result<TurnOutcome> outcome = co_await process_intents(engine_);
    if (!outcome) {
      save_sanitized_response();
      co_return fail(std::move(outcome.error()));
    }
    if (outcome->actions) call.actions = true;
    // Nothing of this call is stored or recorded: no assistant turn, so no
    // native call is left to answer.
    if (outcome->hard_stop) co_return Next::Finish;
  }

  // The assistant side of the turn.
  write_session(engine_, task_.get(), [&](SessionState& s) {
    if (s.turns.empty()) return;
    s.turns.back().protocol = std::string(engine_texts::kNativeProtocol);
    if (!call.native_calls.empty() || call.structured_output) {
      s.set_native_assistant_turn(NativeAssistantTurn{text.empty() ? std::nullopt : std::optional<std::string>(text),
                                                      call.native_calls, call.structured_output});
    }
  });
  co_return Next::Continue;
}

void TurnLoop::write_native_answers(const Call& call) {
  std::vector<TurnResult> results = engine_state(engine_).turn_state.turn_results->get();
  std::vector<bool> claimed(results.size(), false);
  auto claim = [&](std::pair<std::size_t, std::size_t> span) {
    for (std::size_t i = span.first; i < span.second && i < results.size(); ++i) claimed[i] = true;
  };
  for (const auto& span : call.native_answers) claim(span);
  if (call.stopped_answer) claim(*call.stopped_answer);

  std::vector<NativeToolResult> answers;
  auto answer = [](const TurnResult& stored, std::optional<std::string> call_id, std::string provider_name) {
    auto [canonical, kind] = split_result_key(stored.key);
    return NativeToolResult{std::move(call_id), std::move(provider_name), std::move(canonical), std::string(kind),
                            stored.args, stored.result.json()};
  };
  for (std::size_t k = 0; k < call.native_calls.size(); ++k) {
    const NativeToolCallRecord& record = call.native_calls[k];
    const auto [begin, end] = call.native_answers[k];
    if (begin >= end || begin >= results.size()) {
      answers.push_back(NativeToolResult{record.id, record.provider_name, record.canonical_name, record.action_kind,
                                         record.arguments, skipped_result()});
      continue;
    }
    for (std::size_t i = begin; i < end && i < results.size(); ++i) {
      answers.push_back(answer(results[i], record.id, record.provider_name));
    }
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (claimed[i]) continue;
    auto [canonical, kind] = split_result_key(results[i].key);
    const NativeToolCallRecord* match = nullptr;
    for (const NativeToolCallRecord& record : call.native_calls) {
      if (record.canonical_name == canonical && record.action_kind == kind) {
        match = &record;
        break;
      }
    }
    if (match) {
      answers.push_back(answer(results[i], match->id, match->provider_name));
    } else {
      answers.push_back(answer(results[i], std::nullopt, std::string(kind_prefix(kind)) + "_" + canonical));
    }
  }
  if (answers.empty()) return;
  write_session(engine_, task_.get(), [&](SessionState& s) {
    for (NativeToolResult& a : answers) s.append_native_tool_result(std::move(a));
  });
}

void TurnLoop::start_native_results_turn(const Call& call) {
  write_native_answers(call);
  write_session(engine_, task_.get(), [](SessionState& s) { s.start_turn(""); });
}

}  // namespace orvalin
