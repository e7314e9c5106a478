#include "drivers/openai_stream.h"

#include <cstring>

#include "drivers/openai_texts.h"
#include "json/source.h"
#include "json/text_cursor.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin::openai {

namespace {

// A non-negative JSON integer kept in 32 bits (higher bits dropped); else 0.
std::uint32_t counter(const Json* value) {
  if (!value || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  std::int64_t v = value->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint32_t>(v);
}

// One tool-call piece as `buffer_piece` takes it: the direct reader reads
// it from the text, `piece_of` from a parsed piece.
struct ToolCallPiece {
  std::uint32_t index = 0;
  std::optional<std::string> id;         // "id" when a string
  std::optional<std::string> name;       // function "name" when a string
  std::optional<std::string> arguments;  // function "arguments" when a string
};

// Step 3: one tool-call piece into the table.
void buffer_piece(ToolCallTable& table, ToolCallPiece&& piece) {
  BufferedToolCall& entry = table[piece.index];
  if (piece.id) entry.id = std::move(*piece.id);
  // Some services repeat "name": "" beside every argument piece; that must
  // not wipe the name the first piece gave.
  if (piece.name && (!piece.name->empty() || !entry.name || entry.name->empty())) entry.name = std::move(*piece.name);
  if (piece.arguments) entry.arguments += *piece.arguments;
}

// The members of a parsed tool-call piece that `buffer_piece` reads (any
// JSON value: what is not an object has none, and is the piece of index
// 0).
ToolCallPiece piece_of(const Json& piece) {
  ToolCallPiece read;
  read.index = counter(json_member(piece, "index"));
  if (const Json* id = json_member(piece, "id"); id && id->is_string()) read.id = id->get<std::string>();
  const Json* function = json_member(piece, "function");
  if (!function) return read;
  if (const Json* name = json_member(*function, "name"); name && name->is_string()) read.name = name->get<std::string>();
  if (const Json* args = json_member(*function, "arguments"); args && args->is_string()) {
    read.arguments = args->get<std::string>();
  }
  return read;
}

// The usage member to read: the top-level "usage" object, else Groq's
// "x_groq"."usage" object; none otherwise (a null "usage" is what every chunk
// but the last carries under "include_usage", and is no report of zeros).
const Json* usage_object(const Json& doc) {
  if (const Json* u = json_member(doc, "usage"); u && u->is_object()) return u;
  if (const Json* groq = json_member(doc, "x_groq"); groq && groq->is_object()) {
    if (const Json* u = json_member(*groq, "usage"); u && u->is_object()) return u;
  }
  return nullptr;
}

// The members `read_document_text` reads, taken from the text with the
// cursor `parse_json` uses: every member it does not read is checked as
// `parse_json` would parse it, without being built, so a text fails here
// exactly when it would fail there, the nesting budget included. Any failure, and
// any form the reader leaves to the parsed path, is a `false` from `read`.
class DirectDocument {
 public:
  explicit DirectDocument(std::string_view text) : cursor_(text) {}

  // The whole text; false: to be parsed and handled instead.
  bool read() {
    cursor_.skip_blanks();
    if (cursor_.peek() != '{') return false;
    bool choices = false, error = false, usage_seen = false;
    return read_object([&](std::string_view key) {
      if (is(key, "choices")) return once(choices) && read_choices();
      if (is(key, "error")) return once(error) && read_null();
      if (is(key, "usage")) return once(usage_seen) && read_usage_member();
      if (is(key, "x_groq")) return false;
      return skip();
    }) && cursor_.finish().has_value();
  }

  std::optional<std::string> content;
  std::optional<std::string> finish_reason;
  // The pieces of the delta's "tool_calls" when it is an array, in order;
  // the top-level "usage" when it is an object, parsed as it stands.
  std::vector<ToolCallPiece> tool_calls;
  std::optional<Json> usage;

 private:
  // Whether `key` is `word`: a length test, then a comparison of a known
  // length, inlined.
  template <std::size_t N>
  static bool is(std::string_view key, const char (&word)[N]) {
    return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
  }

  // A member read twice would be the later one's value in the parsed
  // object: left to that path.
  static bool once(bool& seen) { return !std::exchange(seen, true); }

  [[gnu::always_inline]] bool skip() { return cursor_.check_value().has_value(); }

  // `member(key)` is called with the cursor after the colon and its blanks,
  // the key's view valid until the next string is read.
  template <class Member>
  bool read_object(Member&& member) {
    if (!cursor_.enter()) return false;
    auto empty = cursor_.open_object();
    if (!empty) return false;
    while (!*empty) {
      auto key = cursor_.parse_key(key_scratch_);
      if (!key || !cursor_.expect_colon()) return false;
      cursor_.skip_blanks();
      if (!member(*key)) return false;
      auto closed = cursor_.next_member();
      if (!closed) return false;
      if (*closed) break;
    }
    cursor_.leave();
    return true;
  }

  // "choices": the first element of an array is the choice; the rest and
  // any other value are only checked.
  bool read_choices() {
    if (cursor_.peek() != '[') return skip();
    if (!cursor_.enter()) return false;
    auto empty = cursor_.open_array();
    if (!empty) return false;
    bool first = true;
    while (!*empty) {
      cursor_.skip_blanks();
      if (!(std::exchange(first, false) ? read_choice() : skip())) return false;
      auto closed = cursor_.next_element();
      if (!closed) return false;
      if (*closed) break;
    }
    cursor_.leave();
    return true;
  }

  bool read_choice() {
    if (cursor_.peek() != '{') return skip();
    bool delta = false, reason = false;
    return read_object([&](std::string_view key) {
      if (is(key, "delta")) return once(delta) && read_delta();
      if (is(key, "finish_reason")) return once(reason) && read_text(finish_reason);
      return skip();
    });
  }

  bool read_delta() {
    if (cursor_.peek() != '{') return skip();
    bool text = false, calls = false;
    return read_object([&](std::string_view key) {
      if (is(key, "content")) return once(text) && read_text(content);
      if (is(key, "tool_calls")) return once(calls) && read_tool_calls();
      return skip();
    });
  }

  // A string into `out`; any other value is checked and leaves it none
  // (also when an earlier member of the key had set it).
  [[gnu::always_inline]] bool read_text(std::optional<std::string>& out) {
    if (cursor_.peek() != '"') {
      out.reset();
      return skip();
    }
    auto text = cursor_.parse_string(value_scratch_);
    if (!text) return false;
    out.emplace(*text);
    return true;
  }
  bool read_null() { return cursor_.peek() == 'n' && skip(); }
  // A value parsed as it stands into `out` when it opens with `open`; any
  // other value is checked and leaves it none.
  bool read_parsed(char open, std::optional<Json>& out) {
    if (cursor_.peek() != open) return skip();
    auto value = cursor_.parse_value();
    if (!value) return false;
    out = std::move(*value);
    return true;
  }
  bool read_usage_member() { return read_parsed('{', usage); }

  // "tool_calls": each element a piece; any other value is checked. A
  // parsed piece keeps the last value of a repeated key, so a later member
  // replaces what an earlier one of its key gave (a repeated "function" all
  // it gave); an element that is no object is a piece of index 0 alone.
  // Out of line: inlined, it would crowd the reading of the content
  // deltas, which most documents are, out of the inliner's budget.
  [[gnu::noinline]] bool read_tool_calls() {
    if (cursor_.peek() != '[') return skip();
    if (!cursor_.enter()) return false;
    auto empty = cursor_.open_array();
    if (!empty) return false;
    while (!*empty) {
      cursor_.skip_blanks();
      ToolCallPiece& piece = tool_calls.emplace_back();
      if (cursor_.peek() != '{') {
        if (!skip()) return false;
      } else if (!read_object([&](std::string_view key) {
                   if (is(key, "index")) return read_counter(piece.index);
                   if (is(key, "id")) return read_text(piece.id);
                   if (is(key, "function")) {
                     piece.name.reset();
                     piece.arguments.reset();
                     return read_function(piece);
                   }
                   return skip();
                 })) {
        return false;
      }
      auto closed = cursor_.next_element();
      if (!closed) return false;
      if (*closed) break;
    }
    cursor_.leave();
    return true;
  }

  bool read_function(ToolCallPiece& piece) {
    if (cursor_.peek() != '{') return skip();
    return read_object([&](std::string_view key) {
      if (is(key, "name")) return read_text(piece.name);
      if (is(key, "arguments")) return read_text(piece.arguments);
      return skip();
    });
  }

  // A non-negative integer kept in 32 bits (higher bits dropped), as
  // `counter` reads it; any other value is checked and gives 0.
  bool read_counter(std::uint32_t& out) {
    out = 0;
    int c = cursor_.peek();
    if (c != '-' && (c < '0' || c > '9')) return skip();
    auto number = cursor_.parse_number();
    if (!number) return false;
    if (const auto* u = std::get_if<std::uint64_t>(&number->v)) out = static_cast<std::uint32_t>(*u);
    return true;
  }

  TextCursor cursor_;
  std::string key_scratch_;
  std::string value_scratch_;
};

}  // namespace

FinishReason finish_reason_from(std::string_view reason) {
  if (reason == "stop") return FinishReason::Stop{};
  if (reason == "length") return FinishReason::Length{};
  if (reason == "tool_calls") return FinishReason::ToolCalls{};
  if (reason == "content_filter") return FinishReason::ContentFilter{};
  return FinishReason::Other{std::string(reason)};
}

TokenUsage read_usage(const Json& usage) {
  TokenUsage u;
  u.prompt_tokens = counter(json_member(usage, "prompt_tokens"));
  u.completion_tokens = counter(json_member(usage, "completion_tokens"));
  u.total_tokens = counter(json_member(usage, "total_tokens"));
  // A present "prompt_tokens_details" is the one read, even when it is not an
  // object (then there are no prompt details at all).
  const Json* details = json_member(usage, "prompt_tokens_details");
  if (!details) details = json_member(usage, "input_tokens_details");
  if (details && !details->is_object()) details = nullptr;
  if (details) u.cached_tokens = counter(json_member(*details, "cached_tokens"));
  const Json* completion = json_member(usage, "completion_tokens_details");
  if (completion && completion->is_object() && completion->contains("reasoning_tokens")) {
    u.reasoning_tokens = counter(json_member(*completion, "reasoning_tokens"));
  } else if (details) {
    u.reasoning_tokens = counter(json_member(*details, "reasoning_tokens"));
  }
  return u;
}

void flush_tool_calls(ToolCallTable& table, std::vector<ModelEvent>& events) {
  // std::map iterates in ascending index order.
  for (auto& [index, entry] : table) {
    if (!entry.id || !entry.name) continue;
    Json arguments;
    if (JsonResult<Json> parsed = parse_json(entry.arguments)) {
      arguments = std::move(*parsed);
    } else if (!entry.arguments.empty()) {
      arguments = Json{{"_raw_arguments", entry.arguments}};
    } else {
      arguments = Json::object();
    }
    events.emplace_back(ModelEvent::ToolCall{std::move(*entry.name), std::move(entry.id), std::move(arguments)});
  }
  table.clear();
}

std::expected<void, std::string> handle_document(ToolCallTable& table, const Json& doc,
                                                std::vector<ModelEvent>& events) {
  if (const Json* error = json_member(doc, "error"); error && !error->is_null()) {
    return std::unexpected(std::string(openai_texts::kStreamingError) + write_compact(*error));
  }
  const Json* choices = json_member(doc, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const Json& choice = choices->front();
    if (const Json* delta = json_member(choice, "delta")) {
      if (const Json* content = json_member(*delta, "content"); content && content->is_string()) {
        events.emplace_back(ModelEvent::TextDelta{content->get<std::string>()});
      }
      if (const Json* pieces = json_member(*delta, "tool_calls"); pieces && pieces->is_array()) {
        for (const Json& piece : *pieces) buffer_piece(table, piece_of(piece));
      }
    }
    if (const Json* reason = json_member(choice, "finish_reason"); reason && reason->is_string()) {
      events.emplace_back(ModelEvent::Finish{finish_reason_from(reason->get_ref<const std::string&>())});
      // Any finish reason ends the answer's tool calls: some services end a
      // tool-calling answer with "stop".
      flush_tool_calls(table, events);
    }
  }
  if (const Json* usage = usage_object(doc)) events.emplace_back(ModelEvent::Usage{read_usage(*usage)});
  return {};
}

bool read_document_text(ToolCallTable& table, std::string_view text, std::vector<ModelEvent>& events) {
  // The end marker is no JSON: the parsed path skips it.
  if (text == openai_texts::kDoneMarker) return true;
  DirectDocument doc(text);
  if (!doc.read()) return false;
  // The order of `handle_document`.
  if (doc.content) events.emplace_back(ModelEvent::TextDelta{std::move(*doc.content)});
  for (ToolCallPiece& piece : doc.tool_calls) buffer_piece(table, std::move(piece));
  if (doc.finish_reason) {
    events.emplace_back(ModelEvent::Finish{finish_reason_from(*doc.finish_reason)});
    flush_tool_calls(table, events);
  }
  if (doc.usage) events.emplace_back(ModelEvent::Usage{read_usage(*doc.usage)});
  return true;
}

std::vector<ModelStreamItem> parse_sse_chunk(OpenAIStreamState& state,
                                             const std::expected<std::string_view, std::string>& piece) {
  std::vector<ModelStreamItem> items;
  parse_sse_chunk(state, piece, items);
  return items;
}

void parse_sse_chunk(OpenAIStreamState& state, const std::expected<std::string_view, std::string>& piece,
                     std::vector<ModelStreamItem>& items) {
  if (!piece) {
    items.clear();
    items.emplace_back(std::unexpected(std::string(openai_texts::kStreamError) + piece.error()));
    return;
  }
  ToolCallTable* table = &state.tool_calls;
  // "data: [DONE]" is no JSON document, so the framing skips it like any
  // other line that does not parse.
  auto direct = [table](std::string_view text, std::vector<ModelEvent>& events) {
    return read_document_text(*table, text, events);
  };
  state.framing.feed(
      *piece, [table](const Json& doc, std::vector<ModelEvent>& events) { return handle_document(*table, doc, events); },
      direct, items);
}

std::vector<ModelStreamItem> finish_stream(OpenAIStreamState& state) {
  std::vector<ModelEvent> events;
  flush_tool_calls(state.tool_calls, events);
  std::vector<ModelStreamItem> items;
  items.reserve(events.size());
  for (ModelEvent& e : events) items.emplace_back(std::move(e));
  return items;
}

}  // namespace orvalin::openai
