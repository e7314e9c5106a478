#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "async/task_runtime.h"
#include "bridge/bridge.h"
#include "engine/engine.h"
#include "support/await_task.h"
#include "support/fake_driver.h"

namespace orvalin {
namespace bridge_run_async_test {

using testing::FakeDriver;
using testing::FakeReply;

constexpr const char* kAgent =
    R"({"name":"triage","modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},)"
    R"("prompt":{"type":"literal","value":"Be brief."}}}]})";

using RunResult = std::expected<std::string, std::string>;

// Runs the bridge's run as a task of the pool, with `locals`, and waits for
// its outcome (the bound only guards against a hang).
RunResult await_run(const EngineBridge& bridge, std::optional<Json> input, std::shared_ptr<TaskLocals> locals = nullptr) {
  return testing::await_task(EngineBridge::run_async(bridge, std::move(input), std::nullopt), std::move(locals));
}

// The bridge's own timing lines, every "+Nms" written as "+#ms".
std::string run_lines(const std::string& err) {
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("[orvalin][timing][native] native.bridge.run_async ")) out += line + "\n";
  }
  return std::regex_replace(out, std::regex(R"(\+[0-9]+ms)"), "+#ms");
}

class RunAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ORVALIN_DEBUG_TIMING", "1", 1); }
  void TearDown() override { unsetenv("ORVALIN_DEBUG_TIMING"); }
};

TEST_F(RunAsyncTest, ASuccessfulRunMarksItsCompletionAndGivesTheExportedSession) {
  auto bridge = EngineBridge::create(kAgent);
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  auto driver = std::make_shared<FakeDriver>();
  driver->push(FakeReply::text({"Hel", "lo"}));
  bridge->engine()->register_driver("openai", driver);

  ::testing::internal::CaptureStderr();
  RunResult r = await_run(*bridge, Json("hi"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, bridge->export_session().value());
  EXPECT_NE(r->find("\"model_response\": \"Hello\""), std::string::npos) << *r;
  EXPECT_EQ(run_lines(err),
            "[orvalin][timing][native] native.bridge.run_async +#ms start\n"
            "[orvalin][timing][native] native.bridge.run_async +#ms engine run complete\n");
}

TEST_F(RunAsyncTest, AFailedRunGivesItsMessageAndNoMark) {
  auto bridge = EngineBridge::create(R"({"name":"triage"})");
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  ::testing::internal::CaptureStderr();
  RunResult r = await_run(*bridge, Json("hi"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Missing configuration: No model config");
  EXPECT_EQ(run_lines(err), "[orvalin][timing][native] native.bridge.run_async +#ms start\n");
}

TEST_F(RunAsyncTest, ARunFromATaskHoldingTheEnginesRunLockIsRefusedAtOnce) {
  auto bridge = EngineBridge::create(kAgent);
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  auto driver = std::make_shared<FakeDriver>();
  bridge->engine()->register_driver("openai", driver);
  auto locals = std::make_shared<TaskLocals>();
  locals->add_run_lock(bridge->engine().get());
  ::testing::internal::CaptureStderr();
  RunResult r = await_run(*bridge, Json("hi"), locals);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Evaluation error: re-entrant call on the same engine from its own callback");
  EXPECT_EQ(driver->call_count(), 0u);
}

// The call's awaitable may hold the last handle to the engine's bridge
// (its object dropped meanwhile): the use it counts ends before the count
// goes, whether the run ran to its end or never started.
TEST_F(RunAsyncTest, ARunHoldingTheLastBridgeEndsItsUseBeforeTheBridgeGoes) {
  for (const bool started : {true, false}) {
    auto made = EngineBridge::create(kAgent);
    ASSERT_TRUE(made.has_value());
    auto bridge = std::make_optional(std::move(*made));
    auto driver = std::make_shared<FakeDriver>();
    driver->push(FakeReply::text({"Hel", "lo"}));
    bridge->engine()->register_driver("openai", driver);
    std::optional<asio::awaitable<RunResult>> run = EngineBridge::run_async(*bridge, Json("hi"), std::nullopt);
    made = std::unexpected(std::string());
    bridge.reset();
    ::testing::internal::CaptureStderr();
    if (started) {
      EXPECT_TRUE(testing::await_task(std::move(*run)).has_value());
    }
    run.reset();
    ::testing::internal::GetCapturedStderr();
  }
}

// Runs `body` in a forked child, which exits at once with 0 when it gives
// true, 1 when false, and is killed by an alarm when it has not ended
// within a bound against hangs. The child's exit status, or 128 + the
// signal that ended it.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A run is under way from its call: made and not yet started when the
// process forks, it has taken the engine's place in the call order, which
// no thread of the child will ever give up. The child refuses that engine
// at once, run and check alike, and runs an engine that was idle; the
// parent goes on with both.
TEST_F(RunAsyncTest, AForkedChildRefusesAnEngineWhoseRunWasUnderWayAndRunsAnIdleOne) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a forked child cannot start threads under ThreadSanitizer";
#elif defined(__SANITIZE_ADDRESS__)
  // Its allocator takes no lock around a fork: a child forked while
  // another thread allocates may wait for ever on one of its locks.
  // tests/python/test_fork.py checks the release build's children.
  GTEST_SKIP() << "AddressSanitizer's allocator is not safe across a fork";
#endif
  unsetenv("ORVALIN_DEBUG_TIMING");
  auto busy = EngineBridge::create(kAgent);
  auto idle = EngineBridge::create(kAgent);
  ASSERT_TRUE(busy.has_value() && idle.has_value());
  for (const EngineBridge* b : {&*busy, &*idle}) {
    auto driver = std::make_shared<FakeDriver>();
    driver->push(FakeReply::text({"Hel", "lo"}));
    driver->push(FakeReply::text({"Hel", "lo"}));
    b->engine()->register_driver("openai", driver);
  }
  constexpr std::string_view kForkError =
      "Fork error: this object was in use when the process forked; the child must make its own object";
  std::optional<asio::awaitable<RunResult>> under_way = EngineBridge::run_async(*busy, Json("hi"), std::nullopt);
  EXPECT_EQ(in_child([&] {
              RunResult refused = await_run(*busy, Json("hi"));
              RunResult ran = await_run(*idle, Json("hi"));
              return busy->usable().error() == kForkError && !refused && refused.error() == kForkError &&
                     busy->write_chunk("x").error() == kForkError && idle->usable() && ran &&
                     ran->find("\"model_response\": \"Hello\"") != std::string::npos;
            }),
            0);
  EXPECT_TRUE(busy->usable());
  RunResult first = testing::await_task(std::move(*under_way));
  EXPECT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(await_run(*idle, Json("hi")).has_value());
}

}  // namespace bridge_run_async_test
}  // namespace orvalin
