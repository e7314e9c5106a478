// Workflow statements on a task's strand run off the pool's workers, under
// the strand's hold: tools that block hold no worker, and the turn's other
// actions still wait for each statement as they would for one run in place.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "async/task_runtime.h"
#include "async/tests/test_wait.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/calls/workflow_test_util.h"
#include "engine/tests/intents/intent_test_util.h"

namespace orvalin::flow_test {
namespace execute_workflow_hold_test {

using namespace std::chrono_literals;

using testing_support::eventually;
using testing_support::Gate;
using testing_support::Log;
using testing_support::start;

// A tool that logs `name`, first waiting at `opened` when given.
void register_logging(OrvalinEngine& engine, std::string name, std::shared_ptr<Log> trace,
                      std::shared_ptr<std::atomic<int>> entered = nullptr, std::shared_future<void> opened = {}) {
  engine.register_tool(name, make_tool_handler([=](Json) -> asio::awaitable<ToolResult> {
                         if (entered) ++*entered;
                         // Blocks the tool's own thread, as a host tool may.
                         if (opened.valid()) opened.wait();
                         trace->add(name);
                         co_return Json(name);
                       }));
}

TEST(WorkflowHold, BlockedWorkflowToolsHoldNoWorkerSoOtherRunsGoOn) {
  Fixture f(agent({R"("workflows":[)" + workflow("w", {call("block", {})}) + "]"}));
  auto trace = std::make_shared<Log>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  Gate gate;
  register_logging(*f.engine, "block", trace, entered, gate.opened);
  // Twice as many workflows blocked in a tool as the pool has workers.
  const int n = static_cast<int>(2 * task_pool_size());
  std::vector<std::future<Result<CallOutcome>>> blocked;
  for (int i = 0; i < n; ++i) blocked.push_back(start(workflow_of(f.engine, Json::parse(R"({"type":"w"})"))));
  const bool all_in = eventually([&] { return entered->load() == n; });

  // An unrelated run goes to its end meanwhile.
  Fixture other(agent({}));
  other.main_model->push(FakeReply::text({"fine"}));
  std::future<Result<void>> ran = start(run_of(other.engine, Json("hi"), std::nullopt));
  const bool ran_in_time = ran.wait_for(30s) == std::future_status::ready;
  gate.open();
  ASSERT_TRUE(all_in);
  ASSERT_TRUE(ran_in_time);
  EXPECT_TRUE(ran.get());
  for (auto& b : blocked) {
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
    Result<CallOutcome> r = b.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->result, Json("block"));
  }
}

// [w1, t, w2] in one turn: while w1's statement waits in its tool, neither
// the tool call t nor the workflow w2 starts; they follow in intent order.
TEST(WorkflowHold, TheTurnsOtherActionsWaitForAStatementAsForOneRunInPlace) {
  const std::string flows =
      R"("workflows":[)" + workflow("w1", {call("slow", {})}) + "," + workflow("w2", {call("second", {})}) + "]";
  Fixture f(agent({flows}));
  auto trace = std::make_shared<Log>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  Gate gate;
  register_logging(*f.engine, "slow", trace, entered, gate.opened);
  register_logging(*f.engine, "t", trace);
  register_logging(*f.engine, "second", trace);
  intent_test::queue(*f.engine, "workflow_call", Json::parse(R"({"type":"w1","args":{}})"));
  intent_test::queue(*f.engine, "tool_call", Json::parse(R"({"type":"t","args":{}})"));
  intent_test::queue(*f.engine, "workflow_call", Json::parse(R"({"type":"w2","args":{}})"));
  std::future<Result<TurnOutcome>> turn = start(intents_of(f.engine));
  const bool in_slow = eventually([&] { return entered->load() == 1; });
  std::this_thread::sleep_for(30ms);
  const std::vector<std::string> while_blocked = trace->all();
  gate.open();
  ASSERT_TRUE(in_slow);
  EXPECT_TRUE(while_blocked.empty()) << while_blocked.front();
  ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
  Result<TurnOutcome> outcome = turn.get();
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(trace->all(), (std::vector<std::string>{"slow", "t", "second"}));
  const std::vector<TurnResult> results = engine_state(*f.engine).turn_state.turn_results->get();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].key, "workflow:w1");
  EXPECT_EQ(results[1].key, "t");
  EXPECT_EQ(results[2].key, "workflow:w2");
}

// Cancelled while its first statement waits in a tool: the tool ends, no
// later statement calls its tool, and the task ends cancelled.
TEST(WorkflowHold, ACancelledWorkflowCallsNoFurtherTool) {
  Fixture f(agent({R"("workflows":[)" + workflow("w", {call("block", {}), call("after", {})}) + "]"}));
  auto trace = std::make_shared<Log>();
  auto entered = std::make_shared<std::atomic<int>>(0);
  Gate gate;
  register_logging(*f.engine, "block", trace, entered, gate.opened);
  register_logging(*f.engine, "after", trace);
  TaskHandle handle;
  std::future<Result<CallOutcome>> flow = start(workflow_of(f.engine, Json::parse(R"({"type":"w"})")), nullptr, &handle);
  const bool in_block = eventually([&] { return entered->load() == 1; });
  handle.cancel();
  gate.open();
  ASSERT_TRUE(in_block);
  ASSERT_EQ(flow.wait_for(30s), std::future_status::ready);
  try {
    (void)flow.get();
    ADD_FAILURE() << "the workflow ended without the cancellation";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(trace->all(), (std::vector<std::string>{"block"}));
}

}  // namespace execute_workflow_hold_test
}  // namespace orvalin::flow_test
