// The block orchestrator on the short answers of a two-turn run: the model
// first calls the one tool `add(a: number, b: number)` in 6 small writes,
// then answers in free text in 4 writes, each answer followed by `end`.
// The orchestrator is set up as an engine sets it up (the tool's shape,
// "tool_call" and "response_text" registered, a partial and a ready
// callback that keep the payloads). Every run uses a new orchestrator; its
// setup is not measured. Prints the time (median of the rounds) and the
// heap allocations (calls of the global operator new, replaced in this
// program) per run, for each answer and for the whole run. An argument sets
// the runs per round (20,000 by default).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "block-intents/orchestrator.h"
#include "counting_new.h"
#include "json/json.h"

namespace {

using orvalin::BlockOrchestrator;
using orvalin::Json;
using orvalin::PartialIntent;

// The two answers, in the pieces the model writes them in.
const std::vector<std::string_view> kToolAnswer = {"[tool_ca", "ll: add]", "\na: 2\nb", ": 3\n[/t", "ool_cal", "l]"};
const std::vector<std::string_view> kTextAnswer = {"The ans", "wer ", "is ", "5."};

struct Delivered {
  std::vector<std::pair<std::string, PartialIntent>> partials;
  std::vector<std::pair<std::string, Json>> ready;
};

void set_up(BlockOrchestrator& orch, Delivered& out, const Json& params) {
  orch.register_intent("response_text");
  orch.register_intent("tool_call");
  orch.register_tool_shape("add", params, nullptr);
  orch.on_intent_partial([&out](const std::string& name, PartialIntent partial) {
    out.partials.emplace_back(name, std::move(partial));
  });
  orch.on_intent_ready([&out](const std::string& name, Json payload) { out.ready.emplace_back(name, std::move(payload)); });
}

struct Figures {
  double seconds = 0;
  std::size_t allocations = 0;
};

// One answer written and ended.
Figures answer(BlockOrchestrator& orch, const std::vector<std::string_view>& pieces) {
  const std::size_t before = bench::allocation_count();
  const auto start = std::chrono::steady_clock::now();
  for (std::string_view piece : pieces) orch.write(piece);
  (void)orch.end();
  const auto stop = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(stop - start).count(), bench::allocation_count() - before};
}

struct RunFigures {
  Figures tool;
  Figures text;
  std::size_t partials = 0;
  std::size_t ready = 0;
};

RunFigures run_once(const Json& params, Delivered& out) {
  out.partials.clear();
  out.ready.clear();
  BlockOrchestrator orch;
  set_up(orch, out, params);
  RunFigures r;
  r.tool = answer(orch, kToolAnswer);
  // The reset between the turns counts with the second answer.
  const std::size_t before = bench::allocation_count();
  const auto start = std::chrono::steady_clock::now();
  orch.reset();
  const double reset_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t reset_allocations = bench::allocation_count() - before;
  r.text = answer(orch, kTextAnswer);
  r.text.seconds += reset_s;
  r.text.allocations += reset_allocations;
  r.partials = out.partials.size();
  r.ready = out.ready.size();
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Json params = Json::parse(R"({"a":{"type":"number"},"b":{"type":"number"}})");
  // An argument sets the runs per round (e.g. fewer under a profiler).
  const int kRuns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  constexpr int kRounds = 7;
  Delivered out;
  out.partials.reserve(64);
  out.ready.reserve(8);

  // Warm up, and check what one run delivers.
  RunFigures first = run_once(params, out);
  std::printf("one run: %zu partials, %zu ready\n", first.partials, first.ready);
  for (const auto& [name, partial] : out.partials) {
    std::printf("  partial %s %s\n", name.c_str(), orvalin::partial_payload(partial).dump().c_str());
  }
  for (const auto& [name, payload] : out.ready) std::printf("  ready   %s %s\n", name.c_str(), payload.dump().c_str());

  std::vector<double> tool_us;
  std::vector<double> text_us;
  std::vector<double> run_us;
  std::size_t tool_alloc = 0;
  std::size_t text_alloc = 0;
  for (int round = 0; round < kRounds; ++round) {
    double tool_s = 0;
    double text_s = 0;
    std::size_t ta = 0;
    std::size_t xa = 0;
    for (int i = 0; i < kRuns; ++i) {
      const RunFigures r = run_once(params, out);
      tool_s += r.tool.seconds;
      text_s += r.text.seconds;
      ta += r.tool.allocations;
      xa += r.text.allocations;
    }
    tool_us.push_back(tool_s * 1e6 / kRuns);
    text_us.push_back(text_s * 1e6 / kRuns);
    run_us.push_back((tool_s + text_s) * 1e6 / kRuns);
    tool_alloc = ta / kRuns;
    text_alloc = xa / kRuns;
  }
  std::printf("two-turn run (median of %d rounds of %d runs):\n", kRounds, kRuns);
  std::printf("  tool-call answer (6 writes, end)         %7.2f us  %4zu allocations\n", median(tool_us), tool_alloc);
  std::printf("  free-text answer (reset, 4 writes, end)  %7.2f us  %4zu allocations\n", median(text_us), text_alloc);
  std::printf("  whole run                                %7.2f us  %4zu allocations\n", median(run_us),
              tool_alloc + text_alloc);
  return 0;
}
