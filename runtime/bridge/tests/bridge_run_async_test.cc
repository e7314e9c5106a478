#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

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

}  // namespace bridge_run_async_test
}  // namespace orvalin
