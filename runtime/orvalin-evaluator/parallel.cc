// The "parallel" node.
#include "orvalin-evaluator/evaluator.h"
#include "orvalin-evaluator/evaluator_internal.h"

namespace orvalin {

// Ignores the branch list and the scope and always fails with an EvaluationError.
Result<Json> Evaluator::evaluate_parallel(const ExpressionIR::List&, const Scope&) const {
  return fail(eval_detail::evaluation_error("Parallel branches are not supported"));
}

}  // namespace orvalin
