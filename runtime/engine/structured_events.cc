#include "engine/engine.h"
#include "engine/internal/engine_state.h"

namespace orvalin {

std::uint64_t OrvalinEngine::next_structured_seq() {
  return state_->streaming.structured_events->with([](JsonlEventBuffer& b) { return b.next_seq(); });
}

void OrvalinEngine::push_structured_output_event(StructuredOutputEvent event) {
  // The buffer keeps the newest lines, at most `JsonlEventBuffer::kMaxLines`
  // within `JsonlEventBuffer::kMaxBytes`; an event that cannot be written as
  // a line is dropped.
  state_->streaming.structured_events->with([&](JsonlEventBuffer& b) { b.push_event(std::move(event)); });
}

void OrvalinEngine::emit_structured_stream_start() {
  push_structured_output_event(StructuredOutputEvent::lifecycle_start(next_structured_seq(), ir.name));
}

void OrvalinEngine::emit_structured_stream_finish() {
  push_structured_output_event(StructuredOutputEvent::lifecycle_finish(next_structured_seq(), ir.name));
}

void OrvalinEngine::emit_structured_stream_error(std::string error) {
  push_structured_output_event(
      StructuredOutputEvent::lifecycle_error(next_structured_seq(), ir.name, std::move(error)));
}

void OrvalinEngine::emit_structured_intent(std::string name, Json payload) {
  push_structured_output_event(
      StructuredOutputEvent::intent(next_structured_seq(), ir.name, std::move(name), std::move(payload)));
}

}  // namespace orvalin
