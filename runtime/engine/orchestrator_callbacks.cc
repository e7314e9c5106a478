#include "engine/orchestrator_callbacks.h"

#include <cxxabi.h>

#include <cstdint>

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

}  // namespace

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

}  // namespace orvalin
