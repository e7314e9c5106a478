// The session document without an intermediate JSON value: an export is
// written once per run at least, and building the value first copied every
// text of the session twice before writing it.
#include "session-state/internal/session_export_writer.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "json/writer.h"

namespace orvalin {
namespace {

void newline(std::size_t depth, std::string& out) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

// A held JSON value at `depth`, laid out as the pretty writer lays it out.
void value_at(const Json& j, std::size_t depth, std::string& out) { write_pretty(j, depth, out); }

// One record: "{", then its members each on its own line at depth + 1, then
// "}" at `depth`. Every record here has at least one member.
class Record {
 public:
  Record(std::size_t depth, std::string& out) : depth_(depth), out_(out) { out_.push_back('{'); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Starts the member `key`; its value is written next, at `depth()`.
  std::string& key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    newline(depth_ + 1, out_);
    write_json_string(key, out_);
    out_ += ": ";
    return out_;
  }
  std::size_t depth() const { return depth_ + 1; }

  void text(std::string_view key, std::string_view value) { write_json_string(value, this->key(key)); }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    std::string& out = this->key(key);
    if (value) {
      write_json_string(*value, out);
    } else {
      out += "null";
    }
  }
  void value(std::string_view key, const Json& value) { value_at(value, depth(), this->key(key)); }
  void optional_value(std::string_view key, const std::optional<Json>& value) {
    std::string& out = this->key(key);
    if (value) {
      value_at(*value, depth(), out);
    } else {
      out += "null";
    }
  }
  template <class T, class Write>
  void list(std::string_view key, const std::vector<T>& items, Write write) {
    std::string& out = this->key(key);
    if (items.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const T& item : items) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth() + 1, out);
      write(item, depth() + 1, out);
    }
    newline(depth(), out);
    out.push_back(']');
  }

  ~Record() {
    newline(depth_, out_);
    out_.push_back('}');
  }

 private:
  std::size_t depth_;
  std::string& out_;
  bool first_ = true;
};

void write_text(const std::string& text, std::size_t, std::string& out) { write_json_string(text, out); }

void write_call(const NativeToolCallRecord& call, std::size_t depth, std::string& out) {
  Record r(depth, out);
  r.optional_text("id", call.id);
  r.text("provider_name", call.provider_name);
  r.text("canonical_name", call.canonical_name);
  r.text("action_kind", call.action_kind);
  r.value("arguments", call.arguments);
}

void write_result(const NativeToolResult& result, std::size_t depth, std::string& out) {
  Record r(depth, out);
  r.optional_text("call_id", result.call_id);
  r.text("provider_name", result.provider_name);
  r.text("canonical_name", result.canonical_name);
  r.text("action_kind", result.action_kind);
  r.value("arguments", result.arguments);
  r.value("result", result.result);
}

void write_assistant_turn(const NativeAssistantTurn& turn, std::size_t depth, std::string& out) {
  Record r(depth, out);
  r.optional_text("text_content", turn.text_content);
  r.list("tool_calls", turn.tool_calls, write_call);
  r.optional_value("structured_output", turn.structured_output);
}

void write_turn(const Turn& turn, std::size_t depth, std::string& out) {
  Record r(depth, out);
  r.text("input", turn.input);
  if (turn.input_parts) r.list("inputParts", *turn.input_parts, value_at);
  r.text("model_response", turn.model_response);
  if (turn.protocol) r.text("protocol", *turn.protocol);
  if (turn.native_assistant_turn) write_assistant_turn(*turn.native_assistant_turn, r.depth(), r.key("nativeAssistantTurn"));
  if (turn.native_tool_results) r.list("nativeToolResults", *turn.native_tool_results, write_result);
}

void write_cursor(const BindingCursor& cursor, std::size_t depth, std::string& out) {
  Record r(depth, out);
  std::string& index = r.key("turnIndex");
  if (cursor.turn_index) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *cursor.turn_index);
    (void)ec;
    index.append(digits, end);
  } else {
    index += "null";
  }
  r.text("role", cursor.role);
  r.optional_text("input", cursor.input);
}

// The room the document takes: its texts as written (escapes and quotes
// counted, `json_string_size`) and a bound on the layout around them; the
// held JSON values are left to the string's own growth. Counted exactly
// rather than by the texts' bytes: a long answer's line breaks are written
// two bytes each, and a hint short of them by one byte made the string
// double its room and copy the whole document once more, both held at once.
std::size_t size_hint(const SessionState& state) {
  constexpr std::size_t kRecordLayout = 256;
  const auto text = [](const std::string& s) { return json_string_size(s); };
  std::size_t n = kRecordLayout + (state.system_prompt ? text(*state.system_prompt) : 0);
  for (const Turn& turn : state.turns) {
    n += kRecordLayout + text(turn.input) + text(turn.model_response);
    if (turn.native_assistant_turn && turn.native_assistant_turn->text_content) {
      n += kRecordLayout + text(*turn.native_assistant_turn->text_content);
    }
  }
  for (const std::string& name : state.stack) n += 16 + text(name);
  if (state.binding_cursor && state.binding_cursor->input) n += kRecordLayout + text(*state.binding_cursor->input);
  return n;
}

}  // namespace

void write_session_document(const SessionState& state, std::string& out) {
  out.reserve(out.size() + size_hint(state));
  Record r(0, out);
  r.optional_text("systemPrompt", state.system_prompt);
  r.list("turns", state.turns, write_turn);
  r.list("stack", state.stack, write_text);
  r.optional_value("initialInput", state.initial_input);
  if (state.binding_cursor) write_cursor(*state.binding_cursor, r.depth(), r.key("bindingCursor"));
}

}  // namespace orvalin
