// The main road through the OpenAI-compatible driver and a loopback server:
// request bodies, results turns, settings from llm_start, and two runs of
// one engine one after the other.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "drivers/openai_driver.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/run/run_test_util.h"
#include "support/loopback_server.h"

namespace orvalin {
namespace run_openai_test {

using namespace run_test;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;

// The key the driver is built with; every request must carry it back as a "Bearer" authorization
// header.
constexpr const char* kKey = "sk-loopback-0001";

// Writing the text through Json escapes quotes and newlines, so any piece can travel as one
// "data:" event.
std::string content_event(const std::string& text) {
  Json doc = Json::parse(R"({"choices":[{"delta":{}}]})");
  doc["choices"][0]["delta"]["content"] = text;
  return "data: " + write_compact(doc) + "\n\n";
}

// The answer as an event stream: one event per piece, then the finish with
// its usage and the end marker.
Reply answer(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = {}) {
  std::vector<std::string> events;
  for (const std::string& p : pieces) events.push_back(content_event(p));
  // Each reply reports 11/3/14 tokens, so MainRoad's aggregate of 22/6/28 is two replies summed.
  events.push_back(
      R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":3,"total_tokens":14}})"
      "\n\n");
  events.push_back("data: [DONE]\n\n");
  Reply r = Reply::sse(events);
  // The pause is applied to every event, including the finish and "[DONE]".
  for (auto& piece : r.pieces) piece.delay = pause;
  return r;
}

// A search call first, a text answer once the results came back.
Reply tool_then_text(const RecordedRequest& req, std::chrono::milliseconds pause = {}) {
  // A request is told apart by its last message. If that is not a string starting with "[result]",
  // the request is the run's first, and the reply is a search call. Its tool-call block is split
  // over three events. Otherwise the results came back and the final answer is sent.
  const Json body = Json::parse(req.body);
  const Json& last = body["messages"].back()["content"];
  if (!last.is_string() || last.get<std::string>().rfind("[result]", 0) != 0) {
    return answer({"Let me look.\n[tool_call: sea", "rch]\nq: x\n", "[/tool_call]"}, pause);
  }
  return answer({"Found ", "it."}, pause);
}

// Requests are noted on the server's thread and completions in middleware, so the mutex keeps the
// order intact.
struct Road {
  std::mutex mutex;
  std::vector<std::string> sequence;  // "request" and "complete", in order
  void note(std::string what) {
    std::lock_guard lock(mutex);
    sequence.push_back(std::move(what));
  }
};

// A fresh engine whose "openai" driver points at the loopback server's "/v1" base, with the search
// tool registered.
std::shared_ptr<OrvalinEngine> engine_for(const LoopbackServer& server) {
  auto engine = make_engine();
  engine->register_driver("openai", std::make_shared<const OpenAIDriver>(kKey, server.url("/v1")));
  register_search(*engine);
  return engine;
}

TEST(RunOpenAITest, MainRoad) {
  LoopbackServer server([](const RecordedRequest& req) { return tool_then_text(req); });
  auto engine = engine_for(server);
  auto log = attach_middleware(*engine);
  ASSERT_TRUE(run(engine, Json("find x")));

  auto exchanges = server.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& ex : exchanges) {
    // The driver adds "/chat/completions" to the "/v1" base URL.
    EXPECT_EQ(ex.request.request_line, "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(ex.request.header("authorization"), std::string("Bearer ") + kKey);
  }
  Json first = Json::parse(exchanges[0].request.body);
  EXPECT_EQ(first["model"], "m");
  ASSERT_EQ(first["messages"].size(), 2u);
  EXPECT_EQ(first["messages"][0]["role"], "system");
  EXPECT_EQ(write_compact(first["messages"][1]), R"({"role":"user","content":"find x"})");
  Json second = Json::parse(exchanges[1].request.body);
  // The second request holds system, user, the assistant's tool-call text and the "[result]" user
  // message.
  ASSERT_EQ(second["messages"].size(), 4u);
  EXPECT_EQ(second["messages"][2]["content"], kSearchBlock);
  EXPECT_EQ(second["messages"][3]["content"],
            "[result]\nname: search\nargs:\n  q: x\nresult:\n  hits: 1\n[/result]");

  auto t = turns(*engine);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].model_response, kSearchBlock);
  EXPECT_EQ(t[1].model_response, "Found it.");
  RunMetadata metadata = engine_state(*engine).run_state.run_metadata->get();
  ASSERT_EQ(metadata.turns.size(), 2u);
  // Each turn keeps its own usage and model, and the aggregate is their sum.
  EXPECT_EQ(write_compact(metadata.to_json()),
            R"({"aggregate":{"prompt_tokens":22,"completion_tokens":6,"total_tokens":28,"reasoning_tokens":0,)"
            R"("cached_tokens":0},"turns":[{"turn_index":0,"usage":{"prompt_tokens":11,"completion_tokens":3,)"
            R"("total_tokens":14,"reasoning_tokens":0,"cached_tokens":0},"finish_reason":"stop","model":"m"},)"
            R"({"turn_index":1,"usage":{"prompt_tokens":11,"completion_tokens":3,"total_tokens":14,)"
            R"("reasoning_tokens":0,"cached_tokens":0},"finish_reason":"stop","model":"m"}]})");
  // Intents: the tool call and its result, then the final text.
  EXPECT_EQ(log->types(), (std::vector<std::string>{"run_start", "llm_start", "intent", "intent", "llm_end", "intent",
                                                    "llm_end", "run_complete"}));
}

// The llm_start reply's "url" sends both requests, including the one after the tool result, to
// "/alt/chat" and is left out of the body. Its config becomes top-level body fields.
TEST(RunOpenAITest, LlmStartUrlServesEveryCallAndIsNotSent) {
  LoopbackServer server([](const RecordedRequest& req) { return tool_then_text(req); });
  auto engine = engine_for(server);
  Json reply = Json::object();
  reply["config"] = Json::parse(R"({"temperature":0.5})");
  reply["url"] = server.url("/alt/chat");
  auto log = attach_middleware(*engine, reply_to("llm_start", write_compact(reply)));
  ASSERT_TRUE(run(engine));
  auto exchanges = server.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& ex : exchanges) {
    EXPECT_EQ(ex.request.target, "/alt/chat");
    EXPECT_EQ(ex.request.body.find("\"url\""), std::string::npos) << ex.request.body;
    EXPECT_EQ(Json::parse(ex.request.body)["temperature"], 0.5);
  }
}

// Both runs are started at once. The expected order (two requests, a completion, then two more
// requests and a completion) shows the second run's first request waits until the first run has
// completed. Which run goes first is not fixed.
TEST(RunOpenAITest, TwoRunsOfOneEngineRunOneAfterTheOther) {
  auto road = std::make_shared<Road>();
  LoopbackServer server([road](const RecordedRequest& req) {
    road->note("request");
    // Each event is sent 5 ms apart, which widens the window in which the two runs would overlap
    // if they were not serialized.
    return tool_then_text(req, std::chrono::milliseconds(5));
  });
  auto engine = engine_for(server);
  attach_middleware(*engine, [road](const Json& event) -> std::optional<std::string> {
    if (event["type"] == "run_complete") road->note("complete");
    return std::nullopt;
  });

  auto one = std::make_shared<std::promise<Result<void>>>();
  auto two = std::make_shared<std::promise<Result<void>>>();
  auto one_done = one->get_future();
  auto two_done = two->get_future();
  // Turns a task completion into the promise's exception or value, so the test thread can wait on
  // it.
  auto on_done = [](std::shared_ptr<std::promise<Result<void>>> p) {
    return [p](std::exception_ptr e, Result<void> r) {
      if (e) {
        p->set_exception(e);
      } else {
        p->set_value(std::move(r));
      }
    };
  };
  start_task(run_holding(engine, Json("one"), std::nullopt), on_done(one));
  start_task(run_holding(engine, Json("two"), std::nullopt), on_done(two));
  // Waiting is bounded at 60 seconds, so a hang fails the test instead of blocking it.
  ASSERT_EQ(one_done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(two_done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(one_done.get());
  EXPECT_TRUE(two_done.get());

  EXPECT_EQ(road->sequence,
            (std::vector<std::string>{"request", "request", "complete", "request", "request", "complete"}));
  auto t = turns(*engine);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_TRUE((t[0].input == "one" && t[2].input == "two") || (t[0].input == "two" && t[2].input == "one"))
      << t[0].input << " / " << t[2].input;
  EXPECT_EQ(t[1].input.str().rfind("[result]", 0), 0u);
  EXPECT_EQ(t[3].input.str().rfind("[result]", 0), 0u);
  EXPECT_EQ(t[1].model_response, "Found it.");
  EXPECT_EQ(t[3].model_response, "Found it.");
}

}  // namespace run_openai_test
}  // namespace orvalin
