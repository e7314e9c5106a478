// The provider key never leaves the process except towards its provider, in
// its one header: swept over every failure path of both drivers.
//
// For each path (refused connection, TLS handshake against a plain-HTTP
// port, a 401 whose body echoes the key, a body read failure mid-stream, a
// Gemini URL override whose query the host filled with the key), with the key
// stored and given per call, with and without ORVALIN_DEBUG_TIMING=1: no
// error text or stream error item holds the key or a URL query, and nothing
// written to standard output or standard error during the calls holds the
// key or a URL. On the successful calls the loopback server sees the key only
// in "x-goog-api-key" (Gemini) or "Authorization" (OpenAI-compatible), never
// in the request line; across a redirect to another port neither header
// follows, to the same origin both do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drivers/gemini_driver.h"
#include "drivers/openai_driver.h"
#include "support/loopback_server.h"
#include "support/run_coroutine.h"

namespace orvalin {
namespace {

using testing::LoopbackServer;
using testing::run_coroutine;
using testing::RecordedRequest;
using testing::Reply;

// The key every check looks for: in error texts, in captured output and in what the loopback
// server recorded. In the per-call modes it is given only per call, and the driver is built with
// another key.
constexpr std::string_view kKey = "sk-SECRET-123456";

// Plain substring test. An empty `part` always holds, since find of an empty view returns 0.
bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A port on 127.0.0.1 where nothing listens: bound once, then released.
std::uint16_t refused_port() {
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads it back.
  // The socket is closed without ever listening, so connections to that port are refused. If
  // socket or bind fails, the test is marked failed and the function still returns what addr
  // holds.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port";
  }
  ::close(fd);
  // sin_port is in network byte order, so ntohs turns it into the host number the URLs need.
  return ntohs(addr.sin_port);
}

// A plain-HTTP port for TLS clients: every connection gets a 400 answer in
// clear text as soon as the client has sent something, then is closed, so a
// TLS handshake fails at once instead of waiting.
class PlainHttpPort {
 public:
  // Binds port 0 with a backlog of 16 and records the port the kernel chose. Only then does it
  // start the serving thread, so accept never runs on a socket that is not yet listening.
  PlainHttpPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is seen by serve within one 50 ms poll slice, or after a pending connection's wait of up
  // to 10 s. The listener is closed only after join, so serve never polls a closed descriptor.
  ~PlainHttpPort() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Each 50 ms poll returns to the stop_ check, so the destructor is not blocked by an idle
  // accept. One recv takes the client's first bytes, a TLS client's opening handshake message,
  // before the plain-text 400 goes out. MSG_NOSIGNAL keeps a peer that already hung up from
  // raising SIGPIPE and ending the test process.
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) continue;
      char buf[4096];
      pollfd c{conn, POLLIN, 0};
      if (::poll(&c, 1, 10000) > 0) (void)::recv(conn, buf, sizeof buf, 0);
      static constexpr std::string_view kAnswer =
          "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
      (void)::send(conn, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the test thread writes it and the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One user message holding only the given text, which is all a chat call here needs.
Message user(std::string text) {
  Message m;
  m.role = Role::User;
  m.content = MessageContent::Text{std::move(text)};
  return m;
}

// What the caller of one call sees as text: the call's error, or the error
// items of its stream (events are not texts a log would hold).
using Texts = std::vector<std::string>;

// An unset api_key makes the driver use the key it was built with; the stored-key mode of the
// header test shows that key in the request. A set api_key replaces it, since the per-call mode
// expects the per-call key even though another one is stored.
asio::awaitable<Texts> chat_texts(std::shared_ptr<const ModelDriver> driver, std::string model,
                                  std::optional<Json> config, std::optional<Json> headers,
                                  std::optional<std::string> api_key) {
  std::vector<Message> messages;
  messages.push_back(user("u"));
  ChatRequest request{.model = std::move(model),
                      .messages = std::move(messages),
                      .config = std::move(config),
                      .headers = std::move(headers),
                      .api_key = std::move(api_key)};
  auto stream = co_await driver->stream_generate(std::move(request));
  // A call that fails before streaming yields its one error text. Otherwise only the stream's
  // error items are kept, so an empty result means a clean run.
  if (!stream) co_return Texts{stream.error()};
  Texts out;
  // next() gives nullopt at the end of the stream; an item that holds an error is one the caller
  // would see as text.
  while (std::optional<ModelStreamItem> item = co_await (*stream)->next())
    if (!*item) out.push_back(item->error());
  co_return out;
}

// Runs the embed call to completion on its own context. A success yields no texts, a failure its
// one error.
Texts embed_texts(const std::shared_ptr<const ModelDriver>& driver, std::optional<std::string> api_key) {
  EmbedRequest request{.model = "e", .input = "t", .api_key = api_key};
  auto r = run_coroutine(driver->embed(std::move(request)));
  return r ? Texts{} : Texts{r.error()};
}

// The two-input batch form of the same check. Its error prefix is shared with the single embed, as
// the cases show.
Texts batch_texts(const std::shared_ptr<const ModelDriver>& driver, std::optional<std::string> api_key) {
  EmbedBatchRequest request{.model = "e", .input = {"t", "u"}, .api_key = api_key};
  auto r = run_coroutine(driver->embed_batch(std::move(request)));
  return r ? Texts{} : Texts{r.error()};
}

// Everything written to file descriptors 1 and 2 while it lives.
class OutputCapture {
 public:
  // gtest's internal capture redirects descriptors 1 and 2 for the object's lifetime. Every use
  // here calls take exactly once, right after the calls it watches.
  OutputCapture() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  // Stdout first, then stderr, joined, so each check searches both at once.
  std::string take() {
    std::string out = ::testing::internal::GetCapturedStdout();
    out += ::testing::internal::GetCapturedStderr();
    return out;
  }
};

// ORVALIN_DEBUG_TIMING for the scope of one sweep.
class TimingEnv {
 public:
  // A null value unsets the variable and any other value overwrites it. The destructor always
  // unsets it, so later tests start without it whatever it held before.
  explicit TimingEnv(const char* value) {
    if (value) ::setenv("ORVALIN_DEBUG_TIMING", value, 1);
    else ::unsetenv("ORVALIN_DEBUG_TIMING");
  }
  ~TimingEnv() { ::unsetenv("ORVALIN_DEBUG_TIMING"); }
};

// SendFailure: no answer was ever read. Redacted: the server's answer echoed the key. StreamError:
// the stream broke after it began. SendFailure and StreamError texts are also checked to hold no
// "?".
enum class Expect { SendFailure, Redacted, StreamError };

struct Case {
  std::string what;
  // Takes the per-call key (nullopt to use the stored one) and returns what the caller saw as
  // text.
  std::function<Texts(std::optional<std::string> api_key)> call;
  Expect expect;
  std::string prefix;  // the beginning every text must have
};

// The failure paths of both drivers against the given ports; `stored` is the
// key the drivers were built with.
std::vector<Case> failure_cases(const std::string& stored, std::uint16_t refused, std::uint16_t plain,
                                const LoopbackServer& echo, const LoopbackServer& broken) {
  // https against the plain port makes the TLS handshake read a clear-text 400 and fail at once.
  // The http base hits the refused port.
  const std::string refused_base = "http://127.0.0.1:" + std::to_string(refused);
  const std::string tls_base = "https://127.0.0.1:" + std::to_string(plain);
  const std::string echo_base = echo.url("");
  const std::string broken_base = broken.url("");
  // These two builders capture `stored` by reference. They are called only while failure_cases
  // runs, and each returned driver is a shared_ptr that the call closures keep.
  auto openai = [&](const std::string& base) -> std::shared_ptr<const ModelDriver> {
    return std::make_shared<const OpenAIDriver>(stored, base + "/v1");
  };
  auto gemini = [&](const std::string& base) -> std::shared_ptr<const ModelDriver> {
    return std::make_shared<const GeminiDriver>(stored, base);
  };
  // The closure copies driver, model and config, so it stays usable after failure_cases returns.
  auto chat = [](std::shared_ptr<const ModelDriver> d, std::string model, std::optional<Json> config = std::nullopt) {
    return [d, model, config](std::optional<std::string> key) {
      return run_coroutine(chat_texts(d, model, config, std::nullopt, std::move(key)));
    };
  };
  auto embed = [](std::shared_ptr<const ModelDriver> d) {
    return [d](std::optional<std::string> key) { return embed_texts(d, std::move(key)); };
  };
  auto batch = [](std::shared_ptr<const ModelDriver> d) {
    return [d](std::optional<std::string> key) { return batch_texts(d, std::move(key)); };
  };
  // The host's own URL with the key in its query.
  auto with_key_query = [](const std::string& base) {
    // A Gemini config "url" replaces the endpoint. Its query carries the key, so the cases check
    // that neither the error text nor the logs keep a query.
    return Json{{"url", base + "/custom/path?alt=sse&key=" + std::string(kKey)}};
  };

  // Each text must begin with the prefix its driver uses for this kind of call.
  const std::string oa_chat_send = "Failed to send request to OpenAI: ";
  const std::string oa_embed_send = "Failed to send embedding request to OpenAI: ";
  const std::string ge_chat_send = "Failed to send request to Gemini: ";
  const std::string ge_embed_send = "Failed to send embedding request: ";
  std::vector<Case> cases;
  // Nine cases for each unreachable base, 18 in all. In the override cases the driver's own base
  // is the echo server. A send failure there proves the override was followed, since the driver's
  // own base would have given a 401.
  for (const auto& [path, base] : {std::pair{"refused", refused_base}, std::pair{"tls", tls_base}}) {
    // path is a const char*, so it becomes a std::string for the "literal" + p concatenations
    // below.
    const std::string p = path;
    cases.push_back({"openai chat, " + p, chat(openai(base), "m"), Expect::SendFailure, oa_chat_send});
    cases.push_back({"openai embed, " + p, embed(openai(base)), Expect::SendFailure, oa_embed_send});
    cases.push_back({"openai batch, " + p, batch(openai(base)), Expect::SendFailure, oa_embed_send});
    // The case names mark "gemini-x" as the streamed Gemini call and "gemini-x-image" as the
    // single one.
    cases.push_back({"gemini stream, " + p, chat(gemini(base), "gemini-x"), Expect::SendFailure, ge_chat_send});
    cases.push_back({"gemini single, " + p, chat(gemini(base), "gemini-x-image"), Expect::SendFailure, ge_chat_send});
    cases.push_back({"gemini embed, " + p, embed(gemini(base)), Expect::SendFailure, ge_embed_send});
    cases.push_back({"gemini batch, " + p, batch(gemini(base)), Expect::SendFailure, ge_embed_send});
    cases.push_back({"gemini stream, url override, " + p, chat(gemini(echo_base), "gemini-x", with_key_query(base)),
                     Expect::SendFailure, ge_chat_send});
    cases.push_back({"gemini single, url override, " + p,
                     chat(gemini(echo_base), "gemini-x-image", with_key_query(base)), Expect::SendFailure,
                     ge_chat_send});
  }
  // Nine 401 cases. The echo server answers every request with a body that holds the key twice,
  // once in a URL query.
  cases.push_back({"openai chat, 401 echo", chat(openai(echo_base), "m"), Expect::Redacted,
                   "OpenAI API error (401 Unauthorized): "});
  cases.push_back({"openai embed, 401 echo", embed(openai(echo_base)), Expect::Redacted,
                   "OpenAI Embedding API error (401 Unauthorized): "});
  cases.push_back({"openai batch, 401 echo", batch(openai(echo_base)), Expect::Redacted,
                   "OpenAI Embedding API error (401 Unauthorized): "});
  cases.push_back({"gemini stream, 401 echo", chat(gemini(echo_base), "gemini-x"), Expect::Redacted,
                   "Gemini API error (401 Unauthorized): "});
  cases.push_back({"gemini single, 401 echo", chat(gemini(echo_base), "gemini-x-image"), Expect::Redacted,
                   "Gemini API error (401 Unauthorized): "});
  cases.push_back({"gemini embed, 401 echo", embed(gemini(echo_base)), Expect::Redacted,
                   "Gemini Embedding API error (401 Unauthorized): "});
  cases.push_back({"gemini batch, 401 echo", batch(gemini(echo_base)), Expect::Redacted,
                   "Gemini Embedding API error (401 Unauthorized): "});
  // The roles are reversed here: the base refuses and the override reaches the echo server, so a
  // 401 is only possible through the override.
  cases.push_back({"gemini stream, url override, 401 echo",
                   chat(gemini(refused_base), "gemini-x", with_key_query(echo_base)), Expect::Redacted,
                   "Gemini API error (401 Unauthorized): "});
  cases.push_back({"gemini single, url override, 401 echo",
                   chat(gemini(refused_base), "gemini-x-image", with_key_query(echo_base)), Expect::Redacted,
                   "Gemini API error (401 Unauthorized): "});
  // A cut body gives an error stream item, not a call error. Only the three streamed chats can
  // produce one, which brings the list to 30 cases.
  cases.push_back({"openai chat, body cut", chat(openai(broken_base), "m"), Expect::StreamError, "Stream error: "});
  cases.push_back({"gemini stream, body cut", chat(gemini(broken_base), "gemini-x"), Expect::StreamError,
                   "Stream error: "});
  cases.push_back({"gemini stream, url override, body cut",
                   chat(gemini(refused_base), "gemini-x", with_key_query(broken_base)), Expect::StreamError,
                   "Stream error: "});
  return cases;
}

// A provider that refuses the key and echoes it, as some do.
Reply echo_reply(const RecordedRequest&) {
  return Reply::text(401,
                     R"({"error":{"message":"Incorrect API key provided: )" + std::string(kKey) +
                         R"(. You can find your API key at https://example.test/keys?for=)" + std::string(kKey) +
                         R"("}})",
                     "application/json");
}

// A stream whose connection drops before the body ends.
Reply broken_reply(const RecordedRequest& req) {
  // OpenAI requests go to base + "/v1/…". A Gemini "/v1beta/" target or an override path holds no
  // "/v1/", so those get the Gemini-shaped event. Close drops the connection after this one event,
  // before the body ends.
  Reply r = Reply::sse({req.target.find("/v1/") != std::string::npos
                            ? "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
                            : "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\n\n"});
  r.end = Reply::End::Close;
  return r;
}

// Two timing settings × two key modes × 30 cases gives 120 runs. Each run is checked on its text
// and on everything printed during it.
TEST(KeySweepTest, NoFailurePathShowsTheKey) {
  PlainHttpPort plain;
  LoopbackServer echo(echo_reply);
  LoopbackServer broken(broken_reply);
  // Taken after the servers are listening, so the kernel cannot hand back one of their ports.
  const std::uint16_t refused = refused_port();

  struct Mode {
    const char* what;
    std::string stored;
    std::optional<std::string> per_call;
  };
  const Mode modes[] = {{"stored key", std::string(kKey), std::nullopt},
                        {"per-call key", "sk-other-stored-key", std::string(kKey)}};
  // Null runs with the variable unset, "1" with the timing output on.
  for (const char* timing : {static_cast<const char*>(nullptr), "1"}) {
    TimingEnv env(timing);
    for (const Mode& mode : modes) {
      // The cases are rebuilt for each mode because their drivers are constructed with that mode's
      // stored key.
      for (const Case& c : failure_cases(mode.stored, refused, plain.port(), echo, broken)) {
        const std::string where = c.what + ", " + mode.what + (timing ? ", timing on" : "");
        // The capture spans only this one call, so any leak in the output points to this case.
        OutputCapture capture;
        const Texts texts = c.call(mode.per_call);
        const std::string output = capture.take();

        // Every path yields exactly one text: either the start error or a single error item.
        ASSERT_EQ(texts.size(), 1u) << where;
        const std::string& text = texts[0];
        EXPECT_TRUE(text.starts_with(c.prefix)) << where << ": " << text;
        // The prefix alone is not enough; some description must follow it.
        EXPECT_GT(text.size(), c.prefix.size()) << where;
        EXPECT_FALSE(holds(text, kKey)) << where << ": " << text;
        // Searching for part of the key catches a key cut short or wrapped in other text.
        EXPECT_FALSE(holds(text, "SECRET")) << where << ": " << text;
        if (c.expect == Expect::Redacted) {
          EXPECT_TRUE(holds(text, "[REDACTED]")) << where << ": " << text;
        } else {
          // Transport descriptions carry no URL query.
          EXPECT_FALSE(holds(text, "?")) << where << ": " << text;
        }
        // Output is held to a stricter rule than texts: it may name no URL scheme and no loopback
        // address at all.
        EXPECT_FALSE(holds(output, kKey)) << where << ": " << output;
        EXPECT_FALSE(holds(output, "http://")) << where << ": " << output;
        EXPECT_FALSE(holds(output, "https://")) << where << ": " << output;
        EXPECT_FALSE(holds(output, "127.0.0.1")) << where << ": " << output;
      }
    }
  }
}

// The key, anywhere in what the server received: request line, any header
// line other than `allowed`, body.
void expect_key_only_in(const RecordedRequest& req, std::string_view allowed, const std::string& where) {
  // The request line may carry neither the key nor any "key=" query parameter.
  EXPECT_FALSE(holds(req.request_line, kKey)) << where << ": " << req.request_line;
  EXPECT_FALSE(holds(req.request_line, "key=")) << where << ": " << req.request_line;
  EXPECT_FALSE(holds(req.body, kKey)) << where;
  // Header names are compared case-insensitively. An empty `allowed` checks every header. The
  // allowed header's own value is left to the caller.
  for (const auto& [name, value] : req.headers) {
    if (allowed.empty() || name.size() != allowed.size() ||
        !std::equal(name.begin(), name.end(), allowed.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); })) {
      EXPECT_FALSE(holds(value, kKey)) << where << ": " << name;
    }
  }
}

// Successful answers of both providers, chosen by path.
Reply answer_for(const RecordedRequest& req) {
  // Routes by the path the drivers use. The Gemini methods follow a ":", "/embeddings" is the
  // OpenAI embed path, and anything else is taken for the OpenAI streamed chat. Both embedding
  // answers hold two vectors, which serves the single and batch calls alike.
  const std::string& t = req.target;
  if (holds(t, ":streamGenerateContent"))
    return Reply::sse({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}]},"
                       "\"finishReason\":\"STOP\"}]}\n\n"});
  if (holds(t, ":generateContent"))
    return Reply::text(200, R"({"candidates":[{"content":{"parts":[{"text":"hi"}]},"finishReason":"STOP"}]})",
                       "application/json");
  if (holds(t, ":embedContent")) return Reply::text(200, R"({"embedding":{"values":[1]}})", "application/json");
  if (holds(t, ":batchEmbedContents"))
    return Reply::text(200, R"({"embeddings":[{"values":[1]},{"values":[2]}]})", "application/json");
  if (holds(t, "/embeddings"))
    return Reply::text(200, R"({"data":[{"embedding":[1]},{"embedding":[2]}]})", "application/json");
  return Reply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"},\"finish_reason\":\"stop\"}]}\n\n"});
}

// Timing is on for the whole test, so the diagnostic output below must still name no URL or key.
TEST(KeySweepTest, KeyTravelsOnlyInItsHeader) {
  LoopbackServer server(answer_for);
  TimingEnv env("1");
  struct Mode {
    const char* what;
    std::string stored;
    std::optional<std::string> per_call;
  };
  const Mode modes[] = {{"stored key", std::string(kKey), std::nullopt},
                        {"per-call key", "sk-other-stored-key", std::string(kKey)}};
  for (const Mode& mode : modes) {
    auto gemini = std::make_shared<const GeminiDriver>(mode.stored, server.url(""));
    auto openai = std::make_shared<const OpenAIDriver>(mode.stored, server.url("/v1"));
    // The server is shared by both modes, so this mode's seven requests start at index `before`:
    // Gemini stream, single, embed and batch first, then OpenAI chat, embed and batch.
    const std::size_t before = server.request_count();
    OutputCapture capture;
    EXPECT_TRUE(run_coroutine(chat_texts(gemini, "gemini-x", std::nullopt, std::nullopt, mode.per_call)).empty());
    EXPECT_TRUE(run_coroutine(chat_texts(gemini, "gemini-x-image", std::nullopt, std::nullopt, mode.per_call)).empty());
    EXPECT_TRUE(embed_texts(gemini, mode.per_call).empty());
    EXPECT_TRUE(batch_texts(gemini, mode.per_call).empty());
    EXPECT_TRUE(run_coroutine(chat_texts(openai, "m", std::nullopt, std::nullopt, mode.per_call)).empty());
    EXPECT_TRUE(embed_texts(openai, mode.per_call).empty());
    EXPECT_TRUE(batch_texts(openai, mode.per_call).empty());
    const std::string output = capture.take();

    // The single call's diagnostic is on (timing on) and names no URL or key.
    EXPECT_TRUE(holds(output, "RAW GEMINI UNARY RESPONSE: ")) << output;
    EXPECT_FALSE(holds(output, kKey)) << output;
    EXPECT_FALSE(holds(output, "http")) << output;
    EXPECT_FALSE(holds(output, "127.0.0.1")) << output;

    const std::vector<testing::Exchange> all = server.exchanges();
    ASSERT_EQ(all.size(), before + 7) << mode.what;
    const char* gemini_calls[] = {"stream", "single", "embed", "batch"};
    for (std::size_t i = 0; i < 4; ++i) {
      const RecordedRequest& req = all[before + i].request;
      const std::string where = std::string(mode.what) + ", gemini " + gemini_calls[i];
      EXPECT_TRUE(holds(req.request_line, "/v1beta/models/")) << where << ": " << req.request_line;
      // The Gemini key must appear exactly once, in its own header, with no Authorization header
      // beside it.
      EXPECT_EQ(req.header("x-goog-api-key"), std::string(kKey)) << where;
      EXPECT_EQ(req.header_count("x-goog-api-key"), 1u) << where;
      EXPECT_EQ(req.header_count("authorization"), 0u) << where;
      expect_key_only_in(req, "x-goog-api-key", where);
    }
    const char* openai_calls[] = {"chat", "embed", "batch"};
    for (std::size_t i = 0; i < 3; ++i) {
      const RecordedRequest& req = all[before + 4 + i].request;
      const std::string where = std::string(mode.what) + ", openai " + openai_calls[i];
      // OpenAI-compatible calls carry the key once, in the bearer form.
      EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kKey)) << where;
      EXPECT_EQ(req.header_count("authorization"), 1u) << where;
      EXPECT_EQ(req.header_count("x-goog-api-key"), 0u) << where;
      expect_key_only_in(req, "authorization", where);
    }
  }
}

// A streamed chat whose POST carries the key in "authorization" (the
// caller's header) and in "x-goog-api-key" (the Gemini driver's own), or the
// OpenAI driver's "Authorization", answered by a 307.
TEST(KeySweepTest, RedirectsKeepTheKeyToItsOrigin) {
  // A caller header that gives the Gemini call a second key header, so the redirect has to drop
  // both kinds.
  const Json bearer = Json{{"authorization", "Bearer " + std::string(kKey)}};
  // false redirects to an absolute URL on another server, another port; true to a relative path on
  // the same server.
  for (bool same_origin : {false, true}) {
    LoopbackServer other(answer_for);
    // The first request gets a 307 and the one that follows it gets a normal answer. The test
    // expects the follow-up to stay a POST.
    LoopbackServer server([&](const RecordedRequest& req) {
      if (holds(req.target, "/next")) return answer_for(req);
      // The Gemini target keeps ":streamGenerateContent", so answer_for still routes the follow-up
      // to an event stream.
      const std::string next = holds(req.target, "/v1/") ? "/next/v1/chat/completions"
                                                         : "/next/v1beta/models/gemini-x:streamGenerateContent?alt=sse";
      return Reply::redirect(307, same_origin ? next : other.url(next));
    });
    // Both drivers are built with the key and given none per call, so every key header comes from
    // the stored key or the caller's headers.
    auto gemini = std::make_shared<const GeminiDriver>(std::string(kKey), server.url(""));
    auto openai = std::make_shared<const OpenAIDriver>(std::string(kKey), server.url("/v1"));
    EXPECT_TRUE(run_coroutine(chat_texts(gemini, "gemini-x", std::nullopt, bearer, std::nullopt)).empty());
    EXPECT_TRUE(run_coroutine(chat_texts(openai, "m", std::nullopt, std::nullopt, std::nullopt)).empty());

    // Gemini's first request and its follow-up are exchanges 0 and 1, OpenAI's are 2 and 3. All
    // four are on `server`.
    if (same_origin) {
      const std::vector<testing::Exchange> all = server.exchanges();
      ASSERT_EQ(all.size(), 4u);
      EXPECT_EQ(other.request_count(), 0u);
      const RecordedRequest& g = all[1].request;
      EXPECT_TRUE(g.target.starts_with("/next/")) << g.request_line;
      EXPECT_EQ(g.header("x-goog-api-key"), std::string(kKey));
      EXPECT_EQ(g.header("authorization"), "Bearer " + std::string(kKey));
      const RecordedRequest& o = all[3].request;
      EXPECT_TRUE(o.target.starts_with("/next/")) << o.request_line;
      EXPECT_EQ(o.header("authorization"), "Bearer " + std::string(kKey));
    } else {
      // Across origins `server` sees only the two first requests. The follow-ups on `other` must
      // hold the key nowhere: not in any header, not in the request line, not in the body.
      ASSERT_EQ(server.request_count(), 2u);
      const std::vector<testing::Exchange> all = other.exchanges();
      ASSERT_EQ(all.size(), 2u);
      for (const testing::Exchange& ex : all) {
        const RecordedRequest& req = ex.request;
        EXPECT_EQ(req.method, "POST") << req.request_line;
        EXPECT_EQ(req.header_count("authorization"), 0u) << req.request_line;
        EXPECT_EQ(req.header_count("x-goog-api-key"), 0u) << req.request_line;
        EXPECT_FALSE(holds(req.request_line, kKey));
        EXPECT_FALSE(holds(req.body, kKey));
        // Raw header lines catch the key under any header name, not just the two known ones.
        for (const std::string& line : req.raw_headers) EXPECT_FALSE(holds(line, kKey)) << line;
      }
    }
  }
}

}  // namespace
}  // namespace orvalin
