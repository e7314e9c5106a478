// The answer handling every driver family shares, against the loopback
// server: the status check and its error texts, and the stream that hands
// a decoder's items out piece by piece.
#include "drivers/internal/http_answer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/writer.h"
#include "support/loopback_server.h"
#include "support/run_coroutine.h"

namespace orvalin {
namespace {

using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::run_coroutine;

http::PostRequest post_to(const LoopbackServer& server, std::string key) {
  http::PostRequest req;
  req.url = server.url("/v1/x");
  req.body = "{}";
  req.key = std::move(key);
  return req;
}

// The accepted status, or the error text.
asio::awaitable<std::string> outcome(http::PostRequest req) {
  auto response = co_await post_accepted(std::move(req), "send: ", "refused (");
  if (!response) co_return response.error();
  co_return "accepted " + std::to_string(response->status);
}

TEST(HttpAnswerTest, StatusCheck) {
  struct Case {
    int status;
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      {200, "", "accepted 200"},
      {204, "", "accepted 204"},
      {299, "", "accepted 299"},
      {300, "moved", "refused (300 Multiple Choices): moved"},
      {404, "no such model", "refused (404 Not Found): no such model"},
      {401, "bad key sk-secret-key at http://h/v1?key=sk-secret-key",
       "refused (401 Unauthorized): bad key [REDACTED] at http://h/v1"},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](const RecordedRequest&) { return Reply::text(c.status, c.body); });
    EXPECT_EQ(run_coroutine(outcome(post_to(server, "sk-secret-key"))), c.outcome) << c.status;
  }
}

TEST(HttpAnswerTest, SendFailure) {
  http::PostRequest req;
  req.url = "ftp://127.0.0.1/x";
  EXPECT_TRUE(run_coroutine(outcome(std::move(req))).starts_with("send: ")) << "scheme refused before sending";
}

TEST(HttpAnswerTest, JsonAnswer) {
  auto answer = [](Reply reply) {
    LoopbackServer server([&](const RecordedRequest&) { return reply; });
    auto json = run_coroutine(post_for_json(post_to(server, "k"), "send: ", "refused (", "unreadable: "));
    return json ? write_compact(*json) : json.error();
  };
  EXPECT_EQ(answer(Reply::text(200, R"( {"a":[1]} )", "application/json")), R"({"a":[1]})");
  EXPECT_TRUE(answer(Reply::text(200, "{", "application/json")).starts_with("unreadable: "));
  EXPECT_EQ(answer(Reply::text(500, "down")), "refused (500 Internal Server Error): down");
}

// Each piece becomes one item per byte ("<byte>"), a failed read one error
// item, the end one item "end".
class ByteDecoder final : public StreamDecoder {
 public:
  void decode(std::string_view piece, std::vector<ModelStreamItem>& items) override {
    items.clear();
    for (char c : piece) items.emplace_back(ModelEvent{ModelEvent::TextDelta{std::string(1, c)}});
  }
  void read_failed(std::string_view description, std::vector<ModelStreamItem>& items) override {
    items.assign(1, std::unexpected("failed: " + std::string(description)));
  }
  void finish(std::vector<ModelStreamItem>& items) override {
    items.assign(1, ModelEvent{ModelEvent::TextDelta{"end"}});
  }
};

std::string text_of(const ModelStreamItem& item) {
  return item ? std::get<ModelEvent::TextDelta>(item->value).text : "!";
}

// Every item through `next` (`ready` false), or `take_ready` first whenever
// it has one; then a look past the end.
asio::awaitable<std::string> read(const LoopbackServer& server, bool ready) {
  auto response = co_await post_accepted(post_to(server, "k"), "send: ", "refused (");
  if (!response) co_return response.error();
  DecodedEventStream stream(std::move(response->body), std::make_unique<ByteDecoder>());
  std::string out;
  while (true) {
    if (ready) {
      while (auto item = stream.take_ready()) out += text_of(*item);
    }
    auto item = co_await stream.next();
    if (!item) break;
    out += text_of(*item);
  }
  if (stream.take_ready()) out += " (ready after the end)";
  if (co_await stream.next()) out += " (more after the end)";
  co_return out;
}

TEST(HttpAnswerTest, DecodedStream) {
  LoopbackServer server([](const RecordedRequest&) { return Reply::sse({"ab", "", "c", "de"}); });
  for (bool ready : {false, true}) EXPECT_EQ(run_coroutine(read(server, ready)), "abcdeend") << ready;

  // A broken body: its pieces, then the decoder's item of the failed read,
  // then the end.
  LoopbackServer broken([](const RecordedRequest&) {
    Reply r = Reply::sse({"ab"});
    r.end = Reply::End::Close;
    return r;
  });
  EXPECT_EQ(run_coroutine(read(broken, false)), "ab!end");
}

}  // namespace
}  // namespace orvalin
