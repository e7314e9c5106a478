// bench-deps: orvalin_orvalin_protocol orvalin_function_parser orvalin_schema_text orvalin_agent_definition orvalin_json
//
// Streams answers of 50 KB and 200 KB, made of 1 KB tool-call blocks with
// free text between them, through the block orchestrator in 4-byte writes,
// and prints the total time of each and their ratio. Work that grows
// linearly with the answer gives a ratio near 4; reading the whole answer
// again on every write gives 16 or more.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "json/json.h"
#include "orvalin-protocol/orchestrator.h"

namespace {

using orvalin::BlockOrchestrator;
using orvalin::Json;

constexpr std::size_t kWrite = 4;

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

struct Run {
  double seconds = 0;
  std::size_t partials = 0;
  std::size_t ready = 0;
  std::size_t bytes = 0;
};

Run stream(std::size_t bytes) {
  const std::string text = answer(bytes);
  BlockOrchestrator orch;
  for (const char* name : {"tool_call", "workflow_call", "response_schema", "response_text", "helper_call"}) {
    orch.register_intent(name);
  }
  const Json params = Json::parse(
      R"({"query":{"type":"string"},"limit":{"type":"int"},"tags":{"type":"array","items":"string"}})");
  for (std::size_t i = 0; i < 256; ++i) orch.register_tool_shape("tool_" + std::to_string(i), params, nullptr);
  Run run;
  run.bytes = text.size();
  orch.on_intent_partial([&](const std::string&, Json) { ++run.partials; });
  orch.on_intent_ready([&](const std::string&, Json) { ++run.ready; });

  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < text.size(); at += kWrite) orch.write(std::string_view(text).substr(at, kWrite));
  orch.end();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

}  // namespace

int main() {
  const Run small = stream(50 * 1024);
  const Run large = stream(200 * 1024);
  for (const Run* r : {&small, &large}) {
    std::printf("%7zu bytes  %6zu writes  %8.3f s  %7zu partials  %4zu ready\n", r->bytes,
                (r->bytes + kWrite - 1) / kWrite, r->seconds, r->partials, r->ready);
  }
  std::printf("ratio 200 KB / 50 KB: %.2f\n", large.seconds / small.seconds);
  return 0;
}
