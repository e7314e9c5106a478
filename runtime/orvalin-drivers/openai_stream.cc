#include "orvalin-drivers/openai_stream.h"

#include "json/source.h"
#include "json/writer.h"
#include "orvalin-drivers/openai_texts.h"

namespace orvalin::openai {

namespace {

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative JSON integer kept in 32 bits (higher bits dropped); else 0.
std::uint32_t counter(const Json* value) {
  if (!value || !value->is_number_integer()) return 0;
  if (value->is_number_unsigned()) return static_cast<std::uint32_t>(value->get<std::uint64_t>());
  std::int64_t v = value->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint32_t>(v);
}

// Step 3: one tool-call piece into the table.
void buffer_piece(ToolCallTable& table, const Json& piece) {
  std::uint32_t index = counter(member(piece, "index"));
  BufferedToolCall& entry = table[index];
  if (const Json* id = member(piece, "id"); id && id->is_string()) entry.id = id->get<std::string>();
  const Json* function = member(piece, "function");
  if (!function) return;
  if (const Json* name = member(*function, "name"); name && name->is_string()) {
    const std::string& n = name->get_ref<const std::string&>();
    // Some services repeat "name": "" beside every argument piece; that must
    // not wipe the name the first piece gave.
    if (!n.empty() || !entry.name || entry.name->empty()) entry.name = n;
  }
  if (const Json* args = member(*function, "arguments"); args && args->is_string()) {
    entry.arguments += args->get_ref<const std::string&>();
  }
}

// The usage member to read: the top-level "usage" object, else Groq's
// "x_groq"."usage" object; none otherwise (a null "usage" is what every chunk
// but the last carries under "include_usage", and is no report of zeros).
const Json* usage_object(const Json& doc) {
  if (const Json* u = member(doc, "usage"); u && u->is_object()) return u;
  if (const Json* groq = member(doc, "x_groq"); groq && groq->is_object()) {
    if (const Json* u = member(*groq, "usage"); u && u->is_object()) return u;
  }
  return nullptr;
}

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
  u.prompt_tokens = counter(member(usage, "prompt_tokens"));
  u.completion_tokens = counter(member(usage, "completion_tokens"));
  u.total_tokens = counter(member(usage, "total_tokens"));
  // A present "prompt_tokens_details" is the one read, even when it is not an
  // object (then there are no prompt details at all).
  const Json* details = member(usage, "prompt_tokens_details");
  if (!details) details = member(usage, "input_tokens_details");
  if (details && !details->is_object()) details = nullptr;
  if (details) u.cached_tokens = counter(member(*details, "cached_tokens"));
  const Json* completion = member(usage, "completion_tokens_details");
  if (completion && completion->is_object() && completion->contains("reasoning_tokens")) {
    u.reasoning_tokens = counter(member(*completion, "reasoning_tokens"));
  } else if (details) {
    u.reasoning_tokens = counter(member(*details, "reasoning_tokens"));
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
  if (const Json* error = member(doc, "error"); error && !error->is_null()) {
    return std::unexpected(std::string(openai_text::kStreamingError) + write_compact(*error));
  }
  const Json* choices = member(doc, "choices");
  if (choices && choices->is_array() && !choices->empty()) {
    const Json& choice = choices->front();
    if (const Json* delta = member(choice, "delta")) {
      if (const Json* content = member(*delta, "content"); content && content->is_string()) {
        events.emplace_back(ModelEvent::TextDelta{content->get<std::string>()});
      }
      if (const Json* pieces = member(*delta, "tool_calls"); pieces && pieces->is_array()) {
        for (const Json& piece : *pieces) buffer_piece(table, piece);
      }
    }
    if (const Json* reason = member(choice, "finish_reason"); reason && reason->is_string()) {
      events.emplace_back(ModelEvent::Finish{finish_reason_from(reason->get_ref<const std::string&>())});
      // Any finish reason ends the answer's tool calls: some services end a
      // tool-calling answer with "stop".
      flush_tool_calls(table, events);
    }
  }
  if (const Json* usage = usage_object(doc)) events.emplace_back(ModelEvent::Usage{read_usage(*usage)});
  return {};
}

std::vector<ModelStreamItem> parse_sse_chunk(OpenAIStreamState& state,
                                             const std::expected<std::string_view, std::string>& piece) {
  if (!piece) {
    std::vector<ModelStreamItem> items;
    items.emplace_back(std::unexpected(std::string(openai_text::kStreamError) + piece.error()));
    return items;
  }
  ToolCallTable* table = &state.tool_calls;
  // "data: [DONE]" is no JSON document, so the framing skips it like any
  // other line that does not parse.
  return state.framing.feed(*piece, [table](const Json& doc, std::vector<ModelEvent>& events) {
    return handle_document(*table, doc, events);
  });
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
