// Native runs end to end through the real drivers against a loopback
// service: request bodies byte for byte, streamed tool calls assembled, and
// a service that refuses any conversation in which a tool call is not
// answered exactly once.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "orvalin-drivers/gemini_driver.h"
#include "orvalin-drivers/openai_driver.h"
#include "orvalin-engine/tests/native_test_util.h"
#include "support/loopback_server.h"

namespace orvalin {
namespace {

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

// An OpenAI-compatible answer with `calls`, each streamed in pieces.
Reply openai_calls(const std::vector<Call>& calls) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    // Splits the arguments text at half its length, so neither half parses alone. For {"q":"x"} (9
    // bytes), half1 is {"q" and half2 is :"x"}. A correct call appears only if the client joins
    // the pieces.
    const std::string half1 = c.arguments.substr(0, c.arguments.size() / 2);
    const std::string half2 = c.arguments.substr(c.arguments.size() / 2);
    Json first = Json::parse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"","type":"function",)"
                             R"("function":{"name":"","arguments":""}}]}}]})");
    Json& piece = first["choices"][0]["delta"]["tool_calls"][0];
    // Overwrites the template's 0 with the call's position. Pieces that share an index belong to
    // one call, so each call here gets its own index.
    piece["index"] = i;
    piece["id"] = c.id;
    piece["function"]["name"] = c.name;
    piece["function"]["arguments"] = half1;
    pieces.push_back(sse(write_compact(first)));
    // The second piece carries only the index and the rest of the arguments, with no id or name.
    // It must extend the call the first piece opened.
    Json second = Json::parse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":""}}]}}]})");
    second["choices"][0]["delta"]["tool_calls"][0]["index"] = i;
    second["choices"][0]["delta"]["tool_calls"][0]["function"]["arguments"] = half2;
    pieces.push_back(sse(write_compact(second)));
  }
  // The finish document closes the answer's tool calls. The [DONE] line after it is not JSON.
  pieces.push_back(sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"));
  pieces.push_back(sse("[DONE]"));
  return Reply::sse(std::move(pieces));
}

Reply openai_text(std::string_view text) {
  // One document carries both the text and finish_reason "stop". The whole answer arrives in a
  // single data line.
  Json doc = Json::parse(R"({"choices":[{"index":0,"delta":{"content":""},"finish_reason":"stop"}]})");
  doc["choices"][0]["delta"]["content"] = std::string(text);
  return Reply::sse({sse(write_compact(doc)), sse("[DONE]")});
}

// The scripted service: each request gets the next reply (a short text
// once they are used up), unless its conversation leaves a tool call
// unanswered or answers one twice: then 400 with the reason.
struct Service {
  // Both answer and push take this lock before touching the reply queue and the refusals.
  std::mutex mutex;
  std::deque<Reply> replies;
  std::vector<std::string> refusals;
  // Used once the queued replies run out, so a run that makes more requests than scripted still
  // gets an answer.
  std::function<Reply()> fallback = [] { return openai_text("ok"); };
  // Declared after every member its handler reads. Members are built in declaration order, so the
  // handler never sees unbuilt state, and the server is destroyed first.
  LoopbackServer server{[this](const RecordedRequest& request) { return answer(request); }};

  Reply answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    // The third argument turns off exceptions. A body that does not parse is then no object and
    // skips the conversation check.
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("messages")) {
      std::string problem = unanswered_calls(body["messages"].get<std::vector<Json>>());
      // A non-empty text from unanswered_calls is the reason for refusing. It is kept in refusals
      // so tests can show it.
      if (!problem.empty()) {
        refusals.push_back(problem);
        return Reply::text(400, problem);
      }
    }
    // Conversation checks come before the queue. A refused request does not use up a scripted
    // reply.
    if (replies.empty()) return fallback();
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

// The tool definition the OpenAI driver is expected to send. The agent's tool "search" appears
// under the name "tool_search".
constexpr std::string_view kSearchTool =
    R"({"type":"function","function":{"name":"tool_search","description":"","parameters":{"type":"object",)"
    R"("properties":{"q":{"type":"string"}},"required":["q"],"additionalProperties":false},"strict":true}})";

// An agent with the tool "search" only, on the native protocol.
std::string search_agent(std::string_view model) {
  // The model object is spliced in as raw JSON text, so callers pass a complete JSON object, not a
  // name.
  return R"({"name":"a","tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}],)"
         R"("modelConfig":[{"defaultConfig":{"model":)" +
         std::string(model) + R"(,"prompt":{"type":"literal","value":"Be brief."},"toolProtocol":"native"}}]})";
}

TEST(NativeEndToEndTest, OpenAIDriver) {
  Service service;
  // Two scripted replies: a call split into pieces, then the final text that ends the run.
  service.push(openai_calls({{"call_1", "tool_search", R"({"q":"x"})"}}));
  service.push(openai_text("Three hits."));
  auto engine = make_engine(search_agent(R"({"type":"openai","modelName":"gpt-x"})"));
  engine->register_driver("openai", std::make_shared<OpenAIDriver>("sk-loopback-key", service.server.url("/v1")));
  register_hits(*engine);
  auto intents = attach_intents(*engine);

  // On failure, the last request body is printed to show what the driver sent.
  ASSERT_TRUE(run(engine)) << service.bodies().back();
  const std::string tools = "[" + std::string(kSearchTool) + "]";
  // The second request repeats the history and adds the assistant turn with the rejoined
  // arguments, the tool result keyed by call_1 and an empty user message.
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
  // Gemini sends the whole function call in one document, with no pieces and no call id.
  replies.push_back(Reply::sse({sse(R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":)"
                                    R"({"name":"tool_search","args":{"q":"x"}}}]},"finishReason":"STOP"}]})")}));
  replies.push_back(Reply::sse({sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Three hits."}]},)"
                                    R"("finishReason":"STOP"}]})")}));
  LoopbackServer server([&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    // Any request beyond the two scripted ones gets a 500, which would make the run fail.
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
  // The result is matched by tool name, not id. An "Acknowledged." model turn sits between the
  // function response and the empty user message.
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

// The runs of the answers to every call, through the checking service.
struct CheckedFixture {
  Service service;
  // Each fixture builds its own engine and service, so queued replies and recorded refusals never
  // carry over between cases.
  std::shared_ptr<OrvalinEngine> engine = make_engine(native_agent(R"({"type":"openai","modelName":"gpt-x"})"));
  CheckedFixture() {
    engine->register_driver("openai", std::make_shared<OpenAIDriver>("sk-loopback-key", service.server.url("/v1")));
    register_hits(*engine);
    // The handler skips any tool call whose "q" argument is "skip" and leaves every other intent
    // to the default.
    attach_intents(*engine, [](const std::string& kind, const Json& payload) -> std::optional<IntentControl> {
      if (kind == "tool_call" && payload["args"].value("q", "") == "skip") return IntentControl{IntentControl::Skip{}};
      return std::nullopt;
    });
  }
  void expect_all_accepted(std::size_t requests) {
    // The message after << is only evaluated when the expectation fails, so front() is never
    // called on an empty list.
    EXPECT_TRUE(service.refusals.empty()) << service.refusals.front();
    // The exact request count shows the run made no extra requests beyond those expected.
    EXPECT_EQ(service.server.request_count(), requests);
  }
};

TEST(NativeEndToEndTest, TwoCallsOfOneToolAreEachAnswered) {
  // First with different arguments, then with the same arguments as c1. Two identical calls must
  // still each get their own answer.
  for (const char* second : {R"({"q":"y"})", R"({"q":"x"})"}) {
    CheckedFixture f;
    f.service.push(openai_calls({{"c1", "tool_search", R"({"q":"x"})"}, {"c2", "tool_search", second}}));
    ASSERT_TRUE(run(f.engine)) << second;
    f.expect_all_accepted(2);
  }
}

TEST(NativeEndToEndTest, SkippedCallsAreAnswered) {
  CheckedFixture f;
  // The skipped call c1 and the executed call c2 must both be answered in the next request, or the
  // service refuses it.
  f.service.push(openai_calls({{"c1", "tool_search", R"({"q":"skip"})"}, {"c2", "tool_search", R"({"q":"x"})"}}));
  ASSERT_TRUE(run(f.engine));
  f.expect_all_accepted(2);

  // A lone skipped call ends the run; the next run's request answers it.
  CheckedFixture g;
  // A lone skipped call leaves nothing to run. The turn ends with the placeholder response checked
  // below.
  g.service.push(openai_calls({{"c1", "tool_search", R"({"q":"skip"})"}}));
  ASSERT_TRUE(run(g.engine));
  EXPECT_EQ(turns(*g.engine).back().model_response,
            "(no response: model indicated tool calls but no parsable tool intent was produced)");
  // The second run's request must answer the call skipped in the first run, or the service refuses
  // it.
  ASSERT_TRUE(run(g.engine, Json("next")));
  // Two requests in total: one per run, with no refusals across both.
  g.expect_all_accepted(2);
}

}  // namespace
}  // namespace orvalin
