// The heap allocations and time of the two-turn tool run: an agent with one
// tool `add(a, b)` answered by a C++ tool; the first answer is a streamed
// "add" call with a 2 and b 3 (6 pieces), the second the text "The answer is
// 5." (4 pieces), each followed by a finish chunk and a usage chunk, through
// the OpenAI-compatible driver against the loopback server; after the run
// the session is exported, as the binding's `run` does.
//
// A global operator new counts every allocation made outside the server's
// own thread (which marks itself in its handler), so the figures are the
// engine's, the driver's and the transport's part of a run. Prints:
//   - allocations per run (the mean of 200 runs after warm-ups), of the run
//     with its export, and of building and registering the engine;
//   - the time per run, one after another (the median of 300 runs);
//   - runs per second with 200 runs at once on 200 engines (the median of
//     15 rounds; engines built beforehand).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "async/task_runtime.h"
#include "counting_new.h"
#include "drivers/openai_driver.h"
#include "engine/engine.h"
#include "openai_events.h"
#include "run_all.h"
#include "support/loopback_server.h"

namespace {

using orvalin::Json;
using namespace orvalin::testing;

constexpr int kWarmups = 20;
constexpr int kCounted = 200;
constexpr int kTimed = 300;
constexpr int kAtOnce = 200;
constexpr int kRounds = 15;

constexpr const char* kAgent =
    R"({"name":"adder","tools":[{"name":"add","params":{"a":{"type":"number"},"b":{"type":"number"}},"returns":null}],)"
    R"("modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},)"
    R"("prompt":{"type":"literal","value":"You add numbers with the add tool."}}}]})";
constexpr const char* kCall = "[tool_call: add]\na: 2\nb: 3\n[/tool_call]";
constexpr const char* kAnswer = "The answer is 5.";

// `text` in `count` pieces, then the finish and the usage chunks.
Reply streamed(const std::string& text, int count, int prompt_tokens, int completion_tokens) {
  std::vector<std::string> events;
  const std::size_t step = (text.size() + count - 1) / count;
  for (std::size_t at = 0; at < text.size(); at += step) events.push_back(bench::content_event(text.substr(at, step)));
  events.push_back(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                   "\n\n");
  events.push_back(R"(data: {"choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt_tokens) +
                   R"(,"completion_tokens":)" + std::to_string(completion_tokens) + R"(,"total_tokens":)" +
                   std::to_string(prompt_tokens + completion_tokens) + "}}\n\n");
  events.push_back("data: [DONE]\n\n");
  return Reply::sse(std::move(events));
}

Reply reply_for(const RecordedRequest& req) {
  bench::stop_counting_this_thread();
  if (bench::count_in(req.body, R"("role":"assistant")") == 0) return streamed(kCall, 6, 20, 12);
  return streamed(kAnswer, 4, 40, 5);
}

std::shared_ptr<orvalin::OrvalinEngine> make_engine(const orvalin::AgentIR& ir, const orvalin::ModelDriverPtr& driver) {
  auto engine = orvalin::OrvalinEngine::create(ir);
  engine->register_driver("openai", driver);
  engine->register_tool("add", orvalin::make_tool_handler([](Json args) -> asio::awaitable<orvalin::ToolResult> {
                          co_return Json(args["a"].get<long long>() + args["b"].get<long long>());
                        }));
  return engine;
}

// The run and the export, as the binding's `run` does them.
asio::awaitable<bool> run_once(std::shared_ptr<orvalin::OrvalinEngine> engine) {
  auto r = co_await engine->run(Json("What is 2 + 3?"), std::nullopt);
  if (!r) {
    std::fprintf(stderr, "run failed: %s\n", r.error().text().c_str());
    co_return false;
  }
  auto text = engine->export_session();
  if (!text || text->find(kAnswer) == std::string::npos) {
    std::fprintf(stderr, "export failed or without the answer\n");
    co_return false;
  }
  co_return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  LoopbackServer server(reply_for, 2);
  auto ir = orvalin::AgentIR::deserialize(kAgent);
  if (!ir) {
    std::fprintf(stderr, "%s\n", ir.error().text().c_str());
    return 1;
  }
  const orvalin::ModelDriverPtr driver =
      std::make_shared<const orvalin::OpenAIDriver>("sk-bench-key", server.url("/v1"));

  for (int i = 0; i < kWarmups; ++i) bench::run_all({make_engine(*ir, driver)}, run_once);

  // Allocations: engines built beforehand, counted apart from the runs.
  std::vector<std::shared_ptr<orvalin::OrvalinEngine>> engines;
  const std::uint64_t build_start = bench::allocation_count();
  for (int i = 0; i < kCounted; ++i) engines.push_back(make_engine(*ir, driver));
  const std::uint64_t build_end = bench::allocation_count();
  for (const auto& engine : engines) bench::run_all({engine}, run_once);
  const std::uint64_t run_end = bench::allocation_count();
  engines.clear();

  std::vector<double> times;
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < kTimed; ++i) {
    std::vector<std::shared_ptr<orvalin::OrvalinEngine>> one = {make_engine(*ir, driver)};
    const auto t0 = Clock::now();
    bench::run_all(one, run_once);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  std::vector<double> rates;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::shared_ptr<orvalin::OrvalinEngine>> crowd;
    for (int i = 0; i < kAtOnce; ++i) crowd.push_back(make_engine(*ir, driver));
    const auto t0 = Clock::now();
    bench::run_all(crowd, run_once);
    rates.push_back(kAtOnce / std::chrono::duration<double>(Clock::now() - t0).count());
  }

  std::printf("two-turn add() run through the OpenAI-compatible driver, with the session export\n");
  std::printf("  allocations per run:          %8.1f (mean of %d runs)\n",
              static_cast<double>(run_end - build_end) / kCounted, kCounted);
  std::printf("  allocations per engine built: %8.1f\n", static_cast<double>(build_end - build_start) / kCounted);
  std::printf("  time per run, one at a time:  %8.1f us (median of %d)\n", median(times), kTimed);
  std::printf("  %d runs at once:             %8.1f runs per second (median of %d rounds)\n", kAtOnce,
              median(rates), kRounds);
  return 0;
}
