/*
 * Appends lifecycle and intent events to the engine's structured event buffer. Each event is
 * stamped with a sequence number drawn from that same buffer and with the engine IR's name. Every
 * emit function first takes a number in one `with` access, then pushes the event in a second
 * access.
 */
#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/internal/structured_events.h"

namespace orvalin {

// The sequence counter belongs to the buffer itself, so numbering follows the buffer rather than
// the engine.
std::uint64_t next_structured_seq(OrvalinEngine& engine) {
  return engine_state(engine).streaming.structured_events->with([](JsonlEventBuffer& b) { return b.next_seq(); });
}

void push_structured_output_event(OrvalinEngine& engine, StructuredOutputEvent event) {
  // The buffer keeps the newest lines, at most `JsonlEventBuffer::kMaxLines`
  // within `JsonlEventBuffer::kMaxBytes`; an event that cannot be written as
  // a line is dropped.
  engine_state(engine).streaming.structured_events->with([&](JsonlEventBuffer& b) { b.push_event(std::move(event)); });
}

void emit_structured_stream_start(OrvalinEngine& engine) {
  push_structured_output_event(engine,
                               StructuredOutputEvent::lifecycle_start(next_structured_seq(engine), engine.ir.name));
}

void emit_structured_stream_finish(OrvalinEngine& engine) {
  push_structured_output_event(engine,
                               StructuredOutputEvent::lifecycle_finish(next_structured_seq(engine), engine.ir.name));
}

// The error text is moved into the event, and the caller's string is not kept.
void emit_structured_stream_error(OrvalinEngine& engine, std::string error) {
  push_structured_output_event(
      engine, StructuredOutputEvent::lifecycle_error(next_structured_seq(engine), engine.ir.name, std::move(error)));
}

// The intent name and payload are moved into the event, so the caller passes ownership of both.
void emit_structured_intent(OrvalinEngine& engine, std::string name, Json payload) {
  push_structured_output_event(engine, StructuredOutputEvent::intent(next_structured_seq(engine), engine.ir.name,
                                                                     std::move(name), std::move(payload)));
}

}  // namespace orvalin
