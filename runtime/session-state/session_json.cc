// The session document: its pretty writer and its reader.
#include <utility>

#include "session-state/session_json.h"
#include "session-state/internal/session_export_writer.h"

#include "json/spare_text.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// None becomes JSON null. This gives the document's null for an absent system prompt, call id,
// `text_content` or cursor input.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A held JSON null and none both come out as null. The reader reads null as none, so a held null
// comes back as none.
Json optional_value(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

// Each element goes through the `to_json` overload for its type, so records nest as objects, in
// the vector's order.
template <class T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// The non-template overload is the exact match for `std::vector<Json>`, so held values are copied
// in as they are, not converted again.
Json list_json(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

Json list_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

// ---- writing ----

Json to_json(const NativeToolCallRecord& record) {
  // Keys are set in the order `walk_call` writes them. The two must stay in step, since
  // `export_json` writes from the walk and must give the same text as `write_pretty` of this
  // value.
  Json out = Json::object();
  out["id"] = optional_text(record.id);
  out["provider_name"] = record.provider_name;
  out["canonical_name"] = record.canonical_name;
  out["action_kind"] = record.action_kind;
  out["arguments"] = record.arguments;
  return out;
}

Json to_json(const NativeToolResult& result) {
  Json out = Json::object();
  out["call_id"] = optional_text(result.call_id);
  out["provider_name"] = result.provider_name;
  out["canonical_name"] = result.canonical_name;
  out["action_kind"] = result.action_kind;
  out["arguments"] = result.arguments;
  out["result"] = result.result;
  return out;
}

Json to_json(const NativeAssistantTurn& turn) {
  Json out = Json::object();
  out["text_content"] = optional_text(turn.text_content);
  out["tool_calls"] = list_json(turn.tool_calls);
  out["structured_output"] = optional_value(turn.structured_output);
  return out;
}

// The four optional members are left out when none, not written as null, just as `walk_turn` skips
// them. `str()` copies the shared input text into the value.
Json to_json(const Turn& turn) {
  Json out = Json::object();
  out["input"] = turn.input.str();
  if (turn.input_parts) out["inputParts"] = list_json(*turn.input_parts);
  out["model_response"] = turn.model_response;
  if (turn.protocol) out["protocol"] = *turn.protocol;
  if (turn.native_assistant_turn) out["nativeAssistantTurn"] = to_json(*turn.native_assistant_turn);
  if (turn.native_tool_results) out["nativeToolResults"] = list_json(*turn.native_tool_results);
  return out;
}

Json to_json(const BindingCursor& cursor) {
  Json out = Json::object();
  // The index becomes a JSON number, or null when none.
  out["turnIndex"] = cursor.turn_index ? Json(*cursor.turn_index) : Json(nullptr);
  out["role"] = cursor.role;
  out["input"] = optional_text(cursor.input);
  return out;
}

// For a default `SessionState` this gives a null system prompt, two empty arrays, a null initial
// input and no "bindingCursor" key.
Json to_json(const SessionState& state) {
  Json out = Json::object();
  out["systemPrompt"] = optional_text(state.system_prompt);
  out["turns"] = list_json(state.turns);
  out["stack"] = list_json(state.stack);
  out["initialInput"] = optional_value(state.initial_input);
  if (state.binding_cursor) out["bindingCursor"] = to_json(*state.binding_cursor);
  return out;
}

// Written straight from the records (session_export_writer.h), the same text
// as write_pretty(to_json(*this)); the writer has no failing case.
JsonResult<std::string> SessionState::export_json() const {
  // `write_session_document` appends after what the string already holds. It sizes the string once
  // from its own count before writing.
  std::string out = take_spare_text();
  write_session_document(*this, out);
  return out;
}

// ---- reading ----
//
// Optional fields are read as none when their key is absent or null; the
// array form may end before the fields marked `array_end_ok()`.

JsonResult<void> json_read(Source& s, NativeToolCallRecord& out) {
  // The fields are listed in the order the array form must give them; the object form takes the
  // same keys in any order.
  return s.read_record("struct NativeToolCallRecord",
                       {field("id", out.id), field("provider_name", out.provider_name),
                        field("canonical_name", out.canonical_name), field("action_kind", out.action_kind),
                        field("arguments", out.arguments)});
}

JsonResult<void> json_read(Source& s, NativeToolResult& out) {
  return s.read_record("struct NativeToolResult",
                       {field("call_id", out.call_id), field("provider_name", out.provider_name),
                        field("canonical_name", out.canonical_name), field("action_kind", out.action_kind),
                        field("arguments", out.arguments), field("result", out.result)});
}

JsonResult<void> json_read(Source& s, NativeAssistantTurn& out) {
  return s.read_record("struct NativeAssistantTurn",
                       {field("text_content", out.text_content), field("tool_calls", out.tool_calls),
                        field("structured_output", out.structured_output)});
}

JsonResult<void> json_read(Source& s, Turn& out) {
  // The fields marked `array_end_ok` are the four that the writer leaves out when none. In the
  // object form, their absent keys read as none.
  return s.read_record("struct Turn", {field("input", out.input), field("inputParts", out.input_parts).array_end_ok(),
                                       field("model_response", out.model_response),
                                       field("protocol", out.protocol).array_end_ok(),
                                       field("nativeAssistantTurn", out.native_assistant_turn).array_end_ok(),
                                       field("nativeToolResults", out.native_tool_results).array_end_ok()});
}

JsonResult<void> json_read(Source& s, BindingCursor& out) {
  return s.read_record("struct BindingCursor",
                       {field("turnIndex", out.turn_index), field("role", out.role), field("input", out.input)});
}

// Only "bindingCursor" may be missing from the end of the array form. A written null
// "systemPrompt" or "initialInput" reads back as none.
JsonResult<void> json_read(Source& s, SessionState& out) {
  return s.read_record("struct SessionState",
                       {field("systemPrompt", out.system_prompt), field("turns", out.turns),
                        field("stack", out.stack), field("initialInput", out.initial_input),
                        field("bindingCursor", out.binding_cursor).array_end_ok()});
}

// All parsing and error text comes from `read_text` with the `SessionState` reader above.
JsonResult<SessionState> SessionState::import_json(std::string_view text) {
  return read_text<SessionState>(text);
}

}  // namespace orvalin
