// The session document without an intermediate JSON value: an export is
// written once per run at least, and building the value first copied every
// text of the session twice before writing it.
#include "session-state/internal/session_export_writer.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/utf8.h"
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

// The deepest held value `export_surely_reads_back` vouches for: held
// values sit at most six levels down the document (a native call's
// arguments), and the reader allows 127.
constexpr std::size_t kSureValueDepth = 64;

bool utf8_text(std::string_view s) { return !text::utf8_error(s); }
bool utf8_text(const std::string& s) { return utf8_text(std::string_view(s)); }
bool utf8_text(const std::optional<std::string>& s) { return !s || utf8_text(*s); }

// Whether `j`, held `depth` containers deep in its value, and all it holds
// is written as UTF-8 within the depth vouched for. Binary values are never
// vouched for.
bool sure_value(const Json& j, std::size_t depth) {
  switch (j.type()) {
    case Json::value_t::string:
      return utf8_text(j.get_ref<const std::string&>());
    case Json::value_t::array:
      if (depth >= kSureValueDepth) return false;
      for (const Json& e : j) {
        if (!sure_value(e, depth + 1)) return false;
      }
      return true;
    case Json::value_t::object:
      if (depth >= kSureValueDepth) return false;
      for (const auto& [key, v] : j.items()) {
        if (!utf8_text(key) || !sure_value(v, depth + 1)) return false;
      }
      return true;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    default:
      return true;
  }
}
bool sure_value(const std::optional<Json>& j) { return !j || sure_value(*j, 0); }

bool sure_call(const NativeToolCallRecord& call) {
  return utf8_text(call.id) && utf8_text(call.provider_name) && utf8_text(call.canonical_name) &&
         utf8_text(call.action_kind) && sure_value(call.arguments, 0);
}

bool sure_result(const NativeToolResult& result) {
  return utf8_text(result.call_id) && utf8_text(result.provider_name) && utf8_text(result.canonical_name) &&
         utf8_text(result.action_kind) && sure_value(result.arguments, 0) && sure_value(result.result, 0);
}

bool sure_turn(const Turn& turn) {
  if (!utf8_text(turn.input) || !utf8_text(turn.model_response) || !utf8_text(turn.protocol)) return false;
  if (turn.input_parts) {
    for (const Json& part : *turn.input_parts) {
      if (!sure_value(part, 0)) return false;
    }
  }
  if (const auto& assistant = turn.native_assistant_turn) {
    if (!utf8_text(assistant->text_content) || !sure_value(assistant->structured_output)) return false;
    for (const NativeToolCallRecord& call : assistant->tool_calls) {
      if (!sure_call(call)) return false;
    }
  }
  if (turn.native_tool_results) {
    for (const NativeToolResult& result : *turn.native_tool_results) {
      if (!sure_result(result)) return false;
    }
  }
  return true;
}

}  // namespace

// The written document is UTF-8 exactly when its texts are: the writer
// adds ASCII around them and escapes only into ASCII.
bool SessionState::export_surely_reads_back() const {
  if (!utf8_text(system_prompt) || !sure_value(initial_input)) return false;
  for (const Turn& turn : turns) {
    if (!sure_turn(turn)) return false;
  }
  for (const std::string& name : stack) {
    if (!utf8_text(name)) return false;
  }
  return !binding_cursor || (utf8_text(binding_cursor->role) && utf8_text(binding_cursor->input));
}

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
