// Workflow and helper execution. Their bodies come with the workflow
// evaluator and the helper sub-agents; until then both calls fail with an
// evaluation error, so a turn that reaches them fails instead of running
// half of a call.
#include <string>

#include "orvalin-engine/engine.h"
#include "orvalin-engine/process_intents.h"

namespace orvalin {

namespace {

OrvalinError not_built_yet() {
  return OrvalinError::EvaluationError{std::string(intent_texts::kNotBuiltYet)};
}

}  // namespace

asio::awaitable<Result<CallOutcome>> OrvalinEngine::execute_workflow(Json payload) {
  (void)payload;
  co_return fail(not_built_yet());
}

asio::awaitable<Result<CallOutcome>> OrvalinEngine::execute_helper(Json payload) {
  (void)payload;
  co_return fail(not_built_yet());
}

}  // namespace orvalin
