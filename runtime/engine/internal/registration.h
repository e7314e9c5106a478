// What registration.cc defines for the engine's own files beside the
// host's entry points (engine.h): a read of the turn's response, and the
// payload as the host's intent callback gets it.
//
//   Json response = last_turn_response_value(engine);
//   fire_intent(engine, kind, strip_raw_field(payload));
#pragma once

#include "engine/engine.h"
#include "json/json.h"

namespace orvalin {

// The payload without its "_raw" member (the last member takes its place);
// anything else unchanged.
//   {"type":2,"_raw":1,"args":3} -> {"type":2,"args":3}
//   {"_raw":1,"type":2,"args":3} -> {"args":3,"type":2}
Json strip_raw_field(Json payload);
// A copy of `last_turn_response`.
Json last_turn_response_value(const OrvalinEngine& engine);

}  // namespace orvalin
