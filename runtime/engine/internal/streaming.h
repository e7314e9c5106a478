// Streaming into the orchestrator: what engine.cc defines for the engine's
// own files beside the object itself. The one way to write to and end the
// orchestrator (`drive_orchestrator`), a run's answer written and ended
// through it (`write_answer`, `end_answer`), the error that refuses a
// re-entrant call, and the intent names the orchestrator is registered
// with. How a step's partials are delivered, and what the engine's
// construction registers, are below; the lock order is engine_state.h's
// ("Locks").
//
// ---------------------------------------------------------------------------
// Streaming into the orchestrator
// ---------------------------------------------------------------------------
// Every write to and end of the orchestrator goes through
// `drive_orchestrator`: lock the orchestrator, run the step (the ready
// callback queues intents there and then), unlock, then hand the step's
// partials to the partial handler in order, copying the handler out of its
// cell for each one. A handler that throws is skipped for that partial only.
// While it delivers, the engine marks the calling thread; a
// `write_llm_chunk`/`end_llm_stream`/`drive_orchestrator` on a marked engine
// fails at once with `reentrant_call_error()` and changes nothing, and the
// outer call goes on delivering. Another engine may be written from a
// handler. `write_llm_chunk`, `end_llm_stream` and the run loop all stream
// this way. The run loop hands the delivery to its task's blocking lane
// when it has one (async/blocking_lane.h): the partials then reach the
// handler on the lane's thread, in order and behind the host calls queued
// before them, the lane's thread marked meanwhile, and the loop goes on
// without waiting for them, unless the lane falls behind by more than
// `kPartialBacklog` jobs; then it waits for the lane. At the end of each
// answer it waits for the lane in any case, so nothing that follows an
// answer comes before the answer's last partial (internal/run/turn_loop.h,
// `answer_over`, the one way on from an answer, awaits
// `partials_delivered`). The partials of a growing answer that wait for
// the lane keep their texts once between them, not once each
// (`share_partial_texts`, orchestrator_callbacks.h): each "response_text"
// partial is a length into the newest text of its segment, filled in
// right before its handler call. Once a run's answer is all written, what
// only its partials use (the orchestrator's streaming state, the delta
// state) is let go before its end pass (`end_answer`). The delivery looks
// at the run's stop mark (`TaskLocals::stop_requested`) before each
// partial, and hands the run's locals to the handler, which looks once more
// right before it calls the host: a cancelled run's queued partials are not
// delivered.
//
// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------
// `create(ir)` registers with the orchestrator, in this order: the intents
// of `registered_intent_names(ir)` ("tool_call", "workflow_call",
// "response_schema", "response_text", "helper_call", then "component" and
// "render_component" when the definition has components, then each custom
// intent's name in list order); one component shape per component; one
// custom-intent shape per custom intent ("fields"); one tool shape per tool
// ("params"); one workflow shape per workflow ("flowParams"); one helper
// shape per helper ("input", none when absent or null); the output shape
// when "output" is present and not null. Every shape gets the definition's
// declared types ("types"), or none. `create(ir, shared)` registers the
// intents alike, from the names, and takes the shapes (and the prompt's
// parts) another engine of an equal definition made (`definition_builds`),
// shared, instead of building them. Then the two callbacks of
// orchestrator_callbacks.h. It cannot fail.
//
//   if (auto r = drive_orchestrator(engine, [&](BlockOrchestrator& o) { o.write(text); }); !r) ...
//   if (auto r = write_answer(engine, piece, locals); !r) ...   // a run's piece
//   if (auto r = end_answer(engine, locals); !r) ...            // its end pass
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "async/task_executor.h"
#include "block-intents/orchestrator.h"
#include "core-types/error.h"
#include "engine/engine.h"
#include "json/function_ref.h"

namespace orvalin {

// The intent names an engine registers for `ir`, in registration order
// ("Construction" above).
std::vector<std::string> registered_intent_names(const AgentIR& ir);

// The error refusing a re-entrant call: `OrvalinError::EvaluationError`,
// text "Evaluation error: re-entrant call on the same engine from its own
// callback".
OrvalinError reentrant_call_error();

// How far a task's lane may fall behind the run loop's partial deliveries,
// in jobs, before the loop waits for it.
inline constexpr std::size_t kPartialBacklog = 16;

// Runs `step` on the orchestrator under its lock, then delivers the
// partials the step produced ("Streaming into the orchestrator" above).
// With `task` (a run's), delivery stops at the first partial found after
// the task was asked to stop (`TaskLocals::stop_requested`): a cancelled
// run calls no further partial handler; each handler call gets `task` as
// its run. When `task` has a blocking lane, the partials are queued there
// instead of delivered here. The intents the step makes ready are queued
// as `task`'s (`PendingIntent::queued_by`; none for the host's own
// streaming). When the orchestrator holds a run's answer alone
// (`write_answer`), the answer so far is first copied into
// `raw_response_text`, which from then on keeps the run's text apart
// from what the step writes.
[[nodiscard]] Result<void> drive_orchestrator(OrvalinEngine& engine, FunctionRef<void(BlockOrchestrator&)> step,
                                              std::shared_ptr<const TaskLocals> task = nullptr);

// A run's piece of a block-protocol answer, written to the orchestrator
// as a `drive_orchestrator` step for `task`. The turn's raw text is the
// run's pieces alone, not what the host writes to the same orchestrator
// meanwhile; while nothing else writes to it (nor did since its last
// reset), the orchestrator's text is that text, and the run keeps no
// copy of it beside (`raw_response_text` stays empty until `end_answer`
// or the host's first step).
[[nodiscard]] Result<void> write_answer(OrvalinEngine& engine, std::string_view text,
                                        std::shared_ptr<const TaskLocals> task);

// The end pass of a run's answer, whose text is all written: the
// orchestrator's `end` as a `drive_orchestrator` step for `task` (the
// answer's blocks queued as its ready intents), with what only partials
// use let go first: the orchestrator's streaming state
// (`BlockOrchestrator::release_streaming_state`) and the partial-text
// state. A long answer so is held as many times while it is ended with a
// partial handler as without one. The partials made before stay as they
// are and reach the handler in order; the run writes nothing more to the
// orchestrator before the next turn's reset. When the orchestrator held
// the answer alone (`write_answer`), its text is lent to
// `raw_response_text` after the pass, which so holds the answer once it
// is ended; a later `drive_orchestrator` step (the host writing on)
// first gives the orchestrator a copy of it back, so that it follows the
// ended answer as it would have with the text in place.
[[nodiscard]] Result<void> end_answer(OrvalinEngine& engine, std::shared_ptr<const TaskLocals> task);

}  // namespace orvalin
