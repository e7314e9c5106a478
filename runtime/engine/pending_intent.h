// `PendingIntent`: one intent the engine queued for processing.
//
// The orchestrator's ready callback queues one per block it finished
// (engine/internal/orchestrator_callbacks.h), a native tool call queues
// one per call, and intent processing takes the queue whole; a host that
// streams answers itself takes it with `OrvalinEngine::take_pending_intents`.
//
//   for (PendingIntent& p : engine->take_pending_intents()) {
//     if (p.id.kind == IntentKind::ToolCall) ...  // p.payload: {"type":...,"args":...}
//   }
#pragma once

#include "block-intents/intent_kind.h"
#include "json/json.h"

namespace orvalin {

struct TaskLocals;  // async/task_executor.h

// One intent in the engine's queue, in arrival order.
struct PendingIntent {
  IntentId id;
  Json payload;
  // The task of the run that queued it; null when the host did (its own
  // streaming, `OrvalinEngine::end_llm_stream`). A cancelled run takes out
  // of the queue what it queued itself, and nothing else (run/run.cc).
  const TaskLocals* queued_by = nullptr;
};

}  // namespace orvalin
