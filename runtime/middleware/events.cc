/*
 * Builds the middleware event documents in two ways: as compact JSON text written piece by piece,
 * and as Json values. Each text writer reserves room with `context_room`, opens the object with
 * `open_event`, adds its own members, and ends with `close_event`, which writes "context", an
 * optional last member and the closing brace. `EventContext::write` and `serialize` both walk the
 * settings through `each_model_setting`, so the text and the value list the same settings in the
 * same order. `make_event_context` takes "rootAgent" from the stack before it moves the stack in.
 */
#include "middleware/events.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "json/writer.h"

namespace orvalin {
namespace {

// Fixed texts of the documents.
constexpr std::string_view kRunStart = "run_start";
constexpr std::string_view kRunComplete = "run_complete";
constexpr std::string_view kLlmStart = "llm_start";
constexpr std::string_view kLlmEnd = "llm_end";
constexpr std::string_view kIntent = "intent";
constexpr std::string_view kError = "error";
constexpr std::string_view kSubEngineStart = "sub_engine_start";
constexpr std::string_view kSubEngineComplete = "sub_engine_complete";

// An absent text gives a default-constructed Json; a present one is copied in as a string.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// An object with its first member "type"; the callers add the rest in
// document order.
Json typed(std::string_view type) {
  Json doc = Json::object();
  doc["type"] = type;
  return doc;
}

// Members are added in the order the header's table gives for sub-engine events: type, helper,
// session, context.
Json sub_engine_event(std::string_view type, std::string helper, Json session, const EventContext& context) {
  Json doc = typed(type);
  doc["helper"] = std::move(helper);
  doc["session"] = std::move(session);
  doc["context"] = context.serialize();
  return doc;
}

// The model settings of a context that are present, in document order,
// each given to `f` as its key and its value (a std::string or a Json): the
// one list that the writer and `serialize` both follow.
template <class F>
void each_model_setting(const ModelOverrides& settings, F&& f) {
  // Each absent setting is skipped. `f` gets a std::string for model, provider, url and api_key,
  // and a Json for config and headers, so a present config that holds null still reaches `f`.
  if (settings.model) f("model", *settings.model);
  if (settings.provider) f("provider", *settings.provider);
  if (settings.config) f("config", *settings.config);
  if (settings.url) f("url", *settings.url);
  if (settings.headers) f("headers", *settings.headers);
  if (settings.api_key) f("api_key", *settings.api_key);
}

// Direct writing: the member texts below are the documents' keys as
// `write_compact` writes them (plain ASCII, nothing to escape).
void write_optional_text(const std::optional<std::string>& text, std::string& out) {
  if (text) {
    write_json_string(*text, out);
  } else {
    // Absent is written as the literal null, as the context document requires for systemPrompt and
    // rawBlock.
    out += "null";
  }
}

// `{"type":"<type>"` (the document left open).
void open_event(std::string_view type, std::string& out) {
  // The object is left open with no closing brace; `close_event` must be called later to finish
  // it.
  out += R"({"type":)";
  write_json_string(type, out);
}

// The member that follows "context" in the intent and error events.
struct LastMember {
  std::string_view key;  // as written: `,"<key>":`
  // Held by reference: a LastMember must not outlive the Json it names. Each caller builds one
  // from its own parameter and uses it within the same call.
  const Json& value;
};

// `,"context":<context>` then `last` when given, and the closing brace: the
// end of every event document, whose "context" is the last member or the
// one before it.
void close_event(const EventContext& context, std::string& out, std::optional<LastMember> last = std::nullopt) {
  // "context" always comes before `last`, which puts "value" and "error" after it, as the intent
  // and error layouts require.
  out += R"(,"context":)";
  context.write(out);
  if (last) {
    out += last->key;
    write_compact(last->value, out);
  }
  out.push_back('}');
}

// Room for the texts most events carry, so that the writing grows the text
// at most a few times.
std::size_t context_room(const EventContext& context) {
  // For example, with agents "main" and "main" and stack {"main","helperA"}: 160 + 4 + 4 + (4+3) +
  // (7+3) = 185. The 3 per name allows for its two quotes and a comma. The prompt and raw block
  // each add an eighth of their size as slack for escapes.
  std::size_t room = 160 + context.active_agent.size() + context.root_agent.size();
  for (const std::string& name : context.stack) room += name.size() + 3;
  if (context.system_prompt) room += context.system_prompt->size() + context.system_prompt->size() / 8;
  if (context.raw_block) room += context.raw_block->size() + context.raw_block->size() / 8;
  return room;
}

}  // namespace

void EventContext::write(std::string& out) const {
  out += R"({"activeAgent":)";
  write_json_string(active_agent, out);
  out += R"(,"stack":[)";
  // A comma goes before every name except the first, so an empty stack gives "[]".
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_json_string(stack[i], out);
  }
  out += R"(],"rootAgent":)";
  write_json_string(root_agent, out);
  out += R"(,"systemPrompt":)";
  write_optional_text(system_prompt, out);
  out += R"(,"rawBlock":)";
  write_optional_text(raw_block, out);
  each_model_setting(model_call, [&](const char* key, const auto& value) {
    out += R"(,")";
    out += key;
    out += R"(":)";
    // The branch is chosen at compile time. Json settings go through `write_compact`, so a present
    // config that holds null is written as null rather than being left out.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      write_json_string(value, out);
    } else {
      write_compact(value, out);
    }
  });
  out.push_back('}');
}

namespace {

std::string write_run_event(std::string_view type, std::string_view session_text, const EventContext& context) {
  std::string out;
  // The 64 extra bytes cover the type text and the fixed key texts.
  out.reserve(context_room(context) + session_text.size() + 64);
  open_event(type, out);
  out += R"(,"session":)";
  // The session text is inserted exactly as given and is not checked. Anything that is not compact
  // JSON makes the whole document invalid.
  out += session_text;
  close_event(context, out);
  return out;
}

}  // namespace

std::string write_run_start_event(std::string_view session_text, const EventContext& context) {
  return write_run_event(kRunStart, session_text, context);
}

std::string write_run_complete_event(std::string_view session_text, const EventContext& context) {
  return write_run_event(kRunComplete, session_text, context);
}

std::string write_intent_event(std::string_view name, const EventContext& context, const Json& value) {
  std::string out;
  out.reserve(context_room(context) + name.size() + 256);
  open_event(kIntent, out);
  out += R"(,"name":)";
  write_json_string(name, out);
  // The payload goes after "context" because the intent layout puts "value" last.
  close_event(context, out, LastMember{R"(,"value":)", value});
  return out;
}

std::string write_llm_end_event(const Json& output, const Json& metadata, const EventContext& context) {
  std::string out;
  out.reserve(context_room(context) + 512);
  open_event(kLlmEnd, out);
  out += R"(,"response":)";
  // There are three shapes. An object keeps its members, with "metadata" replaced or appended. A
  // string is wrapped as "text". Anything else is wrapped as "value".
  if (output.is_object()) {
    // The members in their order, the first "metadata" (keys are unique)
    // written as the new value in its place.
    bool placed = false;
    bool first = true;
    out.push_back('{');
    for (const auto& [key, member] : output.items()) {
      // `std::exchange` returns the old flag and clears it, so every member except the first is
      // preceded by a comma.
      if (!std::exchange(first, false)) out.push_back(',');
      write_json_string(key, out);
      out.push_back(':');
      // `placed` means only the first "metadata" member is replaced. Once set, any later one is
      // written as it stands.
      if (!placed && key == "metadata") {
        placed = true;
        write_compact(metadata, out);
      } else {
        write_compact(member, out);
      }
    }
    // If no "metadata" member was found, it is appended last. For an empty object `first` is still
    // true, so no comma is written: {} becomes {"metadata":...}.
    if (!placed) {
      if (!first) out.push_back(',');
      out += R"("metadata":)";
      write_compact(metadata, out);
    }
    out.push_back('}');
  } else {
    // For example, output 5 gives {"value":5,"metadata":...}, and output "hi" gives
    // {"text":"hi","metadata":...}.
    out += output.is_string() ? R"({"text":)" : R"({"value":)";
    write_compact(output, out);
    out += R"(,"metadata":)";
    write_compact(metadata, out);
    out.push_back('}');
  }
  close_event(context, out);
  return out;
}

namespace {

std::string write_sub_engine_event(std::string_view type, std::string_view helper, const Json& session,
                                   const EventContext& context) {
  std::string out;
  out.reserve(context_room(context) + helper.size() + 512);
  open_event(type, out);
  out += R"(,"helper":)";
  write_json_string(helper, out);
  out += R"(,"session":)";
  write_compact(session, out);
  close_event(context, out);
  return out;
}

}  // namespace

std::string write_sub_engine_start_event(std::string_view helper, const Json& session, const EventContext& context) {
  return write_sub_engine_event(kSubEngineStart, helper, session, context);
}

std::string write_sub_engine_complete_event(std::string_view helper, const Json& session,
                                            const EventContext& context) {
  return write_sub_engine_event(kSubEngineComplete, helper, session, context);
}

std::string write_llm_start_event(std::string_view prompt, const EventContext& context) {
  std::string out;
  out.reserve(context_room(context) + prompt.size() + 64);
  open_event(kLlmStart, out);
  out += R"(,"prompt":)";
  write_json_string(prompt, out);
  close_event(context, out);
  return out;
}

std::string write_error_event(const std::optional<Json>& session, const EventContext& context, const Json& error) {
  std::string out;
  out.reserve(context_room(context) + 256);
  open_event(kError, out);
  out += R"(,"session":)";
  if (session) {
    write_compact(*session, out);
  } else {
    // An absent session is still written as a member, with the value null, so the error layout
    // keeps its four members.
    out += "null";
  }
  // "error" follows "context", as the error layout requires.
  close_event(context, out, LastMember{R"(,"error":)", error});
  return out;
}

Json EventContext::serialize() const {
  Json doc = Json::object();
  doc["activeAgent"] = active_agent;
  doc["stack"] = stack;
  doc["rootAgent"] = root_agent;
  doc["systemPrompt"] = optional_text(system_prompt);
  doc["rawBlock"] = optional_text(raw_block);
  // The assignment works for both kinds of setting; Json-valued ones keep a null they hold.
  each_model_setting(model_call, [&](const char* key, const auto& value) { doc[key] = value; });
  return doc;
}

EventContext make_event_context(std::string active_agent, std::vector<std::string> stack,
                                std::string_view engine_agent, std::optional<std::string> raw_block,
                                std::optional<std::string> system_prompt) {
  EventContext context;
  // This must run before `stack` is moved at the next-but-one line. Reading the moved-from vector
  // there would leave rootAgent undefined in practice.
  context.root_agent = stack.empty() ? std::string(engine_agent) : stack.front();
  context.active_agent = std::move(active_agent);
  context.stack = std::move(stack);
  context.system_prompt = std::move(system_prompt);
  context.raw_block = std::move(raw_block);
  return context;
}

std::optional<std::string> intent_raw_block(const Json& payload) {
  // A payload that is not an object has no raw block. The same is true when "_raw" is missing or
  // is not a string.
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("_raw");
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json sub_engine_start_event(std::string helper, Json session, const EventContext& context) {
  // This builds the document as a Json value, for callers that need one;
  // `write_sub_engine_start_event` writes the same document directly as text.
  return sub_engine_event(kSubEngineStart, std::move(helper), std::move(session), context);
}

Json sub_engine_complete_event(std::string helper, Json session, const EventContext& context) {
  return sub_engine_event(kSubEngineComplete, std::move(helper), std::move(session), context);
}

}  // namespace orvalin
