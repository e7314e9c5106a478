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
// host: it appends an entry (`PartialEntry`, engine/partial_entry.h) to
// `stream->outbox`, and the engine hands the outbox to the partial handler
// after releasing the orchestrator lock (`drive_orchestrator`). Every
// partial comes through it, as the orchestrator hands it over
// (`PartialIntent`, block-intents/partials.h), and each kind takes its own
// way:
//   - a `TextPartial` under "response_text" (a text block's, the
//     fallback's) becomes a text entry of its text and segment;
//   - a `JsonPartial` under "response_text" whose payload has a string
//     "text" (a custom block named so) has that text taken apart and
//     becomes a text entry of it too, of the payload's "segment" when that
//     is a non-negative integer, else 0 (absent, negative, fractional, not
//     a number), "raw" taken apart when it is the text;
//   - any other passes whole (a `TextPartial` under another name filled
//     in): "tool_call" partials have no "delta".
// A text entry's payload is its form's with a member "delta" (in place
// when the form has one, else last): what its text adds to the last text
// seen under (agent, "response_text", segment), or the whole text when it
// does not continue it (block-parser/text_deltas.h). The entry holds the
// text, shared, and the delta state keeps that text itself, so that the
// orchestrator's stored partial, the delta state and the partials waiting
// for the handler hold a growing answer once between them. Its syntax
// (`PartialSyntax`) is shared by the entries of its form: a `TextPartial`
// of the form (segment and raw flag) the syntax was written for takes it
// without building or comparing a payload; any other text entry builds its
// form's payload and takes the last syntax when that fits it, else writes
// its own. Entries are queued only while a partial handler is registered;
// the delta state is updated either way, so a handler registered
// mid-answer only sees the later deltas. (While no handler is set the
// engine has the orchestrator build no partials at all; turning them on
// runs a pass that brings the delta state up to the last write:
// registration.cc.) `PartialIntentStream::clear_deltas` forgets every
// stored text (the engine does it at each turn reset, so the first partial
// of a new answer carries its whole text, and as a run's answer ends,
// which makes no partial after: `end_answer`).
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
  // The syntax of the last text entry (`PartialSyntax`), which the next
  // ones of its form share. Touched only by whoever holds the orchestrator
  // lock.
  std::shared_ptr<const PartialSyntax> syntax;
  // The form of the `TextPartial` `syntax` was written for (its segment
  // and raw flag), if it was.
  std::optional<std::pair<std::uint64_t, bool>> syntax_form;
};

IntentCallback make_ready_intent_callback(std::shared_ptr<ReadyIntentQueue> queue);
PartialCallback make_partial_intent_callback(std::shared_ptr<PartialIntentStream> stream);

// Joins the text of each text entry of `entries` (taken out of
// `stream->outbox`, in order, under the orchestrator lock) to the newest
// text of its segment when it begins with that: the newest text becomes
// this one, and the entries still waiting read their texts from it too.
// Else its text starts a new one. A JSON entry, or a text entry whose
// joining runs out of memory, stays as it is. Never throws.
void share_partial_texts(PartialIntentStream& stream, std::vector<PartialEntry>& entries) noexcept;

}  // namespace orvalin
