// Streams answers of 50 KB and 200 KB, made of 1 KB tool-call blocks with
// free text between them, into an engine through `write_llm_chunk` in 4-byte
// writes, with a partial handler that does nothing (so deltas, the partial
// outbox and its delivery after the orchestrator lock are all paid), then
// ends the stream. Prints the time of each, their ratio (work linear in the
// answer gives about 4; the target is under 5) and, for comparison, the
// same answers through a bare orchestrator.
#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstdio>
#include <string>

#include "best_time.h"
#include "block-intents/orchestrator.h"
#include "engine/engine.h"
#include "engine/pending_intent.h"
#include "json/json.h"

namespace {

using orvalin::AgentIR;
using orvalin::BlockOrchestrator;
using orvalin::Json;
using orvalin::PartialIntent;
using orvalin::OrvalinEngine;

constexpr std::size_t kWrite = 4;
constexpr std::size_t kTools = 256;
constexpr int kRuns = 3;

// One tool-call block of about 1 KB: a few declared fields, then note lines.
std::string block(std::size_t i) {
  std::string b = "[tool_call: tool_" + std::to_string(i) + "]\n";
  b += "query: find the records of batch " + std::to_string(i) + "\n";
  b += "limit: " + std::to_string(10 + i % 50) + "\n";
  b += "tags:\n  - alpha\n  - beta\n";
  for (int line = 0; b.size() < 1000; ++line) {
    b += "note_" + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
  }
  b += "[/tool_call]";
  return b;
}

std::string answer(std::size_t bytes) {
  std::string text = "Let me gather what is needed.\n";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += block(i);
    text += "\nThat one is done; next I look further.\n";
  }
  return text;
}

const Json& params() {
  static const Json p = Json::parse(
      R"({"query":{"type":"string"},"limit":{"type":"int"},"tags":{"type":"array","items":"string"}})");
  return p;
}

AgentIR definition() {
  AgentIR ir;
  ir.name = "bench";
  for (std::size_t i = 0; i < kTools; ++i) {
    orvalin::ToolIR tool;
    tool.name = "tool_" + std::to_string(i);
    tool.params.value = params();
    ir.tools.push_back(std::move(tool));
  }
  return ir;
}

struct Run {
  double ms = 0;
  std::size_t partials = 0;
  std::size_t ready = 0;
  std::size_t bytes = 0;
};

Run through_engine(const std::string& text) {
  Run run;
  run.bytes = text.size();
  run.ms = bench::best_ms(kRuns, [&] {
    auto engine = OrvalinEngine::create(definition());
    std::size_t partials = 0;
    engine->on_intent_partial(orvalin::make_intent_partial_handler(
        [&partials](const std::string&, const Json&, const std::string&) { ++partials; }));
    for (std::size_t at = 0; at < text.size(); at += kWrite) {
      if (!engine->write_llm_chunk(std::string_view(text).substr(at, kWrite))) std::abort();
    }
    if (!engine->end_llm_stream()) std::abort();
    run.partials = partials;
    run.ready = engine->take_pending_intents().size();
  });
  return run;
}

Run through_orchestrator(const std::string& text) {
  Run run;
  run.bytes = text.size();
  run.ms = bench::best_ms(kRuns, [&] {
    BlockOrchestrator orch;
    for (const char* name : {"tool_call", "workflow_call", "response_schema", "response_text", "helper_call"}) {
      orch.register_intent(name);
    }
    for (std::size_t i = 0; i < kTools; ++i) orch.register_tool_shape("tool_" + std::to_string(i), params(), nullptr);
    std::size_t partials = 0, ready = 0;
    orch.on_intent_partial([&](const std::string&, PartialIntent) { ++partials; });
    orch.on_intent_ready([&](const std::string&, Json) { ++ready; });
    for (std::size_t at = 0; at < text.size(); at += kWrite) orch.write(std::string_view(text).substr(at, kWrite));
    orch.end();
    run.partials = partials;
    run.ready = ready;
  });
  return run;
}

void print(const char* what, const Run& r) {
  std::printf("%-12s %7zu bytes  %6zu writes  %9.1f ms  %7zu partials  %4zu ready\n", what, r.bytes,
              (r.bytes + kWrite - 1) / kWrite, r.ms, r.partials, r.ready);
}

}  // namespace

int main() {
  const std::string small_text = answer(50 * 1024);
  const std::string large_text = answer(200 * 1024);
  const Run small = through_engine(small_text);
  const Run large = through_engine(large_text);
  const Run small_bare = through_orchestrator(small_text);
  const Run large_bare = through_orchestrator(large_text);
  print("engine", small);
  print("engine", large);
  print("orchestrator", small_bare);
  print("orchestrator", large_bare);
  std::printf("ratio 200 KB / 50 KB (engine): %.2f\n", large.ms / small.ms);
  std::printf("engine / orchestrator at 200 KB: %.2f\n", large.ms / large_bare.ms);
  return 0;
}
