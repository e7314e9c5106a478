/*
 * Tests GeminiDriver end to end against a LoopbackServer that records each request and answers
 * with canned JSON or server-sent events. Chat calls go through stream_generate inside one
 * coroutine. The items they produce are written as compact JSON with the stream notation, or as
 * {"CallError": ...} when the call fails to open, and compared with literal strings. After each
 * call the tests inspect the recorded request line, header lines and body. In these tests, models
 * whose name contains "image" in any case are expected to use a single :generateContent call, and
 * all other models the :streamGenerateContent?alt=sse stream.
 */
#include "drivers/gemini_driver.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>

#include "drivers/tests/stream_notation.h"
#include "json/source.h"
#include "json/writer.h"
#include "support/loopback_server.h"
#include "support/run_coroutine.h"

namespace orvalin {
namespace gemini_driver_test {

using testing::LoopbackServer;
using testing::run_coroutine;
using testing::RecordedRequest;
using testing::Reply;
using testing_notation::notation;


// A parse failure is a non-fatal expectation that reports the offending text. A null Json is
// returned so the test can go on and fail at its own comparison.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Json());
}

// Only the empty string means "absent". The text "null" parses to a Json null, which
// ProviderOptionsAsSent treats as options that are present but not an object.
std::optional<Json> maybe(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return parse(text);
}

// A user-role message whose content is the given text.
Message user(std::string text) {
  Message m;
  m.role = Role::User;
  m.content = MessageContent::Text{std::move(text)};
  return m;
}

// The items of a chat call, or its error text as {"CallError": ...}. The call
// and the reading of its stream run in one coroutine, as in the engine.
asio::awaitable<std::string> chat_items(const GeminiDriver& driver, ChatRequest request) {
  auto stream = co_await driver.stream_generate(std::move(request));
  // A failure to open is wrapped so it cannot be mistaken for an in-stream {"Error": ...} item,
  // which shows up inside the item array instead.
  if (!stream) co_return write_compact(Json{{"CallError", stream.error()}});
  std::vector<ModelStreamItem> items;
  while (std::optional<ModelStreamItem> item = co_await (*stream)->next()) items.push_back(std::move(*item));
  co_return write_compact(notation(items));
}

// Runs the call to completion on the calling thread. An empty config or headers string sends none,
// and a nullopt api_key leaves the driver's stored key in use.
std::string chat(const GeminiDriver& driver, std::string model, std::vector<Message> messages,
                 std::string_view config = "", std::string_view headers = "",
                 std::optional<std::string> api_key = std::nullopt) {
  ChatRequest request{.model = std::move(model),
                      .messages = std::move(messages),
                      .config = maybe(config),
                      .headers = maybe(headers),
                      .api_key = std::move(api_key)};
  return run_coroutine(chat_items(driver, std::move(request)));
}

std::string chat_error(const GeminiDriver& driver, std::string model, std::string_view config = "",
                       std::optional<std::string> api_key = std::nullopt) {
  // A call that opens a stream reports "(no error)" even if its items hold errors. Only the open
  // failure is returned.
  Json result = parse(chat(driver, std::move(model), {user("u")}, config, "", std::move(api_key)));
  return result.is_object() && result.contains("CallError") ? result["CallError"].get<std::string>()
                                                            : std::string("(no error)");
}

// Uses a fixed model "m" and input "t", and returns the driver's error text or "(no error)", for
// the single or the batch embedding call.
std::string embed_error(const GeminiDriver& driver, bool batch) {
  if (batch) {
    EmbedBatchRequest request{.model = "m", .input = {"t"}};
    auto r = run_coroutine(driver.embed_batch(std::move(request)));
    return r ? std::string("(no error)") : r.error();
  }
  EmbedRequest request{.model = "m", .input = "t"};
  auto r = run_coroutine(driver.embed(std::move(request)));
  return r ? std::string("(no error)") : r.error();
}

// One complete SSE event, ended by a blank line, that the tests expect to yield TextDelta "hi" and
// then Finish "stop".
const char* kOneText =
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]},\"finishReason\":\"STOP\"}]}\n\n";

// Index of the first header line named `name` (any case), or -1.
int header_index(const RecordedRequest& req, std::string_view name) {
  // Names are compared byte by byte after tolower, so "X-Goog-Api-Key" matches "x-goog-api-key".
  // The returned position lets tests check header order.
  for (std::size_t i = 0; i < req.headers.size(); ++i) {
    const std::string& n = req.headers[i].first;
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TEST(GeminiDriverTest, NoKeyInAnyUrl) {
  // Routes by the method suffix in the target. Anything else, meaning the streaming URL, gets the
  // one-event SSE reply.
  LoopbackServer server([](const RecordedRequest& req) {
    if (req.target.find(":embedContent") != std::string::npos) {
      return Reply::text(200, R"({"embedding":{"values":[1]}})", "application/json");
    }
    if (req.target.find(":batchEmbedContents") != std::string::npos) {
      return Reply::text(200, R"({"embeddings":[{"values":[1]}]})", "application/json");
    }
    if (req.target.find(":generateContent") != std::string::npos) {
      return Reply::text(200, "{}", "application/json");
    }
    return Reply::sse({kOneText});
  });
  // The key is deliberately distinctive so that any trace of it in a request line can be found by
  // searching.
  GeminiDriver driver("SECRETKEY", server.url(""));
  // Model names go into the path as given: neither lower-cased nor escaped.
  EXPECT_EQ(chat(driver, "Gemini-X", {user("u")}), R"([{"TextDelta":"hi"},{"Finish":"stop"}])");
  // The single call's "{}" answer carries no candidates, so it produces no items at all.
  EXPECT_EQ(chat(driver, "Gemini-X-Image", {user("u")}), "[]");
  EmbedRequest one{.model = "m", .input = "t"};
  ASSERT_TRUE(run_coroutine(driver.embed(std::move(one))).has_value());
  EmbedBatchRequest batch{.model = "m", .input = {"t"}};
  ASSERT_TRUE(run_coroutine(driver.embed_batch(std::move(batch))).has_value());

  // Expected in call order: /v1beta/models/<model>:<method>, and only the streaming method adds
  // ?alt=sse.
  const std::vector<std::string> lines = {
      "POST /v1beta/models/Gemini-X:streamGenerateContent?alt=sse HTTP/1.1",
      "POST /v1beta/models/Gemini-X-Image:generateContent HTTP/1.1",
      "POST /v1beta/models/m:embedContent HTTP/1.1",
      "POST /v1beta/models/m:batchEmbedContents HTTP/1.1",
  };
  auto exchanges = server.exchanges();
  ASSERT_EQ(exchanges.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const RecordedRequest& req = exchanges[i].request;
    EXPECT_EQ(req.request_line, lines[i]);
    // Neither the key itself nor a key= query may appear in the URL. The key travels only in the
    // header checked next.
    EXPECT_EQ(req.request_line.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(req.request_line.find("key="), std::string::npos);
    EXPECT_EQ(req.header("x-goog-api-key"), "SECRETKEY") << lines[i];
    // Exactly one key header and no bearer-style authorization header on each of the four
    // endpoints.
    EXPECT_EQ(req.header_count("x-goog-api-key"), 1u) << lines[i];
    EXPECT_EQ(req.header_count("authorization"), 0u) << lines[i];
  }
}

TEST(GeminiDriverTest, StreamingRequestHeaders) {
  LoopbackServer server([](const RecordedRequest&) { return Reply::sse({kOneText}); });
  GeminiDriver driver("K", server.url(""));
  // Each case is one streaming call with its own caller headers and call key. The expected lines
  // pin down both the values sent and their order.
  struct Case {
    const char* what;
    const char* headers;
    std::optional<std::string> api_key;
    // The header lines in order, from "content-type" on, of the names that
    // matter here.
    std::vector<std::string> lines;
  };
  // Case by case: the numeric value 2 is sent as an empty "X-B" value; an empty call key still
  // replaces "K" and yields an empty header; headers given as an array are ignored; a caller key
  // header in any case suppresses the driver's own header even when a call key exists.
  const Case cases[] = {
      {"stored key after the caller's headers", R"({"X-A":"1","X-B":2})", std::nullopt,
       {"content-type: application/json", "X-A: 1", "X-B:", "x-goog-api-key: K"}},
      {"an empty call key replaces the stored one", "", std::string(),
       {"content-type: application/json", "x-goog-api-key:"}},
      {"the call key", "[1]", std::string("C"), {"content-type: application/json", "x-goog-api-key: C"}},
      {"the caller's key header stands alone", R"({"X-Goog-Api-Key":"mine"})", std::string("C"),
       {"content-type: application/json", "X-Goog-Api-Key: mine"}},
  };
  for (const Case& c : cases) {
    // The count taken before the call checks that each case sends exactly one request.
    std::size_t before = server.request_count();
    chat(driver, "gemini-x", {user("u")}, "", c.headers, c.api_key);
    ASSERT_EQ(server.request_count(), before + 1) << c.what;
    const RecordedRequest req = server.exchanges().back().request;
    std::vector<std::string> seen;
    for (const std::string& line : req.raw_headers) {
      std::string lower;
      // Only the name before the first ':' is lower-cased for matching. The line itself is kept as
      // sent so that name case and order are compared.
      for (char ch : line.substr(0, line.find(':'))) lower += static_cast<char>(std::tolower(ch));
      if (lower == "content-type" || lower == "x-a" || lower == "x-b" || lower == "x-goog-api-key") {
        std::string trimmed = line;
        while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
        seen.push_back(trimmed);
      }
    }
    EXPECT_EQ(seen, c.lines) << c.what;
    EXPECT_EQ(req.header_count("authorization"), 0u) << c.what;
    // Caller headers and keys never alter the streaming request line.
    EXPECT_EQ(req.request_line, "POST /v1beta/models/gemini-x:streamGenerateContent?alt=sse HTTP/1.1");
  }
}

// Every member of a request built from temporaries (each a value that dies
// at the end of its own expression) reaches the wire on both paths, through
// a request that is named, then moved in, and through one copied in, which
// the caller still holds intact afterwards. Under AddressSanitizer this is
// the guard against a request member freed twice or read after its
// temporary died.
TEST(GeminiDriverTest, RequestOfTemporariesReachesTheWire) {
  LoopbackServer server([](const RecordedRequest& req) {
    // The single call gets a JSON candidate with text "one", and the streaming call gets the
    // one-event SSE reply.
    if (req.target.find(":generateContent") != std::string::npos) {
      return Reply::text(200, R"({"candidates":[{"content":{"parts":[{"text":"one"}]}}]})", "application/json");
    }
    return Reply::sse({kOneText});
  });
  GeminiDriver driver("K", server.url(""));
  // Unlike chat_items, an open failure comes back as its bare text, and the stream is taken by
  // value so it lives for the whole read.
  auto read = [](std::expected<ModelEventStreamPtr, std::string> opened) -> asio::awaitable<std::string> {
    if (!opened) co_return opened.error();
    std::vector<ModelStreamItem> items;
    while (auto item = co_await (*opened)->next()) items.push_back(std::move(*item));
    co_return write_compact(notation(items));
  };
  // Each string member is built by concatenating in its own expression, so it is a fresh
  // temporary. The first request is moved in and the second is passed as a named lvalue. The
  // returned tail reads kept.model and its message after both calls, so a copy that damaged the
  // caller's request would show up there.
  auto calls = [&](std::string suffix) -> asio::awaitable<std::string> {
    ChatRequest moved{.model = std::string("gemini-x") + suffix,
                      .messages = {user(std::string("q") + suffix)},
                      .config = parse(R"({"temperature":0.2})"),
                      .headers = parse(R"({"X-Trace":"t"})"),
                      .api_key = std::string("C") + suffix};
    auto first = co_await driver.stream_generate(std::move(moved));
    std::string out = co_await read(std::move(first)) + "\n";
    ChatRequest kept{.model = std::string("gemini-x") + suffix, .messages = {user("again")}};
    auto again = co_await driver.stream_generate(kept);
    out += co_await read(std::move(again)) + "\n";
    co_return out + kept.model + " " + kept.messages.at(0).content.text();
  };
  struct Case {
    std::string suffix;
    const char* items;
    const char* method;
    std::size_t traces;  // "X-Trace" lines of the first request: the single call sends no caller headers
  };
  // The empty suffix takes the streaming path. "-image" switches the same requests to the single
  // call, whose answer yields only TextDelta "one" with no finish.
  const Case cases[] = {
      {"", R"([{"TextDelta":"hi"},{"Finish":"stop"}])", ":streamGenerateContent?alt=sse", 1},
      {"-image", R"([{"TextDelta":"one"}])", ":generateContent", 0},
  };
  for (const Case& c : cases) {
    std::size_t before = server.request_count();
    // With suffix "-image" the expected text is the items line twice, then "gemini-x-image again".
    EXPECT_EQ(run_coroutine(calls(c.suffix)),
              std::string(c.items) + "\n" + c.items + "\ngemini-x" + c.suffix + " again");
    auto exchanges = server.exchanges();
    ASSERT_EQ(exchanges.size(), before + 2) << c.suffix;
    const RecordedRequest& first = exchanges[before].request;
    const RecordedRequest& again = exchanges[before + 1].request;
    for (const RecordedRequest* req : {&first, &again}) {
      EXPECT_EQ(req->request_line, "POST /v1beta/models/gemini-x" + c.suffix + c.method + " HTTP/1.1");
    }
    // The first body carries the moved message text "q" plus suffix and its config as
    // generationConfig.
    EXPECT_EQ(first.body, R"({"contents":[{"role":"user","parts":[{"text":"q)" + c.suffix +
                              R"("}]}],"generationConfig":{"temperature":0.2}})");
    EXPECT_EQ(first.header_count("X-Trace"), c.traces) << c.suffix;
    // The call key from the moved request is used for the first call. The kept request has no
    // api_key, so the stored "K" is sent.
    EXPECT_EQ(first.header("x-goog-api-key"), "C" + c.suffix);
    EXPECT_EQ(again.body, R"({"contents":[{"role":"user","parts":[{"text":"again"}]}]})");
    EXPECT_EQ(again.header("x-goog-api-key"), "K");
  }
}

TEST(GeminiDriverTest, UrlOverrideSendsNoKey) {
  // The single call sends none of the caller's headers: it gets a JSON answer.
  LoopbackServer server([](const RecordedRequest& req) {
    // The SSE reply depends on X-A arriving, so a streaming call that dropped the caller's headers
    // would get "{}" and fail the first expectation.
    return req.header("X-A") ? Reply::sse({kOneText}) : Reply::text(200, "{}", "application/json");
  });
  // The endpoint is never used: the override names the whole URL.
  GeminiDriver driver("SECRETKEY", "http://127.0.0.1:1");
  // "model" in the options never reaches the body. The string "url" replaces the whole target,
  // including the model path and the ?alt=sse query.
  std::string config = R"({"temperature":0.2,"model":"z","url":")" + server.url("/s") + R"("})";
  // An empty message list still sends "contents":[].
  EXPECT_EQ(chat(driver, "gemini-x", {}, config, R"({"X-A":"1"})"), R"([{"TextDelta":"hi"},{"Finish":"stop"}])");
  EXPECT_EQ(chat(driver, "x-image-preview", {}, config, R"({"X-A":"1"})"), "[]");
  auto exchanges = server.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& ex : exchanges) {
    EXPECT_EQ(ex.request.request_line, "POST /s HTTP/1.1");
    EXPECT_EQ(ex.request.body, R"({"contents":[],"generationConfig":{"temperature":0.2}})");
    // No key header is sent to an override URL, whether the key is stored or given in the call.
    EXPECT_EQ(ex.request.header_count("x-goog-api-key"), 0u);
    for (const std::string& line : ex.request.raw_headers) EXPECT_EQ(line.find("SECRETKEY"), std::string::npos);
  }
  EXPECT_EQ(exchanges[0].request.header("X-A"), "1");
  EXPECT_EQ(exchanges[1].request.header_count("X-A"), 0u);
}

TEST(GeminiDriverTest, BodiesAsSent) {
  // An empty SSE reply makes every call produce "[]", so only the bodies differ between cases.
  LoopbackServer server([](const RecordedRequest&) { return Reply::sse({}); });
  GeminiDriver driver("K", server.url(""));
  Message system;
  system.role = Role::System;
  system.content = MessageContent::Text{"be brief"};
  Message assistant;
  assistant.role = Role::Assistant;
  // The assistant message has tool calls and no content. Its "function" has a name but no
  // arguments.
  assistant.tool_calls = std::vector<Json>{parse(R"({"id":"c","function":{"name":"f"}})")};
  Message result;
  result.role = Role::Tool;
  result.content = MessageContent::Text{"42"};
  // The tool result is linked to the call only by this id.
  result.tool_call_id = "c";
  struct Case {
    std::vector<Message> messages;
    const char* config;
    std::vector<NativeTool> tools;
    std::optional<OutputFormat> output;
    const char* body;
  };
  // Expected mappings: with no messages the body is only "contents":[]; two equal system messages
  // give one system_instruction part; a model turn "Acknowledged." is inserted between the
  // adjacent user messages "a" and "b"; a native tool becomes a functionDeclarations entry; an
  // output format becomes responseFormat with mimeType application/json. In the third case the
  // tool call becomes a model functionCall with args {}, the result becomes a user
  // functionResponse named by the id "c" with the text "42" sent as the number 42, and the
  // options' "model" and "toolConfig" produce no generationConfig.
  const Case cases[] = {
      {{}, "", {}, std::nullopt, R"({"contents":[]})"},
      {{system, system, user("a"), user("b")},
       "",
       {{"tool_f", "", parse(R"({"type":"object"})")}},
       OutputFormat{parse(R"({"type":"string"})")},
       R"({"system_instruction":{"parts":[{"text":"be brief"}]},"contents":[{"role":"user","parts":[{"text":"a"}]},)"
       R"({"role":"model","parts":[{"text":"Acknowledged."}]},{"role":"user","parts":[{"text":"b"}]}],)"
       R"("tools":[{"functionDeclarations":[{"name":"tool_f","description":"","parameters":{"type":"object"}}]}],)"
       R"("generationConfig":{"responseFormat":{"text":{"mimeType":"application/json","schema":{"type":"string"}}}}})"},
      {{user("q"), assistant, result}, R"({"model":"z","toolConfig":{}})", {}, std::nullopt,
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]},{"role":"model","parts":[{"functionCall":)"
       R"({"name":"f","args":{}}}]},{"role":"user","parts":[{"functionResponse":{"name":"c","response":42}}]}]})"},
  };
  for (const Case& c : cases) {
    ChatRequest request{.model = "gemini-x",
                        .messages = c.messages,
                        .config = maybe(c.config),
                        .native_tools = c.tools,
                        .output_format = c.output};
    EXPECT_EQ(run_coroutine(chat_items(driver, std::move(request))), "[]");
    EXPECT_EQ(server.exchanges().back().request.body, c.body);
  }
}

// `text` with every "@NAME@" of `values` replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    // The search resumes past the inserted value, so a value containing its own name is not
    // expanded again. For example, in "{@C@}" with a value of length 50, the next search for "@C@"
    // starts at index 51.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// Every body the provider options give, as the service receives it, one row
// each: the options, the call's own native members ("T" its tools, "F" its
// output format), the request target ("" for the streaming URL of the
// model) and the body. "@URL@" is the loopback URL of "/elsewhere", "@C@"
// the contents of the one user message, "@TOOLS@" and "@FORMAT@" the call's
// native members in this provider's form.
TEST(GeminiDriverTest, ProviderOptionsAsSent) {
  LoopbackServer server([](const RecordedRequest&) { return Reply::sse({kOneText}); });
  GeminiDriver driver("K", server.url(""));
  const std::vector<std::pair<std::string, std::string>> values = {
      {"@URL@", server.url("/elsewhere")},
      {"@C@", R"("contents":[{"role":"user","parts":[{"text":"u"}]}])"},
      {"@TOOLS@", R"([{"functionDeclarations":[{"name":"tool_f","description":"","parameters":{"type":"object"}}]}])"},
      {"@FORMAT@", R"({"text":{"mimeType":"application/json","schema":{"type":"string"}}})"}};
  struct Row {
    const char* options;  // "" for none
    const char* native;
    const char* target;
    const char* body;
  };
  // Read across the rows: unknown keys, even with null values, pass into generationConfig in the
  // options' order, while request-level keys are dropped. A non-string "url" is dropped. Host
  // native tools are used only when they are an array, and they replace the options' "tools". The
  // host output schema is used with any value, including null, and takes the place of the options'
  // responseFormat. The call's own tools or format win over the host's of the same kind, and leave
  // the other kind alone.
  const Row rows[] = {
      // Generation settings: the options in their order, without the
      // request's own members.
      {"", "", "", R"({@C@})"},
      {R"({"temperature":0.2})", "", "", R"({@C@,"generationConfig":{"temperature":0.2}})"},
      {R"({"topP":0.5,"temperature":0,"stopSequences":["x"]})", "", "",
       R"({@C@,"generationConfig":{"topP":0.5,"temperature":0,"stopSequences":["x"]}})"},
      {R"({"model":"z","tools":[],"contents":1,"toolConfig":{},"systemInstruction":"s"})", "", "", R"({@C@})"},
      {R"({"temperature":0.2,"model":"z","toolConfig":{},"topK":3})", "", "",
       R"({@C@,"generationConfig":{"temperature":0.2,"topK":3}})"},
      // "url": the whole URL when it is a string, never a generation setting.
      {R"({"temperature":0.2,"model":"z","url":"@URL@"})", "", "/elsewhere",
       R"({@C@,"generationConfig":{"temperature":0.2}})"},
      {R"({"url":5,"topK":3})", "", "", R"({@C@,"generationConfig":{"topK":3}})"},
      // Options that are not an object: nothing taken, no URL.
      {R"([{"temperature":1,"url":"@URL@"}])", "", "", R"({@C@})"},
      {"null", "", "", R"({@C@})"},
      // The host's native members, in this provider's form.
      {R"({"orvalin_native_tools":[]})", "", "", R"({@C@,"tools":[]})"},
      {R"({"orvalin_native_tools":{"a":1}})", "", "", R"({@C@})"},
      {R"({"orvalin_native_tools":[{"functionDeclarations":[]}],"x":null})", "", "",
       R"({@C@,"tools":[{"functionDeclarations":[]}],"generationConfig":{"x":null}})"},
      {R"({"tools":"mine","orvalin_native_tools":[1]})", "", "", R"({@C@,"tools":[1]})"},
      {R"({"orvalin_native_output_schema":null})", "", "", R"({@C@,"generationConfig":{"responseFormat":null}})"},
      {R"({"orvalin_native_output_schema":{"type":"OBJECT"},"topP":0.5})", "", "",
       R"({@C@,"generationConfig":{"topP":0.5,"responseFormat":{"type":"OBJECT"}}})"},
      {R"({"responseFormat":"mine","topK":3,"orvalin_native_output_schema":{"type":"OBJECT"}})", "", "",
       R"({@C@,"generationConfig":{"responseFormat":{"type":"OBJECT"},"topK":3}})"},
      {R"({"responseFormat":"mine"})", "", "", R"({@C@,"generationConfig":{"responseFormat":"mine"}})"},
      {R"({"orvalin_native_output_schema":[1],"orvalin_native_tools":[2],"topK":1})", "", "",
       R"({@C@,"tools":[2],"generationConfig":{"topK":1,"responseFormat":[1]}})"},
      // The call's own members replace the host's of the same meaning.
      {"", "T", "", R"({@C@,"tools":@TOOLS@})"},
      {"", "F", "", R"({@C@,"generationConfig":{"responseFormat":@FORMAT@}})"},
      {"null", "TF", "", R"({@C@,"tools":@TOOLS@,"generationConfig":{"responseFormat":@FORMAT@}})"},
      {R"({"orvalin_native_tools":[{"host":1}],"topK":1})", "T", "",
       R"({@C@,"tools":@TOOLS@,"generationConfig":{"topK":1}})"},
      {R"({"orvalin_native_output_schema":{"host":1}})", "T", "",
       R"({@C@,"tools":@TOOLS@,"generationConfig":{"responseFormat":{"host":1}}})"},
      {R"({"orvalin_native_tools":[{"host":1}],"orvalin_native_output_schema":{"host":1}})", "F", "",
       R"({@C@,"tools":[{"host":1}],"generationConfig":{"responseFormat":@FORMAT@}})"},
      {R"({"responseFormat":1,"orvalin_native_tools":"x","orvalin_native_output_schema":2})", "TF", "",
       R"({@C@,"tools":@TOOLS@,"generationConfig":{"responseFormat":@FORMAT@}})"},
  };
  for (const Row& row : rows) {
    // The filling happens before parsing, so "@URL@" becomes the live loopback address inside the
    // options JSON.
    const std::string options = filled(row.options, values);
    const std::string_view native = row.native;
    ChatRequest request{.model = "gemini-x", .messages = {user("u")}, .config = maybe(options)};
    // The call's native members use the same schemas as the "@TOOLS@" and "@FORMAT@" values, so
    // the filled bodies can match exactly.
    if (native.find('T') != std::string_view::npos) request.native_tools = {{"tool_f", "", Json{{"type", "object"}}}};
    if (native.find('F') != std::string_view::npos) request.output_format = OutputFormat{Json{{"type", "string"}}};
    EXPECT_EQ(run_coroutine(chat_items(driver, std::move(request))), R"([{"TextDelta":"hi"},{"Finish":"stop"}])")
        << options;
    const RecordedRequest req = server.exchanges().back().request;
    // Only rows that name a target, namely the "url" override, leave the default streaming path.
    const std::string target =
        *row.target != '\0' ? row.target : "/v1beta/models/gemini-x:streamGenerateContent?alt=sse";
    EXPECT_EQ(req.target, target) << options;
    EXPECT_EQ(req.body, filled(row.body, values)) << options << " " << row.native;
  }
}

TEST(GeminiDriverTest, SingleCall) {
  // The answer has a text part, an inlineData part, finishReason STOP and usage with only
  // promptTokenCount.
  const std::string answer =
      R"({"candidates":[{"content":{"parts":[{"text":"a"},{"inlineData":{"data":"AAAA"}}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":3}})";
  LoopbackServer server([&](const RecordedRequest&) { return Reply::text(200, answer, "application/json"); });
  GeminiDriver driver("K", server.url(""));
  // The inlineData part yields no item. The finish and usage merge into one FinishWithUsage, with
  // every count not given in the answer reported as 0.
  const std::string events =
      R"([{"TextDelta":"a"},{"FinishWithUsage":{"finish_reason":"stop","usage":{"prompt_tokens":3,)"
      R"("completion_tokens":0,"total_tokens":0,"reasoning_tokens":0,"cached_tokens":0}}}])";
  // Printed to stderr, and only when the debug variable is on.
  const std::string diagnostic = "RAW GEMINI UNARY RESPONSE: " + write_pretty(parse(answer)) + "\n";

  for (const char* value : {"1", "true", "TRUE", "yes", "YES", "on", "True", "0", ""}) {
    // Only these five spellings turn the diagnostic on. "on", "True", "0" and the empty value must
    // leave stderr empty.
    bool on = std::string_view(value) == "1" || std::string_view(value) == "true" ||
              std::string_view(value) == "TRUE" || std::string_view(value) == "yes" ||
              std::string_view(value) == "YES";
    ::setenv("ORVALIN_DEBUG_TIMING", value, 1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // "IMAGE" in capitals still selects the single call. The caller header X-A is passed, and it
    // is checked below that it is never sent.
    std::string items = chat(driver, "Gemini-2-IMAGE-x", {user("u")}, "", R"({"X-A":"1"})");
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(items, events) << value;
    // The diagnostic never goes to stdout.
    EXPECT_EQ(out, "") << value;
    EXPECT_EQ(err, on ? diagnostic : "") << value;
  }
  ::unsetenv("ORVALIN_DEBUG_TIMING");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(chat(driver, "x-image-preview", {user("u")}), events);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The last exchange is the "x-image-preview" call made with the variable unset.
  const RecordedRequest req = server.exchanges().back().request;
  EXPECT_EQ(req.request_line, "POST /v1beta/models/x-image-preview:generateContent HTTP/1.1");
  EXPECT_EQ(req.header_count("X-A"), 0u);
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("x-goog-api-key"), "K");
  // content-type must come before the key header. A header missing from the request would give -1.
  EXPECT_LT(header_index(req, "content-type"), header_index(req, "x-goog-api-key"));
  // The first single call, made with the variable set to "1", also dropped the caller's X-A
  // header.
  EXPECT_EQ(server.exchanges()[0].request.header_count("X-A"), 0u);
}

TEST(GeminiDriverTest, SingleCallAnswers) {
  struct Case {
    std::string body;
    std::string result;
  };
  // Built from the parser's own message, so the test does not depend on that wording.
  const std::string not_json = "Failed to parse Gemini response: " + parse_json("not json").error().text();
  // An error object in a 200 answer becomes a TextDelta, not a call error. A non-string message
  // falls back to fixed text, and only a body that does not parse fails the call.
  const Case cases[] = {
      {R"({"error":{"message":"m"}})", R"j([{"TextDelta":"(error: m)"}])j"},
      {R"({"error":{"message":3}})", R"j([{"TextDelta":"(error: Gemini response error)"}])j"},
      {"not json", write_compact(Json{{"CallError", not_json}})},
  };
  std::string body;
  LoopbackServer server([&](const RecordedRequest&) { return Reply::text(200, body, "application/json"); });
  GeminiDriver driver("K", server.url(""));
  for (const Case& c : cases) {
    body = c.body;
    // The "-image" suffix routes every case through the single call.
    EXPECT_EQ(chat(driver, "m-image", {user("u")}), c.result) << c.body;
  }
}

TEST(GeminiDriverTest, StreamItems) {
  LoopbackServer server([](const RecordedRequest&) {
    // Chunks as sent. A text event is followed by an error line with no blank line between them.
    // "[DONE]" is not the last event. One line carries a byte that is not valid UTF-8, and two
    // events carry no candidates or null usage.
    return Reply::sse({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"lost\"}]}}]}\n"
                       "data: {\"error\":{\"message\":\"overloaded\"}}\n",
                       "data: [DONE]\n\ndata: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\n",
                       "data: \xFF\n", "data: {\"usageMetadata\":null}\n", "data: {\"candidates\":[]}"});
  });
  GeminiDriver driver("K", server.url(""));
  // "lost" never appears and the error message is quoted as JSON. Reading goes on past "[DONE]" to
  // yield "a". The UTF-8 error points at index 6, just past the six-character "data: " prefix. The
  // stream ends with a null finish reason and all counts zero.
  EXPECT_EQ(chat(driver, "gemini-x", {user("u")}),
            R"([{"Error":"Gemini streaming error: \"overloaded\""},{"TextDelta":"a"},)"
            R"({"Error":"Gemini stream contained invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 6"},)"
            R"({"FinishWithUsage":{"finish_reason":null,"usage":{"prompt_tokens":0,"completion_tokens":0,)"
            R"("total_tokens":0,"reasoning_tokens":0,"cached_tokens":0}}}])");
}

TEST(GeminiDriverTest, BrokenBodyIsAStreamError) {
  LoopbackServer server([](const RecordedRequest&) {
    Reply r = Reply::sse({std::string(kOneText)});
    // Close ends the reply by closing the connection, so the body breaks off after the event.
    r.end = Reply::End::Close;
    return r;
  });
  GeminiDriver driver("SECRETKEY", server.url(""));
  Json items = parse(chat(driver, "gemini-x", {user("u")}));
  // The event's two items come first, then the transport failure as a third item.
  ASSERT_EQ(items.size(), 3u) << items.dump();
  EXPECT_EQ(write_compact(items[0]), R"({"TextDelta":"hi"})");
  ASSERT_TRUE(items[2].contains("Error"));
  std::string error = items[2]["Error"];
  // The failure is reported inside the stream, not as a call error, and its text must not contain
  // the stored key.
  EXPECT_TRUE(error.starts_with("Stream error: ")) << error;
  EXPECT_EQ(error.find("SECRETKEY"), std::string::npos);
}

TEST(GeminiDriverTest, StatusErrors) {
  int status = 503;
  std::string body = "busy";
  // status and body are captured by reference, so each assignment below changes the next answer.
  LoopbackServer server([&](const RecordedRequest&) { return Reply::text(status, body); });
  GeminiDriver driver("K", server.url(""));
  // The status text is derived from the code: 503 gives "Service Unavailable". The chat paths and
  // the embedding paths use different prefixes.
  EXPECT_EQ(chat_error(driver, "gemini-x"), "Gemini API error (503 Service Unavailable): busy");
  EXPECT_EQ(chat_error(driver, "gemini-x-image"), "Gemini API error (503 Service Unavailable): busy");
  status = 404;
  EXPECT_EQ(embed_error(driver, false), "Gemini Embedding API error (404 Not Found): busy");
  EXPECT_EQ(embed_error(driver, true), "Gemini Embedding API error (404 Not Found): busy");
  status = 599;
  body = "";
  // An unregistered code gets a placeholder text, and an empty body leaves the message ending in
  // ": ".
  EXPECT_EQ(chat_error(driver, "gemini-x"), "Gemini API error (599 <unknown status code>): ");

  // A body that echoes the call's key: every occurrence goes, and so does
  // the query of every URL, where the key may stand percent-encoded.
  status = 400;
  body = R"({"error":"key sk-SECRET-123456 (sk-SECRET-123456) see https://h/x?y=1&key=sk%2DSECRET%2D123456"})";
  // Both plain occurrences are replaced, and "?y=1&key=..." is cut from the URL, which removes the
  // percent-encoded copy the plain search cannot match.
  const std::string redacted = R"({"error":"key [REDACTED] ([REDACTED]) see https://h/x"})";
  EXPECT_EQ(chat_error(driver, "gemini-x", "", "sk-SECRET-123456"), "Gemini API error (400 Bad Request): " + redacted);
  EXPECT_EQ(chat_error(driver, "gemini-x-image", "", "sk-SECRET-123456"),
            "Gemini API error (400 Bad Request): " + redacted);
  // The embedding paths take the key only from the driver, so a driver is built with that key to
  // check their redaction.
  GeminiDriver stored("sk-SECRET-123456", server.url(""));
  EXPECT_EQ(embed_error(stored, false), "Gemini Embedding API error (400 Bad Request): " + redacted);
  EXPECT_EQ(embed_error(stored, true), "Gemini Embedding API error (400 Bad Request): " + redacted);
  // A key shorter than 8 characters would blank out ordinary words.
  body = "key SHORT1";
  EXPECT_EQ(chat_error(driver, "gemini-x", "", "SHORT1"), "Gemini API error (400 Bad Request): key SHORT1");
}

TEST(GeminiDriverTest, SendFailuresCarryNoKey) {
  // Nothing is expected to accept connections on port 1 of the loopback address, so every send
  // fails.
  GeminiDriver refused("SECRETKEY", "http://127.0.0.1:1");
  // The override URL carries the key in its query, so the failure text must drop both the key and
  // the whole query.
  const std::string override_config = R"({"url":"http://127.0.0.1:1/s?key=SECRETKEY"})";
  struct Case {
    const char* what;
    std::string text;
    const char* prefix;
  };
  const Case cases[] = {
      {"stream", chat_error(refused, "gemini-x"), "Failed to send request to Gemini: "},
      {"single", chat_error(refused, "gemini-x-image"), "Failed to send request to Gemini: "},
      {"stream, override", chat_error(refused, "gemini-x", override_config), "Failed to send request to Gemini: "},
      {"single, override", chat_error(refused, "gemini-x-image", override_config),
       "Failed to send request to Gemini: "},
      {"embed", embed_error(refused, false), "Failed to send embedding request: "},
      {"batch", embed_error(refused, true), "Failed to send embedding request: "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.text.starts_with(c.prefix)) << c.what << ": " << c.text;
    // Each failure must carry some transport detail after its prefix.
    EXPECT_GT(c.text.size(), std::string_view(c.prefix).size()) << c.what;
    EXPECT_EQ(c.text.find("SECRETKEY"), std::string::npos) << c.what << ": " << c.text;
    EXPECT_EQ(c.text.find('?'), std::string::npos) << c.what << ": " << c.text;
  }
  // A header the transport refuses is a send failure too, and nothing is sent.
  LoopbackServer server([](const RecordedRequest&) { return Reply::sse({}); });
  GeminiDriver driver("K", server.url(""));
  // A header name containing a space is rejected while the request is built. The rfind at position
  // 0 is a starts-with test.
  EXPECT_EQ(chat(driver, "gemini-x", {user("u")}, "", R"({"bad name":"1"})").rfind(
                R"({"CallError":"Failed to send request to Gemini: )", 0),
            0u);
  // The rejection happens before any connection is made to the server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(GeminiDriverTest, Embeddings) {
  std::string answer;
  LoopbackServer server([&](const RecordedRequest&) { return Reply::text(200, answer, "application/json"); });
  GeminiDriver driver("K", server.url(""));
  // The "url" here is sent as a body member and not used as a target. Every request below reaches
  // the loopback server, not port 1.
  const std::optional<Json> config = parse(R"({"taskType":"T","url":"http://127.0.0.1:1/never"})");

  // The non-numeric "x" is read as 0.0f, as the next expectations show.
  answer = R"({"embedding":{"values":[1,0.5,"x"]}})";
  EmbedRequest request{.model = "m", .input = "t", .config = config};
  auto one = run_coroutine(driver.embed(std::move(request)));
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(*one, (std::vector<float>{1.0f, 0.5f, 0.0f}));
  RecordedRequest req = server.exchanges().back().request;
  EXPECT_EQ(req.request_line, "POST /v1beta/models/m:embedContent HTTP/1.1");
  EXPECT_EQ(req.header("x-goog-api-key"), "K");
  // The body carries the model as "models/m", the text as one part, and every config member copied
  // unchanged.
  EXPECT_EQ(req.body, R"({"model":"models/m","content":{"parts":[{"text":"t"}]},"taskType":"T",)"
                      R"("url":"http://127.0.0.1:1/never"})");

  // An empty "values" array is a valid, empty embedding.
  answer = R"({"embeddings":[{"values":[1]},{"values":[2]},{"values":[]}]})";
  EmbedBatchRequest batch{
      .model = "m", .input = {"a", "b"}, .config = config, .headers = parse(R"({"X-A":"1"})"), .api_key = "C"};
  auto three = run_coroutine(driver.embed_batch(std::move(batch)));
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(*three, (std::vector<std::vector<float>>{{1.0f}, {2.0f}, {}}));
  req = server.exchanges().back().request;
  EXPECT_EQ(req.request_line, "POST /v1beta/models/m:batchEmbedContents HTTP/1.1");
  EXPECT_EQ(req.header("x-goog-api-key"), "C");
  // Caller headers are placed before the key header.
  EXPECT_LT(header_index(req, "X-A"), header_index(req, "x-goog-api-key"));
  // Each input becomes its own request, repeating the model and the whole config.
  EXPECT_EQ(req.body,
            R"({"requests":[{"model":"models/m","content":{"parts":[{"text":"a"}]},"taskType":"T",)"
            R"("url":"http://127.0.0.1:1/never"},{"model":"models/m","content":{"parts":[{"text":"b"}]},)"
            R"("taskType":"T","url":"http://127.0.0.1:1/never"}]})");

  struct Case {
    bool batch;
    std::string answer;
    std::string error;
  };
  // A missing "values" in any batch entry fails the whole batch. A missing top-level field echoes
  // the answer in the error, and an unparseable body quotes the parser's message.
  const Case cases[] = {
      {true, R"({"embeddings":[{"values":[1]},{}]})", "Missing 'values' in embedding"},
      {true, "{}", "Missing 'embeddings' field in response: {}"},
      {false, "{}", "Missing 'embedding.values' field in response: {}"},
      {false, "not json", "Failed to parse embedding response: " + parse_json("not json").error().text()},
  };
  for (const Case& c : cases) {
    answer = c.answer;
    EXPECT_EQ(embed_error(driver, c.batch), c.error) << c.answer;
  }
}

}  // namespace gemini_driver_test
}  // namespace orvalin
