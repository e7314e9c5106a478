// Native runs end to end through the real drivers against a loopback
// service: request bodies byte for byte, streamed tool calls assembled, and
// a service that refuses any conversation in which a tool call is not
// answered exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/gemini_driver.h"
#include "drivers/openai_driver.h"
#include "engine/tests/run/native_test_util.h"
#include "support/loopback_server.h"

namespace orvalin {
namespace native_turn_e2e_test {

using namespace run_test;
using namespace native_test;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;

std::string sse(std::string_view document) { return "data: " + std::string(document) + "\n\n"; }

struct Call {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, sent in two pieces
};

// An OpenAI-compatible answer with `calls`, each streamed in pieces,
// finishing for `finish`.
Reply openai_calls(const std::vector<Call>& calls, std::string_view finish = "tool_calls") {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    const std::string half1 = c.arguments.substr(0, c.arguments.size() / 2);
    const std::string half2 = c.arguments.substr(c.arguments.size() / 2);
    Json first = Json::parse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"","type":"function",)"
                             R"("function":{"name":"","arguments":""}}]}}]})");
    Json& piece = first["choices"][0]["delta"]["tool_calls"][0];
    piece["index"] = i;
    piece["id"] = c.id;
    piece["function"]["name"] = c.name;
    piece["function"]["arguments"] = half1;
    pieces.push_back(sse(write_compact(first)));
    Json second = Json::parse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})");
    second["choices"][0]["delta"]["tool_calls"][0]["index"] = i;
    second["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] = half2;
    pieces.push_back(sse(write_compact(second)));
  }
  Json last = Json::parse(R"({"choices":[{"index":0,"delta":{},"finish_reason":""}]})");
  last["choices"][0]["finish_reason"] = std::string(finish);
  pieces.push_back(sse(write_compact(last)));
  pieces.push_back(sse("[DONE]"));
  return Reply::sse(std::move(pieces));
}

Reply openai_text(std::string_view text) {
  Json doc = Json::parse(R"({"choices":[{"index":0,"delta":{"content":""},"finish_reason":"stop"}]})");
  doc["choices"][0]["delta"]["content"] = std::string(text);
  return Reply::sse({sse(write_compact(doc)), sse("[DONE]")});
}

Reply gemini_text(std::string_view text) {
  Json doc = Json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":""}]},"finishReason":"STOP"}]})");
  doc["candidates"][0]["content"]["parts"][0]["text"] = std::string(text);
  return Reply::sse({sse(write_compact(doc))});
}

// A Gemini answer with one "functionCall" part per (name, args) pair.
Reply gemini_calls(const std::vector<std::pair<std::string, std::string>>& calls) {
  Json parts = Json::array();
  for (const auto& [name, args] : calls) {
    Json call = Json::object();
    call["name"] = name;
    call["args"] = Json::parse(args);
    Json part = Json::object();
    part["functionCall"] = std::move(call);
    parts.push_back(std::move(part));
  }
  Json doc = Json::parse(R"({"candidates":[{"content":{"role":"model","parts":[]},"finishReason":"STOP"}]})");
  doc["candidates"][0]["content"]["parts"] = std::move(parts);
  return Reply::sse({sse(write_compact(doc))});
}

// Gemini calls carry no id: empty when the "functionCall" parts of every
// model content are answered by exactly as many "functionResponse" parts,
// of the same names in the same order, all in the one user content that
// follows it, as the service wants; otherwise what is wrong.
std::string unanswered_gemini_calls(const std::vector<Json>& contents) {
  auto parts_of = [](const Json& content) {
    return content.contains("parts") ? content["parts"].get<std::vector<Json>>() : std::vector<Json>{};
  };
  for (std::size_t i = 0; i < contents.size(); ++i) {
    std::vector<std::string> calls;
    for (const Json& part : parts_of(contents[i])) {
      if (part.contains("functionCall")) calls.push_back(part["functionCall"].value("name", ""));
    }
    if (calls.empty()) continue;
    std::vector<std::string> answers;
    if (i + 1 < contents.size()) {
      for (const Json& p : parts_of(contents[i + 1])) {
        if (p.contains("functionResponse")) answers.push_back(p["functionResponse"].value("name", ""));
      }
    }
    if (answers != calls) {
      return "content " + std::to_string(i) + " makes " + std::to_string(calls.size()) + " calls, answered by " +
             std::to_string(answers.size());
    }
  }
  return "";
}

// The scripted service: each request gets the next reply (a short text
// once they are used up, in the form of the API the request went to),
// unless its conversation leaves a tool call unanswered or answers one twice
// ("messages" of OpenAI-compatible requests, "contents" of Gemini ones):
// then 400 with the reason.
struct Service {
  std::mutex mutex;
  std::deque<Reply> replies;
  std::vector<std::string> refusals;
  LoopbackServer server{[this](const RecordedRequest& request) { return answer(request); }};

  Reply answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    Json body = Json::parse(request.body, nullptr, false);
    std::string problem;
    if (body.is_object() && body.contains("messages")) {
      problem = unanswered_calls(body["messages"].get<std::vector<Json>>());
    } else if (body.is_object() && body.contains("contents")) {
      problem = unanswered_gemini_calls(body["contents"].get<std::vector<Json>>());
    }
    if (!problem.empty()) {
      refusals.push_back(problem);
      return Reply::text(400, problem);
    }
    if (replies.empty()) {
      const bool gemini = request.request_line.find(":streamGenerateContent") != std::string::npos;
      return gemini ? gemini_text("ok") : openai_text("ok");
    }
    Reply r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  void push(Reply r) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(r));
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& e : server.exchanges()) out.push_back(e.request.body);
    return out;
  }
};

constexpr std::string_view kSearchTool =
    R"({"type":"function","function":{"name":"tool_search","description":"","parameters":{"type":"object",)"
    R"("properties":{"q":{"type":"string"}},"required":["q"],"additionalProperties":false},"strict":true}})";

// An agent with the tool "search" only, on the native protocol.
std::string search_agent(std::string_view model) {
  return R"({"name":"a","tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}],)"
         R"("modelConfig":[{"defaultConfig":{"model":)" +
         std::string(model) + R"(,"prompt":{"type":"literal","value":"Be brief."},"toolProtocol":"native"}}]})";
}

TEST(NativeEndToEndTest, OpenAIDriver) {
  Service service;
  service.push(openai_calls({{"call_1", "tool_search", R"({"q":"x"})"}}));
  service.push(openai_text("Three hits."));
  auto engine = make_engine(search_agent(R"({"type":"openai","modelName":"gpt-x"})"));
  engine->register_driver("openai", std::make_shared<OpenAIDriver>("sk-loopback-key", service.server.url("/v1")));
  register_hits(*engine);
  auto intents = attach_intents(*engine);

  ASSERT_TRUE(run(engine)) << service.bodies().back();
  const std::string tools = "[" + std::string(kSearchTool) + "]";
  EXPECT_EQ(service.bodies(),
            (std::vector<std::string>{
                R"({"model":"gpt-x","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hello"}],)"
                R"("stream":true,"stream_options":{"include_usage":true},"tools":)" + tools + "}",
                R"({"model":"gpt-x","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hello"},)"
                R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function","function":)"
                R"({"name":"tool_search","arguments":"{\"q\":\"x\"}"}}]},)"
                R"({"role":"tool","content":"{\"hits\":3}","tool_call_id":"call_1"},{"role":"user","content":""}],)"
                R"("stream":true,"stream_options":{"include_usage":true},"tools":)" + tools + "}"}));
  // The pieces made one call.
  EXPECT_EQ(std::get<1>(intents->all().at(0)), Json::parse(R"({"type":"search","args":{"q":"x"}})"));
  EXPECT_EQ(turns(*engine).back().model_response, "Three hits.");
  EXPECT_TRUE(service.refusals.empty());
}

TEST(NativeEndToEndTest, GeminiDriver) {
  std::mutex mutex;
  std::deque<Reply> replies;
  replies.push_back(Reply::sse({sse(R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":)"
                                    R"({"name":"tool_search","args":{"q":"x"}}}]},"finishReason":"STOP"}]})")}));
  replies.push_back(Reply::sse({sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Three hits."}]},)"
                                    R"("finishReason":"STOP"}]})")}));
  LoopbackServer server([&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    if (replies.empty()) return Reply::text(500, "no more");
    Reply r = std::move(replies.front());
    replies.pop_front();
    return r;
  });
  auto engine = make_engine(search_agent(R"({"type":"gemini","modelName":"gemini-x"})"));
  engine->register_driver("gemini", std::make_shared<GeminiDriver>("gm-loopback-key", server.url("")));
  register_hits(*engine);

  ASSERT_TRUE(run(engine));
  auto exchanges = server.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].request.request_line,
            "POST /v1beta/models/gemini-x:streamGenerateContent?alt=sse HTTP/1.1");
  const std::string tools =
      R"("tools":[{"functionDeclarations":[{"name":"tool_search","description":"","parameters":{"type":"object",)"
      R"("properties":{"q":{"type":"string"}},"required":["q"],"additionalProperties":false}}]}])";
  EXPECT_EQ(exchanges[0].request.body,
            R"({"system_instruction":{"parts":[{"text":"Be brief."}]},"contents":[{"role":"user","parts":[{"text":"hello"}]}],)" +
                tools + "}");
  EXPECT_EQ(exchanges[1].request.body,
            R"({"system_instruction":{"parts":[{"text":"Be brief."}]},"contents":[{"role":"user","parts":[{"text":"hello"}]},)"
            R"({"role":"model","parts":[{"functionCall":{"name":"tool_search","args":{"q":"x"}}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"tool_search","response":{"hits":3}}}]},)"
            R"({"role":"model","parts":[{"text":"Acknowledged."}]},{"role":"user","parts":[{"text":""}]}],)" +
                tools + "}");
  auto t = turns(*engine);
  ASSERT_EQ(t.size(), 2u);
  // Gemini gives no call id: the record and the result carry none.
  EXPECT_FALSE(t[0].native_assistant_turn->tool_calls.at(0).id);
  EXPECT_FALSE(t[0].native_tool_results->at(0).call_id);
  EXPECT_EQ(t[1].model_response, "Three hits.");
}

// The host's own native members in the provider options reach each
// service in its form; the agent's tools replace the host's tool list, and
// the host's output format stands beside them where the agent asks for none.
TEST(NativeEndToEndTest, HostNativeMembersBesideTheAgents) {
  const std::string config =
      R"(,"config":{"type":"literal","value":{"orvalin_native_tools":[{"host":1}],)"
      R"("orvalin_native_output_schema":{"host":2},"seed":1}}})";
  const std::string head =
      R"({"model":"gpt-x","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hello"}],)"
      R"("stream":true,"stream_options":{"include_usage":true},)";
  const std::string gemini_head = R"({"system_instruction":{"parts":[{"text":"Be brief."}]},)"
                                  R"("contents":[{"role":"user","parts":[{"text":"hello"}]}],)";
  const std::string gemini_tools =
      R"("tools":[{"functionDeclarations":[{"name":"tool_search","description":"","parameters":{"type":"object",)"
      R"("properties":{"q":{"type":"string"}},"required":["q"],"additionalProperties":false}}]}])";
  struct Case {
    std::string model;
    std::string body;
  };
  const Case cases[] = {
      {R"({"type":"openai","modelName":"gpt-x")" + config,
       head + R"("seed":1,"tools":[)" + std::string(kSearchTool) + R"(],"response_format":{"host":2}})"},
      {R"({"type":"gemini","modelName":"gemini-x")" + config,
       gemini_head + gemini_tools + R"(,"generationConfig":{"seed":1,"responseFormat":{"host":2}}})"},
  };
  for (const Case& c : cases) {
    Service service;
    auto engine = make_engine(search_agent(c.model));
    engine->register_driver("openai", std::make_shared<OpenAIDriver>("sk-loopback-key", service.server.url("/v1")));
    engine->register_driver("gemini", std::make_shared<GeminiDriver>("gm-loopback-key", service.server.url("")));
    ASSERT_TRUE(run(engine)) << c.model;
    EXPECT_EQ(service.bodies(), std::vector<std::string>{c.body}) << c.model;
  }
}

// The runs of the answers to every call, through the checking service. The
// agent's model is `model`; its helper "h" always talks to the
// OpenAI-compatible driver.
struct CheckedFixture {
  Service service;
  std::shared_ptr<OrvalinEngine> engine;
  explicit CheckedFixture(std::string_view model = R"({"type":"openai","modelName":"gpt-x"})")
      : engine(make_engine(native_agent(model))) {
    engine->register_driver("openai", std::make_shared<OpenAIDriver>("sk-loopback-key", service.server.url("/v1")));
    engine->register_driver("gemini", std::make_shared<GeminiDriver>("gm-loopback-key", service.server.url("")));
    register_hits(*engine);
    attach_intents(*engine, [](const std::string& kind, const Json& payload) -> std::optional<IntentControl> {
      if (kind == "tool_call" && payload["args"].value("q", "") == "skip") return IntentControl{IntentControl::Skip{}};
      return std::nullopt;
    });
  }
  void expect_all_accepted(std::size_t requests) {
    EXPECT_TRUE(service.refusals.empty()) << service.refusals.front();
    EXPECT_EQ(service.server.request_count(), requests);
  }
};

TEST(NativeEndToEndTest, TwoCallsOfOneToolAreEachAnswered) {
  for (const char* second : {R"({"q":"y"})", R"({"q":"x"})"}) {
    CheckedFixture f;
    f.service.push(openai_calls({{"c1", "tool_search", R"({"q":"x"})"}, {"c2", "tool_search", second}}));
    ASSERT_TRUE(run(f.engine)) << second;
    f.expect_all_accepted(2);
  }
}

TEST(NativeEndToEndTest, SkippedCallsAreAnswered) {
  CheckedFixture f;
  f.service.push(openai_calls({{"c1", "tool_search", R"({"q":"skip"})"}, {"c2", "tool_search", R"({"q":"x"})"}}));
  ASSERT_TRUE(run(f.engine));
  f.expect_all_accepted(2);

  // A lone skipped call ends the run (made once, whatever the finish
  // reason); the next run's request answers it.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"tool_calls", "(no response: model indicated tool calls but no parsable tool intent was produced)"},
      {"stop", "(no response: model returned an empty completion)"}};
  for (const auto& [finish, marker] : cases) {
    CheckedFixture g;
    g.service.push(openai_calls({{"c1", "tool_search", R"({"q":"skip"})"}}, finish));
    ASSERT_TRUE(run(g.engine)) << finish;
    EXPECT_EQ(g.service.server.request_count(), 1u) << finish;
    EXPECT_EQ(turns(*g.engine).back().model_response, marker);
    ASSERT_TRUE(run(g.engine, Json("next"))) << finish;
    g.expect_all_accepted(2);
  }
}

// An answer whose third call enters the helper "h", whose hand-off stop
// ends the run: the calls before it (one run, one skipped) are answered, so
// the next run's request is accepted; it carries neither the call that
// stopped nor the one after it, which was never read.
TEST(NativeEndToEndTest, HardStopLeavesNoCallUnanswered) {
  CheckedFixture f;
  f.service.push(openai_calls({{"c1", "tool_search", R"({"q":"x"})"},
                               {"c2", "tool_search", R"({"q":"skip"})"},
                               {"c3", "helper_h", "{}"},
                               {"c4", "tool_search", R"({"q":"late"})"}}));
  ASSERT_TRUE(run(f.engine));  // the helper's own request gets "ok"
  ASSERT_TRUE(run(f.engine, Json("next"), std::vector<std::string>{"a"}));
  f.expect_all_accepted(3);
  auto bodies = f.service.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[1].find(R"("model":"hm")"), std::string::npos);
  Json messages = Json::parse(bodies[2])["messages"];
  messages.erase(messages.begin());  // the system prompt
  EXPECT_EQ(write_compact(messages),
            R"([{"role":"user","content":"hello"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":)"
            R"({"name":"tool_search","arguments":"{\"q\":\"x\"}"}},{"id":"c2","type":"function","function":)"
            R"({"name":"tool_search","arguments":"{\"q\":\"skip\"}"}}]},)"
            R"({"role":"tool","content":"{\"hits\":3}","tool_call_id":"c1"},)"
            R"({"role":"tool","content":"{\"skipped\":true}","tool_call_id":"c2"},)"
            R"({"role":"user","content":"next"}])");
}

// The same through the Gemini driver: calls without ids, answered by name
// and in order.
TEST(NativeEndToEndTest, HardStopLeavesNoCallUnansweredGemini) {
  CheckedFixture f(R"({"type":"gemini","modelName":"gemini-x"})");
  f.service.push(gemini_calls({{"tool_search", R"({"q":"x"})"},
                               {"tool_search", R"({"q":"skip"})"},
                               {"helper_h", "{}"},
                               {"tool_search", R"({"q":"late"})"}}));
  ASSERT_TRUE(run(f.engine));
  ASSERT_TRUE(run(f.engine, Json("next"), std::vector<std::string>{"a"}));
  f.expect_all_accepted(3);
  auto bodies = f.service.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  Json contents = Json::parse(bodies[2])["contents"];
  EXPECT_EQ(write_compact(contents),
            R"([{"role":"user","parts":[{"text":"hello"}]},)"
            R"({"role":"model","parts":[{"functionCall":{"name":"tool_search","args":{"q":"x"}}},)"
            R"({"functionCall":{"name":"tool_search","args":{"q":"skip"}}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"tool_search","response":{"hits":3}}},)"
            R"({"functionResponse":{"name":"tool_search","response":{"skipped":true}}}]},)"
            R"({"role":"model","parts":[{"text":"Acknowledged."}]},)"
            R"({"role":"user","parts":[{"text":"next"}]}])");
}

}  // namespace native_turn_e2e_test
}  // namespace orvalin
