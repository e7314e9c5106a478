/*
 * Tests the OpenAI-compatible driver against a loopback HTTP server that records each request and
 * answers with a scripted reply. The tests cover the endpoint derived from the base URL or a "url"
 * option, the chat and embedding bodies built from model, messages, options and native members,
 * and which Authorization header wins and where it sits among the headers. They also check error
 * texts, with the key blanked out, and the decoding of server-sent events split across reads, cut
 * off, or ending with tool calls still buffered. `Fixed` pairs one canned reply with a server,
 * `driver_for` points a driver at that server, and `items_or_error` drains an opened stream into
 * notation text, so a failure and a success compare as one string.
 */
#include "drivers/openai_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "drivers/tests/openai_driver_util.h"
#include "drivers/tests/stream_notation.h"
#include "http/headers.h"
#include "json/writer.h"
#include "support/loopback_server.h"

namespace orvalin::openai {
namespace {

using orvalin::testing::LoopbackServer;
using orvalin::testing::RecordedRequest;
using orvalin::testing::Reply;
using testing::chat;
using testing_notation::notation;
using testing::text_message;

// One event carrying the text, the finish reason and usage, then the "[DONE]" terminator.
const std::string kHiStream =
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"finish_reason\":\"stop\"}],"
    "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1,\"total_tokens\":4}}\n\ndata: [DONE]\n\n";
// The notation adds reasoning_tokens and cached_tokens as 0 although the stream never mentions
// them.
const std::string kHiItems =
    R"([{"TextDelta":"Hi"},{"Finish":"stop"},{"Usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4,"reasoning_tokens":0,"cached_tokens":0}}])";

std::vector<Message> system_and_user() {
  return {text_message(Role::System, "S"), text_message(Role::User, "hi")};
}

// "sk-stored" is the key the authorization tests look for; `path` is appended to the loopback
// server's URL.
std::shared_ptr<const OpenAIDriver> driver_for(const LoopbackServer& server, std::string key = "sk-stored",
                                               std::string path = "/v1") {
  return std::make_shared<const OpenAIDriver>(std::move(key), server.url(path));
}

// A server that answers every request with `reply`.
struct Fixed {
  // `reply` is declared before `server`, so it is built before the server can call the lambda,
  // which returns a copy of it for every request.
  explicit Fixed(Reply r) : reply(std::move(r)), server([this](const RecordedRequest&) { return reply; }) {}
  Reply reply;
  LoopbackServer server;
  // Requests are recorded in arrival order; `at` throws when fewer than i+1 exchanges happened.
  RecordedRequest request(std::size_t i = 0) const { return server.exchanges().at(i).request; }
};

// The match ignores case, but the line keeps the name's spelling as sent, so tests can see whose
// header went out.
std::vector<std::string> authorization_lines(const RecordedRequest& req) {
  std::vector<std::string> out;
  for (const auto& [name, value] : req.headers) {
    if (http::same_header_name(name, "authorization")) out.push_back(name + ": " + value);
  }
  return out;
}

// The items of an opened stream as notation text, or the call's error text.
asio::awaitable<std::string> items_or_error(std::expected<ModelEventStreamPtr, std::string> opened) {
  // A stream that failed to open yields its error text in place of items, so callers compare one
  // string either way.
  if (!opened) co_return opened.error();
  std::vector<ModelStreamItem> items;
  while (auto item = co_await (*opened)->next()) items.push_back(std::move(*item));
  co_return write_compact(notation(items));
}

TEST(OpenAIDriverTest, DefaultBaseUrl) {
  // Without a URL the public endpoint is used; a given URL is kept as passed, trailing slash
  // included.
  EXPECT_EQ(OpenAIDriver("k").base_url(), "https://api.openai.com/v1");
  EXPECT_EQ(OpenAIDriver("k", "http://h/v1/").base_url(), "http://h/v1/");
}

TEST(OpenAIDriverTest, EndpointAndBody) {
  Fixed f(Reply::sse({kHiStream}));
  struct Case {
    std::string path;
    std::string target;
  };
  // Trailing slashes are trimmed before "/chat/completions" is appended, and a path already ending
  // in it is not doubled.
  const Case cases[] = {{"/v1//", "/v1/chat/completions"}, {"/v1/chat/completions/", "/v1/chat/completions"}};
  // One server serves every case, so exchange i belongs to case i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto out = chat(driver_for(f.server, "sk-stored", cases[i].path), system_and_user());
    ASSERT_FALSE(out.error) << *out.error;
    EXPECT_EQ(write_compact(notation(out.items)), kHiItems);
    RecordedRequest req = f.request(i);
    EXPECT_EQ(req.request_line, "POST " + cases[i].target + " HTTP/1.1");
    EXPECT_EQ(req.header("content-type"), "application/json");
    // With no options the body holds only the fixed members: model, messages, stream and
    // stream_options.
    EXPECT_EQ(req.body,
              R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}],)"
              R"("stream":true,"stream_options":{"include_usage":true}})");
  }
}

TEST(OpenAIDriverTest, ConfigUrlIsTheEndpointAndNotSent) {
  Fixed f(Reply::sse({kHiStream}));
  // "url" starts empty and is filled next, since the server's port is known only once it runs.
  Json config = Json::parse(R"({"temperature":0.5,"url":"","stream":false,"model":"z"})");
  config["url"] = f.server.url("/x");
  auto out = chat(driver_for(f.server), system_and_user(), config);
  ASSERT_FALSE(out.error) << *out.error;
  RecordedRequest req = f.request();
  EXPECT_EQ(req.target, "/x");
  // The options' "stream" and "model" are dropped, "url" is not sent, and "temperature" follows
  // the fixed members.
  EXPECT_TRUE(req.body.ends_with(R"("stream_options":{"include_usage":true},"temperature":0.5})")) << req.body;
  EXPECT_TRUE(req.body.starts_with(R"({"model":"m",)")) << req.body;
}

// `text` with every "@NAME@" of `values` replaced by its value.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    // The search resumes after the inserted value, so a value that contains its own placeholder is
    // not expanded again.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// Every body the provider options give, as the service receives it, one row
// each: the operation, the options, the call's own native members ("T" its
// tools, "F" its output format), the request target ("" for the base URL's
// endpoint) and the body. "@URL@" is the loopback URL of "/elsewhere", "@H@"
// the chat body's fixed head, "@TOOLS@" and "@FORMAT@" the call's native
// members in this protocol's form.
TEST(OpenAIDriverTest, ProviderOptionsAsSent) {
  // Embedding targets get a JSON answer; anything else gets the chat stream.
  LoopbackServer server([](const RecordedRequest& req) {
    if (req.target.ends_with("/embeddings")) {
      return Reply::text(200, R"({"data":[{"embedding":[1]}]})", "application/json");
    }
    return Reply::sse({kHiStream});
  });
  const std::vector<std::pair<std::string, std::string>> values = {
      {"@URL@", server.url("/elsewhere")},
      {"@H@", R"({"model":"m","messages":[{"role":"user","content":"u"}],"stream":true,)"
              R"("stream_options":{"include_usage":true})"},
      {"@TOOLS@", R"([{"type":"function","function":{"name":"tool_f","description":"","parameters":{"type":"object"},)"
                  R"("strict":true}}])"},
      {"@FORMAT@", R"({"type":"json_schema","json_schema":{"name":"OrvalinOutput","schema":{"type":"string"},)"
                   R"("strict":true}})"}};
  enum class Op { Chat, Embed, Batch };
  struct Row {
    Op op;
    const char* options;  // "" for none
    const char* native;
    const char* target;
    const char* body;
  };
  // In the chat rows, the host's "orvalin_native_tools" counts only as an array, while
  // "orvalin_native_output_schema" counts with any value, null too. Each one takes the place of
  // the option of the same meaning ("tools", "response_format") or else goes after the options,
  // tools first. A call's own tools override the host's and drop the call's own format but keep
  // the host's format. Embedding rows copy every option, "url" included, and an option's "model"
  // or "input" replaces the default in place.
  const Row rows[] = {
      // The chat body's fixed members, then the options' in their order.
      {Op::Chat, "", "", "", R"(@H@})"},
      {Op::Chat, R"({"temperature":0.5})", "", "", R"(@H@,"temperature":0.5})"},
      {Op::Chat, R"({"b":1,"a":[2],"c":{"y":null,"x":"z"}})", "", "", R"(@H@,"b":1,"a":[2],"c":{"y":null,"x":"z"}})"},
      {Op::Chat, R"({"stream":false,"model":"z","top_p":1,"messages":[],"stream_options":null})", "", "",
       R"(@H@,"top_p":1})"},
      // "url": the endpoint when it is a string, never a body member.
      {Op::Chat, R"({"url":"@URL@","seed":7})", "", "/elsewhere", R"(@H@,"seed":7})"},
      {Op::Chat, R"({"url":5,"seed":7})", "", "", R"(@H@,"seed":7})"},
      // Options that are not an object: nothing copied, no endpoint.
      {Op::Chat, R"([{"temperature":1,"url":"@URL@"}])", "", "", R"(@H@})"},
      {Op::Chat, "null", "", "", R"(@H@})"},
      {Op::Chat, "3", "", "", R"(@H@})"},
      // The host's native members, in this protocol's form.
      {Op::Chat, R"({"orvalin_native_tools":[]})", "", "", R"(@H@,"tools":[]})"},
      {Op::Chat, R"({"orvalin_native_tools":{"a":1}})", "", "", R"(@H@})"},
      {Op::Chat, R"({"orvalin_native_tools":"x","tools":"mine"})", "", "", R"(@H@,"tools":"mine"})"},
      {Op::Chat, R"({"orvalin_native_tools":[{"t":1}],"seed":1})", "", "", R"(@H@,"seed":1,"tools":[{"t":1}]})"},
      {Op::Chat, R"({"orvalin_native_output_schema":null})", "", "", R"(@H@,"response_format":null})"},
      {Op::Chat, R"({"tools":"mine","orvalin_native_tools":[],"orvalin_native_output_schema":null,"n":1})", "", "",
       R"(@H@,"tools":[],"n":1,"response_format":null})"},
      {Op::Chat, R"({"response_format":"mine"})", "", "", R"(@H@,"response_format":"mine"})"},
      {Op::Chat, R"({"response_format":"mine","seed":1,"orvalin_native_output_schema":{"s":1}})", "", "",
       R"(@H@,"response_format":{"s":1},"seed":1})"},
      {Op::Chat, R"({"orvalin_native_output_schema":[1],"orvalin_native_tools":[{"t":1}],"top_p":0.25})", "", "",
       R"(@H@,"top_p":0.25,"tools":[{"t":1}],"response_format":[1]})"},
      // The call's own members replace the host's of the same meaning; the
      // tools go without the call's output format, the host's format stays.
      {Op::Chat, "", "T", "", R"(@H@,"tools":@TOOLS@})"},
      {Op::Chat, "", "F", "", R"(@H@,"response_format":@FORMAT@})"},
      {Op::Chat, "null", "TF", "", R"(@H@,"tools":@TOOLS@})"},
      {Op::Chat, R"({"orvalin_native_tools":[{"host":1}],"seed":1})", "T", "", R"(@H@,"seed":1,"tools":@TOOLS@})"},
      {Op::Chat, R"({"tools":"mine","orvalin_native_tools":"x"})", "T", "", R"(@H@,"tools":@TOOLS@})"},
      {Op::Chat, R"({"orvalin_native_output_schema":{"host":1}})", "F", "", R"(@H@,"response_format":@FORMAT@})"},
      {Op::Chat, R"({"orvalin_native_output_schema":{"host":1},"orvalin_native_tools":[]})", "TF", "",
       R"(@H@,"tools":@TOOLS@,"response_format":{"host":1}})"},
      {Op::Chat, R"({"orvalin_native_tools":[{"host":1}]})", "F", "",
       R"(@H@,"tools":[{"host":1}],"response_format":@FORMAT@})"},
      // Embeddings: "model", "input", then every option, none left out.
      {Op::Embed, "", "", "", R"({"model":"e","input":"t"})"},
      {Op::Embed, R"({"dimensions":2,"user":"u1"})", "", "", R"({"model":"e","input":"t","dimensions":2,"user":"u1"})"},
      {Op::Embed, R"({"input":"other","model":"z"})", "", "", R"({"model":"z","input":"other"})"},
      {Op::Embed, R"({"url":"@URL@"})", "", "", R"({"model":"e","input":"t","url":"@URL@"})"},
      {Op::Embed, "[1]", "", "", R"({"model":"e","input":"t"})"},
      {Op::Batch, "", "", "", R"({"model":"e","input":["a","b"]})"},
      {Op::Batch, R"({"model":"z","url":5,"encoding_format":"float"})", "", "",
       R"({"model":"z","input":["a","b"],"url":5,"encoding_format":"float"})"},
  };
  auto driver = driver_for(server);
  for (const Row& row : rows) {
    const std::string options = filled(row.options, values);
    std::optional<Json> config;
    // An empty row string means no config at all, while "null" parses to a JSON null config; the
    // rows expect the same body for both.
    if (!options.empty()) config = Json::parse(options);
    const std::string_view native = row.native;
    if (row.op == Op::Chat) {
      ChatRequest request{.model = "m", .messages = {text_message(Role::User, "u")}, .config = config};
      // This parameters object is the one spelled out in "@TOOLS@".
      if (native.find('T') != std::string_view::npos) request.native_tools = {{"tool_f", "", Json{{"type", "object"}}}};
      if (native.find('F') != std::string_view::npos) request.output_format = OutputFormat{Json{{"type", "string"}}};
      // The coroutine's by-value parameters live in its frame, so the driver and request outlive
      // this full expression while run_coroutine drives it to the end.
      const std::string items = testing::run_coroutine(
          [](std::shared_ptr<const OpenAIDriver> d, ChatRequest r) -> asio::awaitable<std::string> {
            auto opened = co_await d->stream_generate(std::move(r));
            co_return co_await items_or_error(std::move(opened));
          }(driver, std::move(request)));
      EXPECT_EQ(items, kHiItems) << options;
    } else if (row.op == Op::Embed) {
      // Only success is checked here; the body is compared below with every other row.
      EXPECT_TRUE(testing::embed(driver, "t", config)) << options;
    } else {
      EXPECT_TRUE(testing::embed_batch(driver, {"a", "b"}, config)) << options;
    }
    // Each row sends exactly one request, so the last exchange is this row's.
    const RecordedRequest req = server.exchanges().back().request;
    // An empty target stands for the operation's default endpoint under "/v1".
    const std::string target = *row.target != '\0' ? row.target
                               : row.op == Op::Chat ? "/v1/chat/completions"
                                                    : "/v1/embeddings";
    EXPECT_EQ(req.target, target) << options;
    EXPECT_EQ(req.body, filled(row.body, values)) << options << " " << row.native;
  }
}

TEST(OpenAIDriverTest, EmptyBaseUrlFailsToSend) {
  auto driver = std::make_shared<const OpenAIDriver>("sk-stored", "");
  auto out = chat(driver, system_and_user());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->starts_with("Failed to send request to OpenAI: ")) << *out.error;
  // The prefix must be followed by a non-empty transport description.
  EXPECT_GT(out.error->size(), std::string_view("Failed to send request to OpenAI: ").size());
}

// Every request that cannot be sent fails with the send-failure text and the
// transport's description, which never holds the key.
TEST(OpenAIDriverTest, SendFailures) {
  const std::string key = "sk-SECRET-123456";
  struct Case {
    std::string base_url;
    std::optional<Json> headers;
  };
  // The rows fail for different reasons: no URL, no scheme, an "ftp" scheme, a closed port, a
  // header name with a space, and a header value whose CR LF is followed by an Authorization line
  // holding the key.
  const Case cases[] = {
      {"", std::nullopt},
      {"127.0.0.1:1/v1", std::nullopt},
      {"ftp://127.0.0.1:1/v1", std::nullopt},
      {"http://127.0.0.1:1/v1", std::nullopt},
      {"http://127.0.0.1:1/v1", Json::parse(R"({"bad name":"1"})")},
      {"http://127.0.0.1:1/v1", Json{{"X-A", "a\r\nAuthorization: Bearer " + key}}},
  };
  for (const Case& c : cases) {
    auto driver = std::make_shared<const OpenAIDriver>(key, c.base_url);
    auto out = chat(driver, system_and_user(), std::nullopt, c.headers);
    ASSERT_TRUE(out.error) << c.base_url;
    EXPECT_TRUE(out.error->starts_with("Failed to send request to OpenAI: ")) << *out.error;
    EXPECT_GT(out.error->size(), std::string_view("Failed to send request to OpenAI: ").size());
    // None of these errors may echo the key, not even the one placed inside the header value.
    EXPECT_EQ(out.error->find(key), std::string::npos) << *out.error;
  }
}

TEST(OpenAIDriverTest, Authorization) {
  struct Case {
    std::optional<Json> headers;
    std::optional<std::string> api_key;
    std::vector<std::string> lines;  // authorisation headers as received
  };
  // A caller's authorization header in any case replaces the bearer, even when a per-call key is
  // given. A non-string value is sent empty, and a per-call key replaces the stored one.
  const Case cases[] = {
      {Json::parse(R"({"authorization":"Bearer host"})"), std::nullopt, {"authorization: Bearer host"}},
      {Json::parse(R"({"AUTHORIZATION":"Bearer host"})"), "sk-call-key", {"AUTHORIZATION: Bearer host"}},
      {Json::parse(R"({"Authorization":5})"), std::nullopt, {"Authorization: "}},
      {std::nullopt, std::nullopt, {"Authorization: Bearer sk-stored"}},
      {std::nullopt, "sk-call-key", {"Authorization: Bearer sk-call-key"}},
      // The empty key replaces the stored one: nothing after the blank.
      {std::nullopt, std::string(), {"Authorization: Bearer"}},
  };
  Fixed f(Reply::sse({kHiStream}));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto out = chat(driver_for(f.server), system_and_user(), std::nullopt, cases[i].headers, cases[i].api_key);
    ASSERT_FALSE(out.error) << *out.error;
    RecordedRequest req = f.request(i);
    EXPECT_EQ(authorization_lines(req), cases[i].lines) << i;
    // When either override applies, the stored key must appear in no raw header line.
    if (cases[i].api_key || cases[i].headers) {
      for (const std::string& raw : req.raw_headers) EXPECT_EQ(raw.find("sk-stored"), std::string::npos) << raw;
    }
  }
}

TEST(OpenAIDriverTest, BearerComesAfterTheCallersHeaders) {
  Fixed f(Reply::sse({kHiStream}));
  auto out = chat(driver_for(f.server), system_and_user(), std::nullopt,
                  Json::parse(R"({"X-Trace":"t1","content-type":"text/x"})"));
  ASSERT_FALSE(out.error) << *out.error;
  RecordedRequest req = f.request();
  // The result is the line's index, or the line count when it is missing, which the ASSERT_LT
  // checks below rule out.
  auto pos = [&](std::string_view line) {
    return std::find(req.raw_headers.begin(), req.raw_headers.end(), line) - req.raw_headers.begin();
  };
  std::ptrdiff_t n = static_cast<std::ptrdiff_t>(req.raw_headers.size());
  ASSERT_LT(pos("content-type: application/json"), n);
  ASSERT_LT(pos("X-Trace: t1"), n);
  ASSERT_LT(pos("content-type: text/x"), n);
  ASSERT_LT(pos("Authorization: Bearer sk-stored"), n);
  // The expected order is the driver's content type, then the caller's headers in their order,
  // then Authorization last; the caller's content-type is added as a second line, not put in place
  // of the first.
  EXPECT_LT(pos("content-type: application/json"), pos("X-Trace: t1"));
  EXPECT_LT(pos("X-Trace: t1"), pos("content-type: text/x"));
  EXPECT_LT(pos("content-type: text/x"), pos("Authorization: Bearer sk-stored"));
}

// Every member of a request built from temporaries (each a value that dies
// at the end of its own expression) reaches the wire, through a request that
// is named, then moved in, and through one copied in twice, which the caller
// still holds intact afterwards. Under AddressSanitizer this is the guard
// against a request member freed twice or read after its temporary died.
TEST(OpenAIDriverTest, RequestOfTemporariesReachesTheWire) {
  Fixed f(Reply::sse({kHiStream}));
  auto outcome = testing::run_coroutine([](std::string url) -> asio::awaitable<std::string> {
    auto driver = std::make_shared<const OpenAIDriver>("sk-stored", url);
    // Every member is built from a temporary concatenation or a freshly returned value.
    ChatRequest moved{.model = std::string("gpt-") + "moved",
                      .messages = system_and_user(),
                      .config = Json::parse(R"({"temperature":0.5})"),
                      .headers = Json{{"X-Trace", std::string("t-") + "1"}},
                      .api_key = std::string("sk-call-") + "moved"};
    auto first = co_await driver->stream_generate(std::move(moved));
    std::string out = co_await items_or_error(std::move(first)) + "\n";
    ChatRequest kept{.model = std::string("gpt-") + "kept", .messages = {text_message(Role::User, "again")}};
    for (int i = 0; i < 2; ++i) {
      // `kept` is passed as an lvalue twice; its model and first message text are read afterwards
      // to show that it still holds them.
      auto again = co_await driver->stream_generate(kept);
      out += co_await items_or_error(std::move(again)) + "\n";
    }
    co_return out + kept.model + " " + kept.messages.at(0).content.text();
  }(f.server.url("/v1")));
  EXPECT_EQ(outcome, kHiItems + "\n" + kHiItems + "\n" + kHiItems + "\ngpt-kept again");
  ASSERT_EQ(f.server.exchanges().size(), 3u);
  RecordedRequest first = f.request(0);
  EXPECT_EQ(first.body,
            R"({"model":"gpt-moved","messages":[{"role":"system","content":"S"},{"role":"user","content":"hi"}],)"
            R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.5})");
  // The per-call header and key apply only to the request that carried them.
  EXPECT_EQ(first.header("X-Trace"), "t-1");
  EXPECT_EQ(authorization_lines(first), std::vector<std::string>{"Authorization: Bearer sk-call-moved"});
  for (std::size_t i : {1u, 2u}) {
    RecordedRequest again = f.request(i);
    EXPECT_EQ(again.body, R"({"model":"gpt-kept","messages":[{"role":"user","content":"again"}],)"
                          R"("stream":true,"stream_options":{"include_usage":true}})");
    // Later requests built without headers or key send no X-Trace and fall back to the stored key.
    EXPECT_EQ(again.header_count("X-Trace"), 0u);
    EXPECT_EQ(authorization_lines(again), std::vector<std::string>{"Authorization: Bearer sk-stored"});
  }
}

TEST(OpenAIDriverTest, StatusErrors) {
  struct Case {
    int status;
    std::string body;
    std::string key;
    std::string chat_error;
  };
  // The reason phrase comes from the status code, and 599 has none. A key found in the body is
  // replaced by "[REDACTED]" at every place it occurs, while "sk-1234" stays as sent.
  const Case cases[] = {
      {429, R"({"error":"slow"})", "sk-stored", R"(OpenAI API error (429 Too Many Requests): {"error":"slow"})"},
      {401, "bad key sk-SECRET-123456, and sk-SECRET-123456 again", "sk-SECRET-123456",
       "OpenAI API error (401 Unauthorized): bad key [REDACTED], and [REDACTED] again"},
      {401, "bad key sk-1234", "sk-1234", "OpenAI API error (401 Unauthorized): bad key sk-1234"},
      {599, "", "sk-stored", "OpenAI API error (599 <unknown status code>): "},
  };
  for (const Case& c : cases) {
    Fixed f(Reply::text(c.status, c.body, "application/json"));
    auto out = chat(driver_for(f.server, c.key), system_and_user());
    EXPECT_EQ(out.error, c.chat_error);
    // The per-call key is the one blanked out.
    auto out2 = chat(driver_for(f.server, "sk-other-stored"), system_and_user(), std::nullopt, std::nullopt, c.key);
    EXPECT_EQ(out2.error, c.chat_error);
    std::string embed_error = c.chat_error;
    // Embedding errors carry the same text under their own prefix, which replaces the first words
    // only.
    embed_error.replace(0, std::string_view("OpenAI API error").size(), "OpenAI Embedding API error");
    EXPECT_EQ(testing::embed(driver_for(f.server, c.key), "t"), std::unexpected(embed_error));
    EXPECT_EQ(testing::embed_batch(driver_for(f.server, c.key), {"t"}), std::unexpected(embed_error));
  }
}

TEST(OpenAIDriverTest, StreamAcrossPieces) {
  std::vector<std::string> pieces;
  // Seven-byte pieces cut event lines mid-way, so the decoder must join them across reads. For
  // example, the first piece is "data: {".
  for (std::size_t at = 0; at < kHiStream.size(); at += 7) pieces.push_back(kHiStream.substr(at, 7));
  Fixed f(Reply::sse(pieces));
  auto out = chat(driver_for(f.server), system_and_user());
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(write_compact(notation(out.items)), kHiItems);
}

TEST(OpenAIDriverTest, ToolCallsStillBufferedWhenTheBodyEnds) {
  // Two fragments of one call share index 0; their argument texts join into {"q":"x"}, which is
  // parsed only after the body ends without a finish reason or "[DONE]".
  Fixed f(Reply::sse({"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":"
                      "{\"name\":\"search\",\"arguments\":\"{\\\"q\\\":\"}}]}}]}\n\n",
                      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
                      "\"\\\"x\\\"}\"}}]}}]}\n\n"}));
  auto out = chat(driver_for(f.server), system_and_user());
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(write_compact(notation(out.items)),
            R"([{"ToolCall":{"name":"search","id":"c1","arguments":{"q":"x"}}}])");
}

TEST(OpenAIDriverTest, BrokenBodyIsAStreamError) {
  Reply r = Reply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"});
  // The connection is closed after the first event, without the stream's terminator.
  r.end = Reply::End::Close;
  Fixed f(r);
  auto out = chat(driver_for(f.server), system_and_user());
  // Opening succeeded, so the break shows up as an error item after the delta, not as the call's
  // error.
  ASSERT_FALSE(out.error) << *out.error;
  ASSERT_EQ(out.items.size(), 2u) << write_compact(notation(out.items));
  EXPECT_EQ(write_compact(notation(out.items[0])), R"({"TextDelta":"a"})");
  ASSERT_FALSE(out.items[1]);
  EXPECT_TRUE(out.items[1].error().starts_with("Stream error: ")) << out.items[1].error();
  EXPECT_GT(out.items[1].error().size(), std::string_view("Stream error: ").size());
}

TEST(OpenAIDriverTest, StreamOutlivesItsDriver) {
  Fixed f(Reply::sse({kHiStream}));
  auto outcome = testing::run_coroutine([](std::string url) -> asio::awaitable<std::string> {
    ModelEventStreamPtr stream;
    {
      auto driver = std::make_shared<const OpenAIDriver>("k", url);
      ChatRequest request{.model = "m"};
      auto s = co_await driver->stream_generate(std::move(request));
      if (!s) co_return s.error();
      // The driver is destroyed when this scope closes, before a single item is read.
      stream = std::move(*s);
    }
    std::vector<ModelStreamItem> items;
    while (auto item = co_await stream->next()) items.push_back(std::move(*item));
    co_return write_compact(notation(items));
  }(f.server.url("/v1")));
  EXPECT_EQ(outcome, kHiItems);
}

// The items decoded from one network read are handed out without waiting,
// and so are those of pieces that arrived before the consumer asked (even
// before its first `next`); read so, the stream gives the same items in the
// same order, and nothing once it has ended.
TEST(OpenAIDriverTest, ItemsOfOneReadAreReady) {
  auto doc = [](std::string_view content) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(content) + "\"}}]}\n\n";
  };
  // One piece, one write: its three deltas arrive with one read.
  Reply r = Reply::sse({doc("a") + doc("b") + doc("c"), doc("d") + kHiStream});
  r.pieces[1].delay = std::chrono::milliseconds(20);
  Fixed f(r);
  auto outcome = testing::run_coroutine([](std::string url) -> asio::awaitable<std::string> {
    auto driver = std::make_shared<const OpenAIDriver>("k", url);
    ChatRequest request{.model = "m"};
    auto s = co_await driver->stream_generate(std::move(request));
    if (!s) co_return s.error();
    ModelEventStream& stream = **s;
    std::string out;
    std::vector<ModelStreamItem> items;
    // How many of the first read's three deltas had to be waited for.
    std::size_t waited_for_first_read = 0;
    while (true) {
      while (auto ready = stream.take_ready()) items.push_back(std::move(*ready));
      auto item = co_await stream.next();
      if (!item) break;
      // This counts the `next` calls that returned an item while fewer than three items were held.
      // It is 0 when the first read landed before the first drain and 1 when the first `next` had
      // to wait for it.
      if (items.size() < 3) ++waited_for_first_read;
      items.push_back(std::move(*item));
    }
    // Once `next` has reported the end, nothing may remain ready.
    if (stream.take_ready()) out += "ready after the end; ";
    out += std::to_string(waited_for_first_read) + " " + write_compact(notation(items));
    co_return out;
  }(f.server.url("/v1")));
  // substr(1) drops kHiItems' opening bracket so its items continue this list.
  const std::string items = R"([{"TextDelta":"a"},{"TextDelta":"b"},{"TextDelta":"c"},{"TextDelta":"d"},)" +
                            kHiItems.substr(1);
  EXPECT_TRUE(outcome == "0 " + items || outcome == "1 " + items) << outcome;
}

TEST(OpenAIDriverTest, Embeddings) {
  Fixed f(Reply::text(200, R"({"data":[{"index":1,"embedding":[1,"x"]},{"index":0,"embedding":[0.5,null]},{"embedding":[]}]})",
                      "application/json"));
  // The trailing slash is trimmed and the path kept as the endpoint, while the "url" option is
  // only copied into the body.
  auto driver = driver_for(f.server, "sk-stored", "/v1/embeddings/");
  // The single embedding is the first array element, whatever its "index"; the non-number "x"
  // reads as 0.
  EXPECT_EQ(testing::embed(driver, "t", Json::parse(R"({"model":"z","url":"http://elsewhere/x","dimensions":2})")),
            (std::vector<float>{1.0f, 0.0f}));
  // The batch follows the array order and ignores "index", null reads as 0, and three vectors come
  // back for two inputs.
  EXPECT_EQ(testing::embed_batch(driver, {"a", "b"}),
            (std::vector<std::vector<float>>{{1.0f, 0.0f}, {0.5f, 0.0f}, {}}));
  RecordedRequest first = f.request(0);
  EXPECT_EQ(first.request_line, "POST /v1/embeddings HTTP/1.1");
  EXPECT_EQ(first.body, R"({"model":"z","input":"t","url":"http://elsewhere/x","dimensions":2})");
  EXPECT_EQ(first.header("authorization"), "Bearer sk-stored");
  RecordedRequest second = f.request(1);
  EXPECT_EQ(second.request_line, "POST /v1/embeddings HTTP/1.1");
  EXPECT_EQ(second.body, R"({"model":"e","input":["a","b"]})");
}

TEST(OpenAIDriverTest, EmbeddingAnswers) {
  struct Case {
    std::string body;
    std::expected<std::vector<float>, std::string> one;
    std::expected<std::vector<std::vector<float>>, std::string> batch;
  };
  // Empty "data" fails a single embed but gives an empty batch. An object as "data" fails both
  // with different messages, and an item without "embedding" fails only the batch, which reads
  // past the first item.
  const Case cases[] = {
      {R"({"data":[]})", std::unexpected(std::string(R"(Missing 'data[0].embedding' field in response: {"data":[]})")),
       std::vector<std::vector<float>>{}},
      {R"({"data": {"x": 1}})",
       std::unexpected(std::string(R"(Missing 'data[0].embedding' field in response: {"data":{"x":1}})")),
       std::unexpected(std::string(R"(Missing 'data' field in response: {"data":{"x":1}})"))},
      {R"({"data":[{"embedding":[1]},{"index":1}]})", std::vector<float>{1.0f},
       std::unexpected(std::string("Missing 'embedding' in data item"))},
  };
  for (const Case& c : cases) {
    Fixed f(Reply::text(200, c.body, "application/json"));
    EXPECT_EQ(testing::embed(driver_for(f.server), "t"), c.one) << c.body;
    EXPECT_EQ(testing::embed_batch(driver_for(f.server), {"t"}), c.batch) << c.body;
  }
}

TEST(OpenAIDriverTest, EmbeddingFailures) {
  {
    Fixed f(Reply::text(200, "not json", "application/json"));
    auto one = testing::embed(driver_for(f.server), "t");
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().starts_with("Failed to parse embedding response: ")) << one.error();
    EXPECT_GT(one.error().size(), std::string_view("Failed to parse embedding response: ").size());
    // The batch call reports exactly the same parse error as the single call.
    EXPECT_EQ(testing::embed_batch(driver_for(f.server), {"t"}), std::unexpected(one.error()));
  }
  {
    Fixed f(Reply::text(404, "no such model", "text/plain"));
    EXPECT_EQ(testing::embed(driver_for(f.server), "t"),
              std::unexpected(std::string("OpenAI Embedding API error (404 Not Found): no such model")));
  }
  auto driver = std::make_shared<const OpenAIDriver>("sk-stored", "");
  auto sent = testing::embed(driver, "t");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("Failed to send embedding request to OpenAI: ")) << sent.error();
  EXPECT_GT(sent.error().size(), std::string_view("Failed to send embedding request to OpenAI: ").size());
  auto batch = testing::embed_batch(driver, {"t"});
  // With an empty base URL, the batch fails with exactly the single call's send error.
  EXPECT_EQ(batch, std::unexpected(sent.error()));
}

}  // namespace
}  // namespace orvalin::openai
