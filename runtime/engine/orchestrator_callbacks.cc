#include "engine/internal/orchestrator_callbacks.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// An entry (shared from the start: `make_partial_intent_callback`) joins
// the shared text of its segment when its text continues that one's, else
// its own becomes the segment's. May throw `std::bad_alloc`, the entry
// unchanged then.
void join_shared_text(PartialIntentStream& stream, PartialEntry& entry) {
  const std::shared_ptr<const std::string> own = entry.shared->get();
  const std::uint64_t segment = segment_of(entry.form());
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

// `share_partial_texts` for one entry; may throw `std::bad_alloc`, the entry
// unchanged then.
void share_text(PartialIntentStream& stream, PartialEntry& entry) {
  if (entry.id.kind != IntentKind::ResponseText || !entry.shared) return;
  join_shared_text(stream, entry);
}

// The text of a "response_text" partial handed over whole, taken apart as
// the orchestrator hands a text partial over: its "text" moves into a
// shared text, and "raw", when it is that text, is let go too. False (the
// partial unchanged) when its "text" is not a string.
bool take_text_apart(PartialIntent& partial, bool& raw_apart) {
  std::string* text = string_member(partial.payload, "text");
  if (text == nullptr) return false;
  std::string* raw = string_member(partial.payload, "raw");
  raw_apart = raw != nullptr && *raw == *text;
  partial.text = std::make_shared<const std::string>(std::move(*text));
  std::string().swap(*text);
  if (raw_apart) std::string().swap(*raw);
  return true;
}

}  // namespace

void share_partial_texts(PartialIntentStream& stream, std::vector<PartialEntry>& entries) noexcept {
  for (PartialEntry& entry : entries) {
    try {
      share_text(stream, entry);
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
      // Without a handler the payload is dropped: the delta state advances
      // all the same, but no delta is made for it.
      const bool listening = stream->handler->with([](const IntentPartialHandler& h) { return h != nullptr; });
      IntentId id = read_intent_id(name);
      // A text block's partial, marked so by the orchestrator, has its text
      // apart and a "raw" that is that text: nothing is read from its
      // payload.
      const std::optional<std::uint64_t> form = partial.text ? partial.text_block_segment : std::nullopt;
      bool raw_apart = form || (partial.payload.is_object() && partial.payload.contains("raw"));
      if (id.kind != IntentKind::ResponseText ||
          (!form && (!partial.payload.is_object() || (!partial.text && !take_text_apart(partial, raw_apart))))) {
        // Any other partial passes whole.
        if (!listening) return;
        stream->outbox.push_back(
            PartialEntry{std::move(id), partial.text ? partial.filled() : std::move(partial.payload)});
        return;
      }
      const std::uint64_t segment = form ? *form : segment_of(partial.payload);
      std::shared_ptr<const std::string> text = std::move(partial.text);
      if (!listening) {
        stream->deltas.with([&](PartialIntentState& state) {
          state.store_text(stream->agent, id.name(), segment, std::move(text));
        });
        return;
      }
      // What can fail comes before the delta state takes the text.
      auto shared = std::make_shared<SharedPartialText>(text);
      if (stream->outbox.size() == stream->outbox.capacity()) stream->outbox.reserve(2 * stream->outbox.size() + 1);
      // Partials of one form share the syntax written for the first. A
      // text block's partial of the segment the syntax was written for is
      // of its form without a comparison; its entry reads the form there
      // (`PartialEntry::form`), and its own payload is let go here.
      const bool known_form = form && stream->syntax && stream->syntax_segment == form;
      if (!known_form) {
        // Handed over bare (`BlockOrchestrator::bare_text_partials`): its
        // form is built here, once per segment.
        if (form && partial.payload.is_null()) partial.payload = text_block_partial_payload(*form);
        partial.payload["delta"] = std::string();
        if (!stream->syntax || !stream->syntax->fits(partial.payload, raw_apart)) {
          stream->syntax = PartialSyntax::of(partial.payload, raw_apart);
          stream->syntax_segment = form;
        }
      }
      const std::size_t length = text->size();
      const std::size_t delta_length = stream->deltas.with([&](PartialIntentState& state) {
        return state.response_text_delta_size(stream->agent, id.name(), segment, std::move(text));
      });
      PartialEntry entry{std::move(id), known_form ? Json() : std::move(partial.payload)};
      entry.shared = std::move(shared);
      entry.text_length = length;
      entry.delta_from = length - delta_length;
      entry.raw_shared = raw_apart;
      entry.syntax = stream->syntax;
      stream->outbox.push_back(std::move(entry));
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Out of memory: this partial is dropped.
    }
  };
}

}  // namespace orvalin
