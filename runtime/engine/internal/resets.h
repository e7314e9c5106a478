// The engine's resets and its force-start counter: what resets.cc defines
// for the engine's own files beside the entry point `reset_turn_state`
// (engine.h). Each cell is reset under its own lock; what it held dies
// after the lock.
//
//   release_turn_buffers(engine);                        // a run ends
//   if (increment_force_start_retry(engine) > limit) ... // a forced restart
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace orvalin {

// reset_turn_state without the two emitted flags, which stay as they
// are: what the last answer left is freed, not only emptied (a long
// answer's room is given back). A run does it as it ends, however it
// ends (run/run.cc), so an idle engine holds its session and no second
// copy of its last answer.
void release_turn_buffers(OrvalinEngine& engine);
// The orchestrator's part of `release_turn_buffers` alone: the streamed
// text and what was read of it are let go.
void drop_host_stream(OrvalinEngine& engine);
// reset_turn_state, then the session's turns and stack emptied (system
// prompt, initial input, binding cursor stay).
void reset_run_state(OrvalinEngine& engine);
// +1 and the new count (the first call after a reset gives 1).
std::uint32_t increment_force_start_retry(OrvalinEngine& engine);
void reset_force_start_retry_count(OrvalinEngine& engine);
// fast_forward := the session's agent stack without its first name when it
// holds two or more names, else none (session lock, then fast_forward's).
void sync_fast_forward_from_session(OrvalinEngine& engine);

}  // namespace orvalin
