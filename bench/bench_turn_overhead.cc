// The engine's cost per model call, under both tool protocols. A run of 20
// model calls against the loopback server through the OpenAI-compatible
// driver: each answer is about 3 KB of text in 40 pieces; the first 19 make
// one tool call, answered by a C++ tool, so each of them adds a results turn;
// the 20th is text only.
//   - block protocol: the call is a "[tool_call: search]" block at the end of
//     the text, and its result comes back as a results turn;
//   - native protocol: the call is a streamed "tool_calls" delta (id and
//     name with the first half of the arguments, then the second half)
//     after the text, and its result comes back as a tool message followed
//     by an empty user turn.
// Then the very same 20 request bodies are posted again through the bare
// transport and their answers (the same bytes) read to the end, with no
// engine, driver or parsing; runs and replays take turns. Prints, for each
// protocol, the best of 7 runs of each: the time per call of the run, the
// time per replayed request (microseconds), and their ratio; all in one run
// of the program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "async/task_runtime.h"
#include "best_time.h"
#include "openai_events.h"
#include "http/transfer.h"
#include "json/writer.h"
#include "drivers/openai_driver.h"
#include "engine/engine.h"
#include "engine/pending_intent.h"
#include "support/loopback_server.h"

namespace {

using orvalin::Json;
using namespace orvalin::testing;

constexpr int kCalls = 20;
constexpr int kPieces = 40;
constexpr std::size_t kAnswerBytes = 3000;

constexpr const char* kAgent =
    R"({"name":"bench","tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}],)"
    R"("modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},)"
    R"("prompt":{"type":"literal","value":"You look things up."}}}]})";
constexpr const char* kNativeAgent =
    R"({"name":"bench","tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}],)"
    R"("modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},)"
    R"("prompt":{"type":"literal","value":"You look things up."},"toolProtocol":"native"}}]})";

// The text pieces of the answer to the call after `results` results turns.
std::vector<std::string> answer_pieces(int results) {
  std::string text;
  const std::string block = "\n[tool_call: search]\nq: item " + std::to_string(results) + "\n[/tool_call]";
  const bool tool = results < kCalls - 1;
  const std::size_t filler = kAnswerBytes - (tool ? block.size() : 0);
  while (text.size() < filler) text += "Looking through the records for the item you asked about. ";
  text.resize(filler);
  if (tool) text += block;

  std::vector<std::string> pieces;
  const std::size_t step = (text.size() + kPieces - 1) / kPieces;
  for (std::size_t at = 0; at < text.size(); at += step) pieces.push_back(text.substr(at, step));
  return pieces;
}

// The same answer as event lines.
std::vector<std::string> answer_events(int results) {
  std::vector<std::string> events;
  for (const std::string& piece : answer_pieces(results)) events.push_back(bench::content_event(piece));
  events.push_back(
      R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":900,"completion_tokens":700,"total_tokens":1600}})"
      "\n\n");
  events.push_back("data: [DONE]\n\n");
  return events;
}

// The native answer to the call after `results` tool messages: text of
// about the same size in 40 pieces, then (but for the last call) one tool
// call in two pieces, finishing for tool calls.
std::vector<std::string> native_answer_events(int results) {
  const bool tool = results < kCalls - 1;
  const std::string args = R"({"q":"item )" + std::to_string(results) + R"("})";
  const std::string name = "tool_search";
  std::string text;
  // The call's name and arguments count toward the answer's size.
  const std::size_t filler = kAnswerBytes - (tool ? name.size() + args.size() : 0);
  while (text.size() < filler) text += "Looking through the records for the item you asked about. ";
  text.resize(filler);

  std::vector<std::string> events;
  const std::size_t step = (text.size() + kPieces - 1) / kPieces;
  for (std::size_t at = 0; at < text.size(); at += step) events.push_back(bench::content_event(text.substr(at, step)));
  if (tool) {
    Json first = Json::parse(
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"type":"function","function":{}}]}}]})");
    first["choices"][0]["delta"]["tool_calls"][0]["id"] = "call_" + std::to_string(results);
    first["choices"][0]["delta"]["tool_calls"][0]["function"]["name"] = name;
    first["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] = args.substr(0, args.size() / 2);
    events.push_back("data: " + orvalin::write_compact(first) + "\n\n");
    Json second = Json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{}}]}}]})");
    second["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] = args.substr(args.size() / 2);
    events.push_back("data: " + orvalin::write_compact(second) + "\n\n");
  }
  const std::string finish = tool ? "tool_calls" : "stop";
  events.push_back(R"(data: {"choices":[{"delta":{},"finish_reason":")" + finish +
                   R"("}],"usage":{"prompt_tokens":900,"completion_tokens":700,"total_tokens":1600}})"
                   "\n\n");
  events.push_back("data: [DONE]\n\n");
  return events;
}

// The answers follow the results the request carries: results turns under
// the block protocol, tool messages under the native one.
Reply reply_for(const RecordedRequest& req) {
  return Reply::sse(answer_events(bench::count_in(req.body, R"("content":"[result])")));
}
Reply native_reply_for(const RecordedRequest& req) {
  return Reply::sse(native_answer_events(bench::count_in(req.body, R"("role":"tool")")));
}

template <class T>
T on_pool(asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  orvalin::start_task(std::move(op), [promise](std::exception_ptr e, T value) {
    if (e) {
      promise->set_exception(e);
    } else {
      promise->set_value(std::move(value));
    }
  });
  return future.get();
}

asio::awaitable<bool> run_once(std::shared_ptr<orvalin::OrvalinEngine> engine) {
  auto r = co_await engine->run(Json("Find the items."), std::nullopt);
  if (!r) std::fprintf(stderr, "run failed: %s\n", r.error().text().c_str());
  co_return r.has_value();
}

std::shared_ptr<orvalin::OrvalinEngine> bench_engine(const char* agent = kAgent) {
  auto ir = orvalin::AgentIR::deserialize(agent);
  if (!ir) {
    std::fprintf(stderr, "%s\n", ir.error().text().c_str());
    std::exit(1);
  }
  return orvalin::OrvalinEngine::create(std::move(*ir));
}

// The 20 answers streamed into an engine's orchestrator piece by piece, as a
// run does, without anything else.
void orchestrator_only(const std::vector<std::vector<std::string>>& answers) {
  auto engine = bench_engine();
  for (const auto& pieces : answers) {
    engine->reset_turn_state();
    for (const std::string& piece : pieces) {
      if (!engine->write_llm_chunk(piece)) std::exit(1);
    }
    if (!engine->end_llm_stream()) std::exit(1);
    (void)engine->take_pending_intents();
  }
}

bool one_run(const char* agent, const std::string& base_url) {
  auto engine = bench_engine(agent);
  engine->register_driver("openai", std::make_shared<const orvalin::OpenAIDriver>("sk-bench-key", base_url));
  engine->register_tool("search", orvalin::make_tool_handler([](Json args) -> asio::awaitable<orvalin::ToolResult> {
                          co_return Json{{"found", args}};
                        }));
  return on_pool(run_once(std::move(engine)));
}

asio::awaitable<std::size_t> replay(std::string url, std::vector<std::string> bodies) {
  std::size_t bytes = 0;
  for (std::string& body : bodies) {
    orvalin::http::PostRequest req;
    req.url = url;
    req.body = std::move(body);
    req.extra_headers = {{"Authorization", "Bearer sk-bench-key"}};
    auto response = co_await orvalin::http::post(std::move(req));
    if (!response) {
      std::fprintf(stderr, "%s\n", response.error().c_str());
      std::exit(1);
    }
    while (auto piece = co_await response->body.next_piece()) {
      if (*piece) bytes += (*piece)->size();
    }
  }
  co_return bytes;
}

// The best times of one protocol's run and of the replay of its requests.
struct Figures {
  double run_ms;
  double replay_ms;
};

Figures measure(const char* agent, Reply (*reply)(const RecordedRequest&)) {
  LoopbackServer server(reply);
  const std::string base = server.url("/v1");

  // One run to warm up and to record the request bodies.
  if (!one_run(agent, base)) std::exit(1);
  std::vector<std::string> bodies;
  for (const auto& ex : server.exchanges()) bodies.push_back(ex.request.body);
  if (bodies.size() != static_cast<std::size_t>(kCalls)) {
    std::fprintf(stderr, "expected %d requests, got %zu\n", kCalls, bodies.size());
    std::exit(1);
  }

  // Runs and replays take turns, so that both see the machine in the same
  // state; the best of each is kept.
  double run_ms = 1e300;
  double replay_ms = 1e300;
  for (int i = 0; i < 7; ++i) {
    run_ms = std::min(run_ms, bench::best_ms(1, [&] {
                        if (!one_run(agent, base)) std::exit(1);
                      }));
    replay_ms = std::min(replay_ms, bench::best_ms(1, [&] { (void)on_pool(replay(base + "/chat/completions", bodies)); }));
  }
  return {run_ms, replay_ms};
}

}  // namespace

int main() {
  const Figures block = measure(kAgent, reply_for);
  const Figures native = measure(kNativeAgent, native_reply_for);

  std::vector<std::vector<std::string>> answers;
  for (int i = 0; i < kCalls; ++i) answers.push_back(answer_pieces(i));
  const double orchestrator_ms = bench::best_ms(5, [&] { orchestrator_only(answers); });

  const double per_call_us = block.run_ms * 1000.0 / kCalls;
  const double per_request_us = block.replay_ms * 1000.0 / kCalls;
  const double orchestrator_us = orchestrator_ms * 1000.0 / kCalls;
  const double native_call_us = native.run_ms * 1000.0 / kCalls;
  const double native_request_us = native.replay_ms * 1000.0 / kCalls;
  std::printf("20-call run, 3 KB answers in 40 pieces, one tool call per call but the last\n");
  std::printf("block protocol (the call as a block, results turns):\n");
  std::printf("  run:          %8.1f us per model call (%.2f ms per run)\n", per_call_us, block.run_ms);
  std::printf("  replay:       %8.1f us per request through the bare transport (%.2f ms)\n", per_request_us,
              block.replay_ms);
  std::printf("  orchestrator: %8.1f us per answer streamed piece by piece, nothing else\n", orchestrator_us);
  std::printf("  ratio run / replay: %.2f (at most 2)\n", per_call_us / per_request_us);
  std::printf("  ratio without the orchestrator's share: %.2f\n", (per_call_us - orchestrator_us) / per_request_us);
  std::printf("native protocol (streamed tool calls, tool messages):\n");
  std::printf("  run:          %8.1f us per model call (%.2f ms per run)\n", native_call_us, native.run_ms);
  std::printf("  replay:       %8.1f us per request through the bare transport (%.2f ms)\n", native_request_us,
              native.replay_ms);
  std::printf("  ratio run / replay: %.2f (at most 2)\n", native_call_us / native_request_us);
  return 0;
}
