// The conversation state of one engine and the operations that change it.
//
// A `SessionState` holds the system prompt, the turns (oldest first), the agent
// stack, a value kept for the caller (`initial_input`) and the binding cursor.
// It has no lock of its own: the engine calls every operation while it holds
// the lock of the cell that keeps the state.
//
// "The last turn" is `turns.back()`. Operations on the last turn silently drop
// their argument when there are no turns. "Empty" text means zero bytes; a
// text of blanks is not empty. None of the operations fails.
//
// JSON form (session_json.h): keys are the camelCase / snake_case names given
// beside each field below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-types/message.h"
#include "core-types/shared_text.h"
#include "core-types/usage.h"
#include "json/json_error.h"

namespace orvalin {

// One provider-native tool call of the model.
struct NativeToolCallRecord {
  std::optional<std::string> id;  // "id": the provider's call id
  std::string provider_name;      // "provider_name": e.g. "tool_search"
  std::string canonical_name;     // "canonical_name": the agent's own name
  std::string action_kind;        // "action_kind": "tool_call", "workflow_call" or "helper_call"
  Json arguments;                 // "arguments": null is a value here

  friend bool operator==(const NativeToolCallRecord&, const NativeToolCallRecord&) = default;
};

// The result of one native tool call, fed back to the model as a tool message.
struct NativeToolResult {
  std::optional<std::string> call_id;  // "call_id"
  std::string provider_name;           // "provider_name"
  std::string canonical_name;          // "canonical_name"
  std::string action_kind;             // "action_kind"
  Json arguments;                      // "arguments"
  Json result;                         // "result"

  friend bool operator==(const NativeToolResult&, const NativeToolResult&) = default;
};

// The assistant side of a native-protocol turn.
struct NativeAssistantTurn {
  std::optional<std::string> text_content;       // "text_content"
  std::vector<NativeToolCallRecord> tool_calls;  // "tool_calls", in the order received
  std::optional<Json> structured_output;         // "structured_output"

  friend bool operator==(const NativeAssistantTurn&, const NativeAssistantTurn&) = default;
};

// One user turn and the model's answer to it. The input is shared with the
// messages made from the turn (`SharedText`): a results block of megabytes
// is held once, however many requests carry it.
struct Turn {
  SharedText input;                                            // "input"
  std::optional<std::vector<Json>> input_parts;                // "inputParts"
  std::string model_response;                                  // "model_response"; empty while waiting
  std::optional<std::string> protocol;                         // "protocol": "native" or none
  std::optional<NativeAssistantTurn> native_assistant_turn;    // "nativeAssistantTurn"
  std::optional<std::vector<NativeToolResult>> native_tool_results;  // "nativeToolResults"

  friend bool operator==(const Turn&, const Turn&) = default;
};

// Where the context binding text goes: before the input of turn `turn_index`.
struct BindingCursor {
  std::optional<std::uint64_t> turn_index;  // "turnIndex"
  std::string role;                         // "role": the engine writes "user"
  std::optional<std::string> input;         // "input": the binding text

  friend bool operator==(const BindingCursor&, const BindingCursor&) = default;
};

struct SessionState {
  std::optional<std::string> system_prompt;     // "systemPrompt"
  std::vector<Turn> turns;                      // "turns"
  std::vector<std::string> stack;               // "stack"
  std::optional<Json> initial_input;            // "initialInput"
  std::optional<BindingCursor> binding_cursor;  // "bindingCursor"

  // Appends a turn with `input`, no parts, an empty response and no native
  // data. The input is taken as it is given: a caller done with a long text
  // (a results block) moves it in rather than having it copied.
  void start_turn(std::string input);
  // Like `start_turn`, with `parts` as the turn's input parts (an empty list
  // stays an empty list; the elements are not checked).
  void start_turn_parts(std::string input, std::vector<Json> parts);
  // Replaces the system prompt; an empty text is an empty prompt, not none.
  void set_system_prompt(std::string_view prompt);
  // Replaces the last turn's model response.
  void set_model_response(std::string response);
  // Removes the last turn when both its input and its model response are
  // empty, whatever else it holds. Removes at most one turn.
  void pop_last_turn_if_empty();
  // Appends to the last turn's native tool results, starting the list when it
  // is none.
  void append_native_tool_result(NativeToolResult result);
  // Replaces the last turn's native assistant turn; its tool results stay.
  void set_native_assistant_turn(NativeAssistantTurn turn);
  // Empties the turns and the stack; the system prompt, the initial input and
  // the binding cursor stay.
  void clear();

  // The session as the pretty JSON document (2-space indent, keys in field
  // order; none is written as null, except the keys that are left out:
  // "bindingCursor", and a turn's "inputParts", "protocol",
  // "nativeAssistantTurn" and "nativeToolResults"). The writer has no failing
  // case; should it report one, that error is returned.
  [[nodiscard]] JsonResult<std::string> export_json() const;
  // Whether the text of `export_json` surely reads back (`parse_json`),
  // found without writing it: every text and every key of a held JSON
  // value is UTF-8 and no held value nests deeper than a few dozen levels,
  // so the document nests far less than the reader allows. False when that
  // does not hold, reading it back may still succeed: a caller that must
  // know then writes the text and reads it.
  bool export_surely_reads_back() const;

  // Reads a session document into a new state. Accepts each record as an
  // object (any key order, other keys skipped, a repeated key of the record
  // refused) or as an array of its fields in order. Errors carry the reader's
  // message and position, e.g.
  //   ""   -> "EOF while parsing a value at line 1 column 0"
  //   "{}" -> "missing field `turns` at line 1 column 2"
  [[nodiscard]] static JsonResult<SessionState> import_json(std::string_view text);

  // The provider messages for the block protocol: the system prompt (when
  // present), then per turn a user message (its input parts when present,
  // else its input text) and an assistant message (the response, or
  // "(no response)" when it is empty). The last turn gives no assistant
  // message while its response is empty, so a request never ends with an
  // invented answer. A `binding` that is not blank after trimming is placed,
  // unchanged, as a user message right before the last turn's input.
  std::vector<Message> to_messages_with_bindings(std::optional<std::string> binding) const;

  // The provider messages for native tool calling: the system prompt, then per
  // turn (t counted from 0) the user message, an assistant message and one
  // tool message per native tool result. The assistant text is the native
  // text_content when there is one (even empty), else the response, else "";
  // it carries `tool_calls` when the native turn has any, each
  // {"id": id or "call_<t>_<k>", "type": "function",
  //  "function": {"name": provider_name, "arguments": <compact JSON text>}}.
  // The last turn gives no assistant message while it has neither a response
  // nor a native assistant turn. Tool messages: the result as compact JSON
  // text, `tool_call_id` = call_id (when present), `name` = provider_name.
  std::vector<Message> to_messages_native_openai() const;

  friend bool operator==(const SessionState&, const SessionState&) = default;
};

}  // namespace orvalin
