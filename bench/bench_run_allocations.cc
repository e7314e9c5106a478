// bench-deps: orvalin_orvalin_engine orvalin_orvalin_drivers orvalin_http orvalin_async orvalin_test_support
//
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
#include "openai_events.h"
#include "orvalin-drivers/openai_driver.h"
#include "orvalin-engine/engine.h"
#include "support/loopback_server.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};
thread_local bool t_uncounted = false;

void* counted_alloc(std::size_t n) {
  if (!t_uncounted) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* counted_aligned_alloc(std::size_t n, std::align_val_t al) {
  if (!t_uncounted) g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(al);
  const std::size_t size = (std::max<std::size_t>(n, 1) + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (!t_uncounted) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t al) { return counted_aligned_alloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return counted_aligned_alloc(n, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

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
  t_uncounted = true;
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

// Starts one run per engine at once and waits for all of them.
void run_all(const std::vector<std::shared_ptr<orvalin::OrvalinEngine>>& engines) {
  auto left = std::make_shared<std::atomic<std::size_t>>(engines.size());
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto all_done = std::make_shared<std::promise<void>>();
  auto done = all_done->get_future();
  for (const auto& engine : engines) {
    orvalin::start_task(run_once(engine), [left, failed, all_done](std::exception_ptr e, bool ok) {
      if (e || !ok) *failed = true;
      if (--*left == 0) all_done->set_value();
    });
  }
  done.get();
  if (*failed) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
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

  for (int i = 0; i < kWarmups; ++i) run_all({make_engine(*ir, driver)});

  // Allocations: engines built beforehand, counted apart from the runs.
  std::vector<std::shared_ptr<orvalin::OrvalinEngine>> engines;
  const std::uint64_t build_start = g_allocations.load();
  for (int i = 0; i < kCounted; ++i) engines.push_back(make_engine(*ir, driver));
  const std::uint64_t build_end = g_allocations.load();
  for (const auto& engine : engines) run_all({engine});
  const std::uint64_t run_end = g_allocations.load();
  engines.clear();

  std::vector<double> times;
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < kTimed; ++i) {
    std::vector<std::shared_ptr<orvalin::OrvalinEngine>> one = {make_engine(*ir, driver)};
    const auto t0 = Clock::now();
    run_all(one);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }

  std::vector<double> rates;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::shared_ptr<orvalin::OrvalinEngine>> crowd;
    for (int i = 0; i < kAtOnce; ++i) crowd.push_back(make_engine(*ir, driver));
    const auto t0 = Clock::now();
    run_all(crowd);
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
