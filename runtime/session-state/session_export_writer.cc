// The session document without an intermediate JSON value: an export is
// written once per run at least, and building the value first copied every
// text of the session twice before writing it.
#include "session-state/internal/session_export_writer.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_cursor.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// The deepest held value `export_surely_reads_back` vouches for. Held
// values sit at most six levels down the document (a native call's
// arguments); the check also vouches for one only while the levels around
// it and this stay within the 127 the reader allows open at once.
constexpr std::size_t kSureValueDepth = 64;
constexpr std::size_t kReaderOpenLimit = TextCursor::kNestingBudget - 1;

bool utf8_text(std::string_view s) { return !text::utf8_error(s); }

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

// The session's fields are walked once, by the `walk_*` functions below, in
// the order they are written; what becomes of each part is the sink's.
// Three sinks take the same walk, so that nothing written goes unchecked
// or unsized:
//   - `DocumentWriter` writes the document (`write_session_document`);
//   - `ReadBackCheck` only looks at each text and held value, and at the
//     depth a held value sits at (`export_surely_reads_back`);
//   - `RoomCount` adds up the room the document takes, before it is
//     written.
// A sink is a small handle, passed by value. Each offers:
//   open_record(), member(key, depth, first) -> the sink the member's value
//   goes to, close_record(depth); text(s), null(), number(n),
//   value(json, depth); list(items, depth, walk), which calls
//   `walk(item, depth + 1, sink)` for each item. `depth` is the number of
//   containers around what is written, which is also its indentation.

void newline(std::size_t depth, std::string& out) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

class DocumentWriter {
 public:
  explicit DocumentWriter(std::string& out) : out_(&out) {}

  void open_record() { out_->push_back('{'); }
  DocumentWriter member(std::string_view key, std::size_t depth, bool first) {
    if (!first) out_->push_back(',');
    newline(depth, *out_);
    write_json_string(key, *out_);
    *out_ += ": ";
    return *this;
  }
  void close_record(std::size_t depth) {
    newline(depth, *out_);
    out_->push_back('}');
  }

  void text(std::string_view s) { write_json_string(s, *out_); }
  void null() { *out_ += "null"; }
  void number(std::uint64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    out_->append(digits, end);
  }
  // A held JSON value at `depth`, laid out as the pretty writer lays it out.
  void value(const Json& j, std::size_t depth) { write_pretty(j, depth, *out_); }

  template <class T, class Walk>
  void list(const std::vector<T>& items, std::size_t depth, Walk walk) {
    if (items.empty()) {
      *out_ += "[]";
      return;
    }
    out_->push_back('[');
    bool first = true;
    for (const T& item : items) {
      if (!first) out_->push_back(',');
      first = false;
      newline(depth + 1, *out_);
      walk(item, depth + 1, *this);
    }
    newline(depth, *out_);
    out_->push_back(']');
  }

 private:
  std::string* out_;
};

// The written document is UTF-8 exactly when its texts are: the writer
// adds ASCII around them (the records' keys are this file's own) and
// escapes only into ASCII. It nests deepest in its held values. The first
// doubt ends the looking; the walk goes on without it.
class ReadBackCheck {
 public:
  explicit ReadBackCheck(bool& sure) : sure_(&sure) {}

  void open_record() {}
  ReadBackCheck member(std::string_view, std::size_t, bool) { return *this; }
  void close_record(std::size_t) {}

  void text(std::string_view s) {
    if (*sure_) *sure_ = utf8_text(s);
  }
  void null() {}
  void number(std::uint64_t) {}
  void value(const Json& j, std::size_t depth) {
    if (*sure_) *sure_ = depth + kSureValueDepth <= kReaderOpenLimit && sure_value(j, 0);
  }

  template <class T, class Walk>
  void list(const std::vector<T>& items, std::size_t depth, Walk walk) {
    for (const T& item : items) {
      if (!*sure_) return;
      walk(item, depth + 1, *this);
    }
  }

 private:
  bool* sure_;
};

// The room the document takes: its texts, nulls and numbers as written
// (escapes and quotes counted, `json_string_size`) and a bound on the
// layout around them, `kRecordLayout` a record (its braces, its members'
// keys, separators and indentation, its lists' brackets) and `kItemLayout`
// a list item (its separator and indentation, seven levels deep at most);
// the held JSON values are left to the string's own growth. Counted exactly
// rather than by the texts' bytes: a long answer's line breaks are written
// two bytes each, and a count short of them by one byte made the string
// double its room and copy the whole document once more, both held at once.
class RoomCount {
 public:
  explicit RoomCount(std::size_t& room) : room_(&room) {}

  void open_record() { *room_ += kRecordLayout; }
  RoomCount member(std::string_view, std::size_t, bool) { return *this; }
  void close_record(std::size_t) {}

  void text(std::string_view s) { *room_ += json_string_size(s); }
  void null() { *room_ += 4; }
  void number(std::uint64_t) { *room_ += 20; }
  void value(const Json&, std::size_t) {}

  template <class T, class Walk>
  void list(const std::vector<T>& items, std::size_t depth, Walk walk) {
    for (const T& item : items) {
      *room_ += kItemLayout;
      walk(item, depth + 1, *this);
    }
  }

 private:
  static constexpr std::size_t kRecordLayout = 256;
  static constexpr std::size_t kItemLayout = 16;
  std::size_t* room_;
};

// One record: "{", then its members each on its own line at depth + 1, then
// "}" at `depth`. Every record here has at least one member.
template <class Sink>
class Record {
 public:
  Record(std::size_t depth, Sink sink) : depth_(depth), sink_(sink) { sink_.open_record(); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Starts the member `key`; its value goes to the sink returned, at
  // `depth()`.
  Sink key(std::string_view key) {
    Sink to = sink_.member(key, depth_ + 1, first_);
    first_ = false;
    return to;
  }
  std::size_t depth() const { return depth_ + 1; }

  void text(std::string_view key, std::string_view value) { this->key(key).text(value); }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    Sink to = this->key(key);
    if (value) {
      to.text(*value);
    } else {
      to.null();
    }
  }
  void optional_number(std::string_view key, const std::optional<std::uint64_t>& value) {
    Sink to = this->key(key);
    if (value) {
      to.number(*value);
    } else {
      to.null();
    }
  }
  void value(std::string_view key, const Json& value) { this->key(key).value(value, depth()); }
  void optional_value(std::string_view key, const std::optional<Json>& value) {
    Sink to = this->key(key);
    if (value) {
      to.value(*value, depth());
    } else {
      to.null();
    }
  }
  template <class T, class Walk>
  void list(std::string_view key, const std::vector<T>& items, Walk walk) {
    this->key(key).list(items, depth(), walk);
  }

  ~Record() { sink_.close_record(depth_); }

 private:
  std::size_t depth_;
  Sink sink_;
  bool first_ = true;
};

template <class Sink>
void walk_text(const std::string& text, std::size_t, Sink sink) {
  sink.text(text);
}

template <class Sink>
void walk_value(const Json& value, std::size_t depth, Sink sink) {
  sink.value(value, depth);
}

template <class Sink>
void walk_call(const NativeToolCallRecord& call, std::size_t depth, Sink sink) {
  Record<Sink> r(depth, sink);
  r.optional_text("id", call.id);
  r.text("provider_name", call.provider_name);
  r.text("canonical_name", call.canonical_name);
  r.text("action_kind", call.action_kind);
  r.value("arguments", call.arguments);
}

template <class Sink>
void walk_result(const NativeToolResult& result, std::size_t depth, Sink sink) {
  Record<Sink> r(depth, sink);
  r.optional_text("call_id", result.call_id);
  r.text("provider_name", result.provider_name);
  r.text("canonical_name", result.canonical_name);
  r.text("action_kind", result.action_kind);
  r.value("arguments", result.arguments);
  r.value("result", result.result);
}

template <class Sink>
void walk_assistant_turn(const NativeAssistantTurn& turn, std::size_t depth, Sink sink) {
  Record<Sink> r(depth, sink);
  r.optional_text("text_content", turn.text_content);
  r.list("tool_calls", turn.tool_calls, walk_call<Sink>);
  r.optional_value("structured_output", turn.structured_output);
}

template <class Sink>
void walk_turn(const Turn& turn, std::size_t depth, Sink sink) {
  Record<Sink> r(depth, sink);
  r.text("input", turn.input);
  if (turn.input_parts) r.list("inputParts", *turn.input_parts, walk_value<Sink>);
  r.text("model_response", turn.model_response);
  if (turn.protocol) r.text("protocol", *turn.protocol);
  if (turn.native_assistant_turn) {
    walk_assistant_turn(*turn.native_assistant_turn, r.depth(), r.key("nativeAssistantTurn"));
  }
  if (turn.native_tool_results) r.list("nativeToolResults", *turn.native_tool_results, walk_result<Sink>);
}

template <class Sink>
void walk_cursor(const BindingCursor& cursor, std::size_t depth, Sink sink) {
  Record<Sink> r(depth, sink);
  r.optional_number("turnIndex", cursor.turn_index);
  r.text("role", cursor.role);
  r.optional_text("input", cursor.input);
}

template <class Sink>
void walk_session(const SessionState& state, Sink sink) {
  Record<Sink> r(0, sink);
  r.optional_text("systemPrompt", state.system_prompt);
  r.list("turns", state.turns, walk_turn<Sink>);
  r.list("stack", state.stack, walk_text<Sink>);
  r.optional_value("initialInput", state.initial_input);
  if (state.binding_cursor) walk_cursor(*state.binding_cursor, r.depth(), r.key("bindingCursor"));
}

}  // namespace

bool SessionState::export_surely_reads_back() const {
  bool sure = true;
  walk_session(*this, ReadBackCheck(sure));
  return sure;
}

void write_session_document(const SessionState& state, std::string& out) {
  std::size_t room = 0;
  walk_session(state, RoomCount(room));
  out.reserve(out.size() + room);
  walk_session(state, DocumentWriter(out));
}

}  // namespace orvalin
