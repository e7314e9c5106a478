// The engine's structured event lines: what structured_events.cc defines.
// Each event is one line of the engine's `JsonlEventBuffer` cell
// (block-intents/event_lines.h), numbered by the buffer's counter and
// named for the engine's agent; nothing reads them back.
//
//   emit_structured_stream_start(engine);   // seq 1 on a fresh engine
//   emit_structured_intent(engine, "tool_call", payload);
//   emit_structured_stream_finish(engine);
#pragma once

#include <cstdint>
#include <string>

#include "block-intents/event_lines.h"
#include "engine/engine.h"
#include "json/json.h"

namespace orvalin {

// +1 on the buffer's counter and the new value (1 for a fresh engine; never
// reset, so numbers keep rising across runs).
std::uint64_t next_structured_seq(OrvalinEngine& engine);
void push_structured_output_event(OrvalinEngine& engine, StructuredOutputEvent event);
void emit_structured_stream_start(OrvalinEngine& engine);
void emit_structured_stream_finish(OrvalinEngine& engine);
void emit_structured_stream_error(OrvalinEngine& engine, std::string error);
void emit_structured_intent(OrvalinEngine& engine, std::string name, Json payload);

}  // namespace orvalin
