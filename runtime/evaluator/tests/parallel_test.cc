// Parallel branches: body order, first failure in body order after every
// branch ended, exceptions in branches, refused threads, scope copies.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "evaluator/evaluator.h"
#include "evaluator/tests/eval_test_support.h"
#include "json/writer.h"

namespace orvalin {
namespace {

using namespace orvalin::testing;
using namespace std::chrono_literals;

// Named signals that branches raise and wait for. A wait gives up after a
// generous bound so that a broken evaluator fails instead of hanging.
class Signals {
 public:
  void raise(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      raised_.insert(name);
    }
    cv_.notify_all();
  }
  bool wait(const std::string& name) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return raised_.contains(name); });
  }
  bool raised(const std::string& name) {
    std::lock_guard lock(mu_);
    return raised_.contains(name);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> raised_;
};

// Tools over a shared `Signals`: raise(name), wait(name) (error "timed out"
// past the bound), fail(text), throw(), sleep_fail (200 ms, raises
// "slept", fails with "second") and nap(name) (100 ms, raises name).
ToolTable signal_tools(const std::shared_ptr<Signals>& s) {
  return {
      {"raise", make_tool([s](std::vector<Json> a) -> ToolResult {
         s->raise(a.at(0).get<std::string>());
         return Json();
       })},
      {"wait", make_tool([s](std::vector<Json> a) -> ToolResult {
         if (!s->wait(a.at(0).get<std::string>())) return std::unexpected("timed out");
         return Json();
       })},
      {"fail", make_tool([](std::vector<Json> a) -> ToolResult { return std::unexpected(a.at(0).get<std::string>()); })},
      {"throw", make_tool([](std::vector<Json>) -> ToolResult { throw std::runtime_error("boom"); })},
      {"sleep_fail", make_tool([s](std::vector<Json>) -> ToolResult {
         std::this_thread::sleep_for(200ms);
         s->raise("slept");
         return std::unexpected("second");
       })},
      {"nap", make_tool([s](std::vector<Json> a) -> ToolResult {
         std::this_thread::sleep_for(100ms);
         s->raise(a.at(0).get<std::string>());
         return Json(1);
       })},
  };
}

const JsonValue kTrue = raw(R"({"type":"boolean","value":{"type":"literal","value":true}})");

// The statements run in order; the value is the last one's.
E seq(E::List statements) { return E::If{kTrue, std::move(statements), {}}; }
E tool(const char* name, const char* arg) { return call(name, {lit(arg)}); }
E parallel(E::List body) { return E::Parallel{std::move(body)}; }

struct ParallelTest : ::testing::Test {
  std::shared_ptr<Signals> signals = std::make_shared<Signals>();
  AgentIR a = agent();
  Evaluator ev{a, signal_tools(signals)};
};

TEST_F(ParallelTest, EmptyBodyStartsNoThread) {
  int started = 0;
  ev.set_thread_starter([&](std::function<void()> body) {
    ++started;
    return start_thread(std::move(body));
  });
  Scope scope;
  EXPECT_EQ(write_compact(*ev.evaluate(parallel({}), scope)), "[]");
  EXPECT_EQ(started, 0);
}

TEST_F(ParallelTest, ValuesInBodyOrderWhateverTheFinishingOrder) {
  // Branch 1 waits for branch 2, which waits for branch 3: they finish in
  // reverse order, and only if they run at the same time.
  Scope scope;
  auto r = ev.evaluate(parallel({seq({tool("wait", "b2"), lit(1)}),
                                 seq({tool("wait", "b3"), tool("raise", "b2"), lit("a")}),
                                 seq({tool("raise", "b3"), lit(nullptr)})}),
                       scope);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(write_compact(*r), R"([1,"a",null])");
}

TEST_F(ParallelTest, FirstFailureInBodyOrderAfterAllEnded) {
  Scope scope;
  auto r = ev.evaluate(parallel({lit(1), call("sleep_fail"), tool("fail", "third")}), scope);
  EXPECT_EQ(error_text(r), "Tool execution error [sleep_fail]: second");
  EXPECT_TRUE(signals->raised("slept"));

  r = ev.evaluate(parallel({tool("nap", "n1"), tool("nap", "n2"), tool("fail", "third")}), scope);
  EXPECT_EQ(error_text(r), "Tool execution error [fail]: third");
  EXPECT_TRUE(signals->raised("n1"));
  EXPECT_TRUE(signals->raised("n2"));
}

TEST_F(ParallelTest, ThrowingBranch) {
  Scope scope;
  EXPECT_EQ(error_text(ev.evaluate(parallel({lit(1), call("throw")}), scope)),
            "Evaluation error: Parallel workflow branch panicked");
  // Thrown after an earlier branch already failed: the earlier error.
  auto r = ev.evaluate(parallel({seq({tool("raise", "failing"), tool("fail", "first")}),
                                 seq({tool("wait", "failing"), call("throw")})}),
                       scope);
  EXPECT_EQ(error_text(r), "Tool execution error [fail]: first");
}

TEST_F(ParallelTest, RefusedThreadJoinsTheStartedOnes) {
  int started = 0;
  ev.set_thread_starter([&](std::function<void()> body) -> std::expected<std::thread, std::string> {
    if (++started == 3) return std::unexpected("Resource temporarily unavailable");
    return start_thread(std::move(body));
  });
  Scope scope;
  auto r = ev.evaluate(parallel({tool("nap", "r1"), tool("nap", "r2"), tool("raise", "r3")}), scope);
  EXPECT_EQ(error_text(r),
            "Evaluation error: Parallel workflow branch could not be started: Resource temporarily unavailable");
  EXPECT_TRUE(signals->raised("r1"));
  EXPECT_TRUE(signals->raised("r2"));
  EXPECT_FALSE(signals->raised("r3"));

  // A starter that throws counts as a refusal.
  ev.set_thread_starter([](std::function<void()>) -> std::expected<std::thread, std::string> {
    throw std::runtime_error("no threads today");
  });
  EXPECT_EQ(error_text(ev.evaluate(parallel({lit(1)}), scope)),
            "Evaluation error: Parallel workflow branch could not be started: no threads today");
}

TEST_F(ParallelTest, BranchesWorkOnCopiesOfTheScope) {
  Scope scope{{"x", "old"}};
  // Branch 1 declares x anew and y; branch 2 reads x after that.
  auto r = ev.evaluate(parallel({seq({declare("x", lit("new")), declare("y", lit(1)), tool("raise", "declared"),
                                      var("x")}),
                                 seq({tool("wait", "declared"), var("x")})}),
                       scope);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(write_compact(*r), R"(["new","old"])");
  EXPECT_EQ(scope.at("x"), "old");
  EXPECT_FALSE(scope.contains("y"));
}

TEST_F(ParallelTest, NestedParallelAndTools) {
  CountingTool counter;
  Evaluator counting(a, {{"count", counter.fn()}});
  Scope scope;
  E::List inner;
  for (int i = 0; i < 4; ++i) inner.push_back(call("count"));
  auto r = counting.evaluate(parallel({parallel(inner), parallel(inner)}), scope);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(counter.count(), 8);
  EXPECT_EQ((*r)[0].size(), 4u);
}

}  // namespace
}  // namespace orvalin
