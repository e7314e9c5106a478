// Runs side by side. Each run makes 3 model calls against the loopback
// server through the OpenAI-compatible driver (two tool calls answered by a
// C++ tool, then a text answer), each answer in 10 pieces with a 5 ms pause
// before every piece, so one run spends most of its time waiting. Measured
// in one process: the wall time of one such run alone (best of 3), and of
// 1,000 such runs started together on 1,000 engines (best of 2). Prints both
// and their ratio; nothing serialises runs of different engines, so the
// ratio should stay at most 2.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "async/task_runtime.h"
#include "best_time.h"
#include "drivers/openai_driver.h"
#include "engine/engine.h"
#include "openai_events.h"
#include "run_all.h"
#include "support/loopback_server.h"

namespace {

using orvalin::Json;
using namespace orvalin::testing;

constexpr int kRuns = 1000;
constexpr int kPieces = 10;
constexpr auto kPause = std::chrono::milliseconds(5);

constexpr const char* kAgent =
    R"({"name":"bench","tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}],)"
    R"("modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},)"
    R"("prompt":{"type":"literal","value":"You look things up."}}}]})";

// The answer after `results` results turns.
Reply answer(int results) {
  std::string text = "Let me check that for you, one moment please. ";
  if (results < 2) text += "\n[tool_call: search]\nq: item " + std::to_string(results) + "\n[/tool_call]";
  std::vector<std::string> events;
  const std::size_t step = (text.size() + kPieces - 1) / kPieces;
  for (std::size_t at = 0; at < text.size(); at += step) events.push_back(bench::content_event(text.substr(at, step)));
  events.back() += R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
                   "\n\ndata: [DONE]\n\n";
  Reply reply = Reply::sse(events);
  for (Piece& p : reply.pieces) p.delay = kPause;
  return reply;
}

// The three answers are made once: the server stands in for a remote
// service, whose own work is not what is measured.
Reply reply_for(const RecordedRequest& req) {
  static const std::vector<Reply> answers = {answer(0), answer(1), answer(2)};
  return answers[static_cast<std::size_t>(std::min(bench::count_in(req.body, R"("content":"[result])"), 2))];
}

std::shared_ptr<orvalin::OrvalinEngine> make_engine(const orvalin::AgentIR& ir, const orvalin::ModelDriverPtr& driver) {
  auto engine = orvalin::OrvalinEngine::create(ir);
  engine->register_driver("openai", driver);
  engine->register_tool("search", orvalin::make_tool_handler([](Json args) -> asio::awaitable<orvalin::ToolResult> {
                          co_return Json{{"found", args}};
                        }));
  return engine;
}

asio::awaitable<bool> run_once(std::shared_ptr<orvalin::OrvalinEngine> engine) {
  auto r = co_await engine->run(Json("Find the items."), std::nullopt);
  if (!r) std::fprintf(stderr, "run failed: %s\n", r.error().text().c_str());
  co_return r.has_value();
}

}  // namespace

int main() {
  // Two server threads: a thousand streams at once are more than one keeps
  // up with, and the server stands in for a remote service.
  LoopbackServer server(reply_for, 2);
  auto ir = orvalin::AgentIR::deserialize(kAgent);
  if (!ir) {
    std::fprintf(stderr, "%s\n", ir.error().text().c_str());
    return 1;
  }
  const orvalin::ModelDriverPtr driver =
      std::make_shared<const orvalin::OpenAIDriver>("sk-bench-key", server.url("/v1"));

  // Warm-up: the pool, the I/O thread and a few connections.
  bench::run_all({make_engine(*ir, driver), make_engine(*ir, driver)}, run_once);

  // Fresh engines for every measured round, made before its clock starts.
  auto fresh = [&](int rounds, int per_round) {
    std::vector<std::vector<std::shared_ptr<orvalin::OrvalinEngine>>> sets(rounds);
    for (auto& set : sets) {
      for (int i = 0; i < per_round; ++i) set.push_back(make_engine(*ir, driver));
    }
    return sets;
  };
  auto singles = fresh(3, 1);
  auto crowds = fresh(2, kRuns);
  std::size_t round = 0;
  const double one_ms = bench::best_ms(3, [&] { bench::run_all(singles[round++], run_once); });
  round = 0;
  const double many_ms = bench::best_ms(2, [&] { bench::run_all(crowds[round++], run_once); });

  std::printf("runs of 3 model calls, answers in %d pieces %lld ms apart\n", kPieces,
              static_cast<long long>(kPause.count()));
  std::printf("  one run alone:          %8.1f ms\n", one_ms);
  std::printf("  %d runs on %d engines: %8.1f ms\n", kRuns, kRuns, many_ms);
  std::printf("  ratio: %.2f (at most 2)\n", many_ms / one_ms);
  return 0;
}
