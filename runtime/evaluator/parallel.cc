// The "parallel" node: one OS thread per body node, joined in body order.
//
// Each branch owns copies of everything it touches except the definition
// (read-only, shared) and the tool callables (shared, thread-safe by
// contract), so branches need no lock. A branch writes only its own outcome
// slot, and the calling thread reads the slots after joining, which orders
// the accesses.
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "evaluator/evaluator.h"
#include "evaluator/internal/evaluator_internal.h"

namespace orvalin {
namespace {

// What a branch left behind: its evaluation's result, or nothing when the
// evaluation was cut short by an exception.
struct BranchOutcome {
  std::optional<Result<Json>> result;
};

}  // namespace

Result<Json> Evaluator::evaluate_parallel(const ExpressionIR::List& body, const Scope& scope) const {
  // Sized once: the slots never move while branches write them.
  std::vector<BranchOutcome> outcomes(body.size());
  std::vector<std::thread> threads;
  threads.reserve(body.size());
  std::optional<std::string> refused;

  for (std::size_t i = 0; i < body.size(); ++i) {
    std::function<void()> work = [agent = agent_, tools = tools_, starter = thread_starter_,
                                  node = body[i].clone(), local = scope, out = &outcomes[i]]() mutable {
      // Nothing may leave a thread body: an escaping exception would end
      // the process.
      try {
        Evaluator branch(*agent, std::move(tools));
        branch.set_thread_starter(std::move(starter));
        out->result.emplace(branch.evaluate(node, local));
      } catch (...) {
        out->result.reset();
      }
    };
    auto started = start_guarded(thread_starter_, std::move(work));
    if (!started) {
      refused = std::move(started.error());
      break;
    }
    threads.push_back(std::move(*started));
  }

  // Every started branch ends before the node returns, whatever failed.
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  if (refused) return fail(eval_detail::evaluation_error(eval_texts::kBranchNotStarted, *refused));

  Json values = Json::array();
  for (BranchOutcome& outcome : outcomes) {
    if (!outcome.result) return fail(eval_detail::evaluation_error(eval_texts::kBranchPanicked));
    if (!*outcome.result) return fail(std::move(outcome.result->error()));
    if (auto ok = eval_detail::check_node_nesting(**outcome.result, 1, "parallel"); !ok) {
      return fail(std::move(ok.error()));
    }
    values.push_back(std::move(**outcome.result));
  }
  return values;
}

}  // namespace orvalin
