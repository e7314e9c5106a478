// The two callbacks an engine installs in its block orchestrator, and the
// state the partial one keeps.
//
// Both callbacks read the intent name the orchestrator passes into an
// `IntentId` (block-intents/intent_kind.h) once, as the intent enters
// the engine; the queue and the outbox carry the id.
//
// Ready intents. `make_ready_intent_callback(queue)` queues every ready
// intent in `queue->pending` (under that cell's lock, inside the
// orchestrator lock), unless an entry with the same id and an equal payload
// is queued right now (`json_equal`: member order ignored, "_raw" compared
// too). An intent equal to one already taken out of the queue is queued
// again. Each entry records who queued it (`queue->writer`: the task of the
// run that drives the orchestrator, or none for the host's own streaming).
//
// Partial intents. `make_partial_intent_callback(stream)` does not call the
// host: it appends (id, payload) to `stream->outbox`, and the engine hands
// the outbox to the partial handler after releasing the orchestrator lock
// (`drive_orchestrator`). Every partial comes through it, as
// the orchestrator hands it over (`PartialIntent`, block-intents/
// partials.h). A "response_text" partial with a text (carried apart, as the
// orchestrator hands every text partial over, or a string "text" of a
// payload handed over whole, which is taken apart the same way) gets a
// member "delta": what its text adds to the last text seen under (agent,
// "response_text", segment), or the whole text when it does not continue
// it (block-parser/text_deltas.h). Its outbox entry is in the shared form
// of `PartialEntry` (engine/partial_entry.h) from the start ("text",
// "delta", and "raw" when it is the text, read from the text), and the
// delta state keeps that text itself, so that the orchestrator's stored
// partial, the delta state and the partials waiting for the handler hold
// a growing answer once between them; its syntax, written once for the
// partials of one form (`PartialSyntax`), is shared by them too (a text
// block's partial the orchestrator marks as such, `PartialIntent::
// text_block_segment`, is of the form of the last one of its segment
// without a comparison, and its entry keeps no payload of its own). The
// segment is the payload's "segment" when that is a non-negative integer,
// else 0 (absent, negative, fractional, not a number). Any other partial passes whole ("tool_call"
// partials have no "delta"; a text carried apart by another kind is filled
// in). Entries are queued only while a partial handler is registered; the
// delta state is updated either way, so a handler registered mid-answer
// only sees the later deltas. (While no handler is set the engine has the
// orchestrator build no partials at all; turning them on runs a pass that
// brings the delta state up to the last write: registration.cc.)
// `PartialIntentStream::clear_deltas` forgets every stored text (the
// engine does it at each turn reset, so the first partial of a new answer
// carries its whole text, and as a run's answer ends, which makes no
// partial after: `end_answer`).
//
// No callback throws: whatever fails inside drops that one intent.
//
//   auto stream = std::make_shared<PartialIntentStream>("triage", handler_cell);
//   orch.on_intent_partial(make_partial_intent_callback(stream));
//   orch.write("[response_text]\nHel");   // outbox, filled: {"text":"Hel",...,"delta":"Hel"}
//   orch.write("lo");                      // outbox, filled: {"text":"Hello",...,"delta":"lo"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "block-intents/intent_kind.h"
#include "block-intents/orchestrator.h"
#include "block-parser/text_deltas.h"
#include "engine/handlers.h"
#include "engine/internal/cell.h"
#include "engine/partial_entry.h"
#include "engine/pending_intent.h"
#include "json/json.h"

namespace orvalin {

struct TaskLocals;  // async/task_executor.h

// The queue the ready callback fills, and who drives the orchestrator now
// (a run's task, or null for the host), which each entry records.
// `writer` is touched only by whoever holds the orchestrator lock
// (`drive_orchestrator` sets it for each step).
struct ReadyIntentQueue {
  explicit ReadyIntentQueue(CellPtr<std::vector<PendingIntent>> cell) : pending(std::move(cell)) {}

  // The engine's `pending_intents` cell.
  const CellPtr<std::vector<PendingIntent>> pending;
  const TaskLocals* writer = nullptr;
};

struct PartialIntentStream {
  PartialIntentStream(std::string agent_name, CellPtr<IntentPartialHandler> handler_cell)
      : agent(std::move(agent_name)), handler(std::move(handler_cell)) {}

  void clear_deltas() {
    deltas.with([](PartialIntentState& s) { s.clear(); });
  }

  // The agent name partials are reported under (a helper's own name in its
  // sub-engine).
  const std::string agent;
  // The engine's `intent_partial_handler` cell.
  const CellPtr<IntentPartialHandler> handler;
  // The last text per (agent, intent, segment); its own lock, taken inside
  // the orchestrator lock.
  Cell<PartialIntentState> deltas;
  // The partials of the current write or end call. Touched only by whoever
  // holds the orchestrator lock.
  std::vector<PartialEntry> outbox;
  // The text each "response_text" segment's pending partials share, while
  // one of them waits (`share_partial_texts`). Touched only by whoever holds
  // the orchestrator lock.
  std::vector<std::pair<std::uint64_t, std::weak_ptr<SharedPartialText>>> shared_texts;
  // The syntax of the last shared-form entry (`PartialSyntax`), which the
  // next ones of its form share. Touched only by whoever holds the
  // orchestrator lock.
  std::shared_ptr<const PartialSyntax> syntax;
  // The segment of the text block partial (`PartialIntent::
  // text_block_segment`) `syntax` was written from, if it was.
  std::optional<std::uint64_t> syntax_segment;
};

IntentCallback make_ready_intent_callback(std::shared_ptr<ReadyIntentQueue> queue);
PartialCallback make_partial_intent_callback(std::shared_ptr<PartialIntentStream> stream);

// Joins the text of each "response_text" partial of `entries` (taken out of
// `stream->outbox`, in order, under the orchestrator lock; each in the
// shared form of `PartialEntry`, engine/partial_entry.h) to the newest text
// of its segment when it begins with that: the newest text becomes this
// one, and the partials still waiting read their texts from it too. Else
// its text starts a new one. Any other partial, or one whose joining runs
// out of memory, stays as it is. Never throws.
void share_partial_texts(PartialIntentStream& stream, std::vector<PartialEntry>& entries) noexcept;

}  // namespace orvalin
