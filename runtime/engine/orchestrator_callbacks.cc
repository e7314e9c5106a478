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

// Empties `s` and frees its room (an assignment of an empty string would
// keep the room of the text it held).
void let_go(std::string& s) noexcept { std::string().swap(s); }

// The string member `key` of the object `payload`, or null.
std::string* string_member(Json& payload, std::string_view key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &it->get_ref<std::string&>() : nullptr;
}

// The shared text of `segment` that `text` continues (moved into it, when
// longer), or a new one holding `text`. Its text is `text` in either case.
std::shared_ptr<SharedPartialText> shared_text_for(PartialIntentStream& stream, std::uint64_t segment,
                                                   std::string& text) {
  auto& slots = stream.shared_texts;
  std::erase_if(slots, [](const auto& slot) { return slot.second.expired(); });
  auto slot = std::find_if(slots.begin(), slots.end(), [segment](const auto& s) { return s.first == segment; });
  if (slot != slots.end()) {
    std::shared_ptr<SharedPartialText> shared = slot->second.lock();
    std::shared_ptr<const std::string> newest = shared ? shared->get() : nullptr;
    if (newest && begins_with(text, *newest)) {
      if (newest->size() < text.size()) shared->set(std::make_shared<const std::string>(std::move(text)));
      return shared;
    }
  }
  // `text` moves last: an allocation that fails leaves it where it was.
  auto shared = std::make_shared<SharedPartialText>(nullptr);
  if (slot != slots.end()) {
    slot->second = shared;
  } else {
    slots.emplace_back(segment, shared);
  }
  shared->set(std::make_shared<const std::string>(std::move(text)));
  return shared;
}

// An entry made shared from the start (`make_text_partial_callback`) joins
// the shared text of its segment when its text continues that one's, else
// its own becomes the segment's. May throw `std::bad_alloc`, the entry
// unchanged then.
void join_shared_text(PartialIntentStream& stream, PartialEntry& entry) {
  const std::shared_ptr<const std::string> own = entry.shared->get();
  const std::uint64_t segment = segment_of(entry.payload);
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
  if (entry.id.kind != IntentKind::ResponseText || !entry.payload.is_object()) return;
  if (entry.shared) {
    join_shared_text(stream, entry);
    return;
  }
  std::string* text = string_member(entry.payload, "text");
  std::string* delta = string_member(entry.payload, "delta");
  if (text == nullptr || delta == nullptr) return;
  if (delta->size() > text->size() ||
      std::string_view(*text).substr(text->size() - delta->size()) != std::string_view(*delta)) {
    return;
  }
  std::string* raw = string_member(entry.payload, "raw");
  const bool raw_shared = raw != nullptr && *raw == *text;
  const std::size_t length = text->size();
  const std::size_t delta_from = length - delta->size();
  // The text moves only once nothing can fail (shared_text_for).
  std::shared_ptr<SharedPartialText> shared = shared_text_for(stream, segment_of(entry.payload), *text);
  let_go(*text);
  let_go(*delta);
  if (raw_shared) let_go(*raw);
  entry.shared = std::move(shared);
  entry.text_length = length;
  entry.delta_from = delta_from;
  entry.raw_shared = raw_shared;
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

IntentCallback make_partial_intent_callback(std::shared_ptr<PartialIntentStream> stream) {
  return [stream = std::move(stream)](const std::string& name, Json payload) {
    try {
      // Without a handler the payload is dropped: the delta state advances
      // all the same, but no delta is made for it.
      const bool listening = stream->handler->with([](const IntentPartialHandler& h) { return h != nullptr; });
      IntentId id = read_intent_id(name);
      if (id.kind == IntentKind::ResponseText && payload.is_object()) {
        auto text = payload.find("text");
        if (text != payload.end() && text->is_string()) {
          const std::uint64_t segment = segment_of(payload);
          const std::string& current = text->get_ref<const std::string&>();
          if (!listening) {
            stream->deltas.with([&](PartialIntentState& state) {
              state.store_text(stream->agent, id.name(), segment, current);
            });
            return;
          }
          std::string delta = stream->deltas.with([&](PartialIntentState& state) {
            return state.response_text_delta(stream->agent, id.name(), segment, current);
          });
          payload["delta"] = std::move(delta);
        }
      }
      if (listening) stream->outbox.push_back(PartialEntry{std::move(id), std::move(payload)});
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Out of memory: this partial is dropped.
    }
  };
}

TextPartialCallback make_text_partial_callback(std::shared_ptr<PartialIntentStream> stream) {
  return [stream = std::move(stream)](const std::string& name, Json payload,
                                      std::shared_ptr<const std::string> text) {
    try {
      const bool listening = stream->handler->with([](const IntentPartialHandler& h) { return h != nullptr; });
      IntentId id = read_intent_id(name);
      const std::uint64_t segment = segment_of(payload);
      if (!listening) {
        stream->deltas.with([&](PartialIntentState& state) {
          state.store_text(stream->agent, id.name(), segment, std::move(text));
        });
        return;
      }
      // What can fail comes before the delta state takes the text.
      auto shared = std::make_shared<SharedPartialText>(text);
      payload["delta"] = std::string();
      if (stream->outbox.size() == stream->outbox.capacity()) stream->outbox.reserve(2 * stream->outbox.size() + 1);
      const std::size_t length = text->size();
      const std::size_t delta_length = stream->deltas.with([&](PartialIntentState& state) {
        return state.response_text_delta(stream->agent, id.name(), segment, std::move(text)).size();
      });
      PartialEntry entry{std::move(id), std::move(payload)};
      entry.shared = std::move(shared);
      entry.text_length = length;
      entry.delta_from = length - delta_length;
      entry.raw_shared = true;
      stream->outbox.push_back(std::move(entry));
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Out of memory: this partial is dropped.
    }
  };
}

}  // namespace orvalin
