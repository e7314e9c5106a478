#include "engine/internal/orchestrator_callbacks.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>

#include "json/value_helpers.h"

namespace orvalin {

namespace {

// The payload's "segment" when it is a non-negative integer, else 0.
std::uint64_t segment_of(const Json& payload) {
  auto it = payload.find("segment");
  if (it == payload.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const std::int64_t v = it->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint64_t>(v) : 0;
  }
  return 0;
}

// `whole` begins with `prefix`.
bool begins_with(std::string_view whole, std::string_view prefix) {
  return prefix.size() <= whole.size() && std::memcmp(whole.data(), prefix.data(), prefix.size()) == 0;
}

// The string member `key` of the object `payload`, or null.
std::string* string_member(Json& payload, std::string_view key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &it->get_ref<std::string&>() : nullptr;
}

// A text entry joins the shared text of its segment when its text
// continues that one's, else its own becomes the segment's. May throw
// `std::bad_alloc`, the entry unchanged then.
void join_shared_text(PartialIntentStream& stream, TextPartialEntry& entry) {
  const std::shared_ptr<const std::string> own = entry.shared->get();
  const std::uint64_t segment = entry.segment;
  auto& slots = stream.shared_texts;
  std::erase_if(slots, [](const auto& slot) { return slot.second.expired(); });
  auto slot = std::find_if(slots.begin(), slots.end(), [segment](const auto& s) { return s.first == segment; });
  if (slot == slots.end()) {
    slots.emplace_back(segment, std::const_pointer_cast<SharedPartialText>(entry.shared));
    return;
  }
  std::shared_ptr<SharedPartialText> shared = slot->second.lock();
  if (shared == entry.shared) return;
  std::shared_ptr<const std::string> newest = shared ? shared->get() : nullptr;
  if (own && newest && begins_with(*own, *newest)) {
    if (newest->size() < own->size()) shared->set(own);
    entry.shared = std::move(shared);
    return;
  }
  slot->second = std::const_pointer_cast<SharedPartialText>(entry.shared);
}

// The syntax of the text entries of the form of `form` (a payload whose
// "text", "delta" and, with `raw`, "raw" are empty strings): the last one
// written when it fits, else one written now.
const std::shared_ptr<const PartialSyntax>& syntax_of(PartialIntentStream& stream, Json form, bool raw) {
  if (!stream.syntax || !stream.syntax->fits(form, raw)) {
    stream.syntax = PartialSyntax::of(std::move(form), raw);
    stream.syntax_form.reset();
  }
  return stream.syntax;
}

// A "response_text" partial of text `text` in segment `segment`: the delta
// state takes the text and, while a handler listens, the outbox gets its
// entry, of the syntax `syntax()` gives (called only then). What can fail
// comes before the delta state takes the text.
template <class Syntax>
void queue_text(PartialIntentStream& stream, bool listening, IntentId&& id, std::uint64_t segment,
                std::shared_ptr<const std::string>&& text, Syntax&& syntax) {
  if (!listening) {
    stream.deltas.with([&](PartialIntentState& state) {
      state.store_text(stream.agent, id.name(), segment, std::move(text));
    });
    return;
  }
  auto shared = std::make_shared<SharedPartialText>(text);
  if (stream.outbox.size() == stream.outbox.capacity()) stream.outbox.reserve(2 * stream.outbox.size() + 1);
  std::shared_ptr<const PartialSyntax> written = syntax();
  const std::size_t length = text->size();
  const std::size_t delta_length = stream.deltas.with([&](PartialIntentState& state) {
    return state.response_text_delta_size(stream.agent, id.name(), segment, std::move(text));
  });
  stream.outbox.push_back(PartialEntry{
      std::move(id), TextPartialEntry{segment, std::move(shared), length, length - delta_length, std::move(written)}});
}

// A partial that passes whole.
void queue_whole(PartialIntentStream& stream, bool listening, IntentId&& id, Json&& payload) {
  if (listening) stream.outbox.push_back(PartialEntry{std::move(id), JsonPartial{std::move(payload)}});
}

// A text partial: a text entry of its form. Partials of one form share the
// syntax written for the first; one of the form the syntax was written
// for takes it without building its payload.
void take_partial(PartialIntentStream& stream, bool listening, IntentId&& id, TextPartial&& partial) {
  if (id.kind != IntentKind::ResponseText) {
    queue_whole(stream, listening, std::move(id), partial_payload(PartialIntent(std::move(partial))));
    return;
  }
  const std::pair<std::uint64_t, bool> form(partial.segment, partial.raw);
  queue_text(stream, listening, std::move(id), partial.segment, std::move(partial.text), [&] {
    if (stream.syntax && stream.syntax_form == form) return stream.syntax;
    Json payload = text_partial_payload(form.first, form.second, {});
    payload["delta"] = std::string();
    const auto& written = syntax_of(stream, std::move(payload), form.second);
    stream.syntax_form = form;
    return written;
  });
}

// A JSON partial: whole, unless it is a "response_text" one with a string
// "text", whose text is taken apart as a text partial's is: it moves into
// a shared text, and "raw", when it is that text, is let go too.
void take_partial(PartialIntentStream& stream, bool listening, IntentId&& id, JsonPartial&& partial) {
  Json& payload = partial.payload;
  std::string* text = id.kind == IntentKind::ResponseText ? string_member(payload, "text") : nullptr;
  if (text == nullptr) {
    queue_whole(stream, listening, std::move(id), std::move(payload));
    return;
  }
  std::string* raw = string_member(payload, "raw");
  const bool raw_apart = raw != nullptr && *raw == *text;
  auto apart = std::make_shared<const std::string>(std::move(*text));
  std::string().swap(*text);
  if (raw_apart) std::string().swap(*raw);
  queue_text(stream, listening, std::move(id), segment_of(payload), std::move(apart), [&] {
    payload["delta"] = std::string();
    return syntax_of(stream, std::move(payload), raw_apart);
  });
}

}  // namespace

void share_partial_texts(PartialIntentStream& stream, std::vector<PartialEntry>& entries) noexcept {
  for (PartialEntry& entry : entries) {
    TextPartialEntry* text = std::get_if<TextPartialEntry>(&entry.partial);
    if (text == nullptr) continue;
    try {
      join_shared_text(stream, *text);
    } catch (...) {
      // Out of memory: this partial keeps its own text.
    }
  }
}

IntentCallback make_ready_intent_callback(std::shared_ptr<ReadyIntentQueue> ready) {
  return [ready = std::move(ready)](const std::string& name, Json payload) {
    try {
      IntentId id = read_intent_id(name);
      ready->pending->with([&](std::vector<PendingIntent>& queue) {
        for (const PendingIntent& queued : queue) {
          if (queued.id == id && json_equal(queued.payload, payload)) return;
        }
        queue.push_back(PendingIntent{std::move(id), std::move(payload), ready->writer});
      });
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Out of memory: the intent is dropped; the orchestrator must not see
      // a failure.
    }
  };
}

PartialCallback make_partial_intent_callback(std::shared_ptr<PartialIntentStream> stream) {
  return [stream = std::move(stream)](const std::string& name, PartialIntent partial) {
    try {
      // Without a handler no entry is queued: the delta state advances all
      // the same, but no delta is made for it.
      const bool listening = stream->handler->with([](const IntentPartialHandler& h) { return h != nullptr; });
      IntentId id = read_intent_id(name);
      std::visit([&](auto&& kind) { take_partial(*stream, listening, std::move(id), std::move(kind)); },
                 std::move(partial));
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Out of memory: this partial is dropped.
    }
  };
}

}  // namespace orvalin
