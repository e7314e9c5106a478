#include "http/transfer.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/block_on.h"
#include "async/blocking_lane.h"
#include "async/task_runtime.h"
#include "http/curl_loop.h"
#include "http/internal/transfer_state.h"
#include "http/tests/transfer_test_util.h"
#include "json/spare_text.h"
#include "support/await_task.h"
#include "support/loopback_server.h"

namespace orvalin::http {
namespace {

using testing::Exchange;
using testing::Gate;
using testing::LoopbackServer;
using testing::Piece;
using testing::RecordedRequest;
using testing::Reply;
using namespace std::chrono_literals;

Reply ok_reply(const RecordedRequest&) { return Reply::text(200, "done"); }

PostRequest request_to(std::string url) {
  PostRequest r;
  r.url = std::move(url);
  r.body = R"({"a":1})";
  return r;
}

// The whole answer of one request: status and body text, or the failure.
struct Outcome {
  int status = 0;
  std::string body;
};
std::expected<Outcome, std::string> send(PostRequest req) {
  return run_coroutine([](PostRequest req) -> asio::awaitable<std::expected<Outcome, std::string>> {
    auto response = co_await post(std::move(req));
    if (!response) co_return std::unexpected(response.error());
    auto text = co_await response->body.read_text();
    if (!text) co_return std::unexpected("read: " + text.error());
    co_return Outcome{response->status, *text};
  }(std::move(req)));
}

std::size_t position_of(const std::vector<std::string>& lines, std::string_view line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

// The start seam only works before the I/O thread runs, so under a whole-
// binary run this test comes first (ctest runs each test in its own process).
TEST(CurlLoopTest, InjectedStartFailureIsNotRemembered) {
  CurlLoop::inject_start_failure("no I/O thread today");
  auto first = CurlLoop::start();
  CurlLoop::inject_start_failure(std::nullopt);
  if (first) GTEST_SKIP() << "the I/O thread was already running";
  EXPECT_EQ(first.error(), "no I/O thread today");
  LoopbackServer server(ok_reply);
  auto sent = send(request_to(server.url("/x")));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->body, "done");
}

TEST(TransferTest, PostsBodyWithHeaderRule) {
  LoopbackServer server(ok_reply);
  PostRequest req = request_to(server.url("/v1/chat"));
  req.headers = Json::parse(R"({"X-A":"1","X-B":2,"X-C":[1]})");
  req.extra_headers = {{"Authorization", "Bearer k"}};
  auto sent = send(req);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->body, "done");

  const RecordedRequest got = server.exchanges().at(0).request;
  EXPECT_EQ(got.request_line, "POST /v1/chat HTTP/1.1");
  EXPECT_EQ(got.body, R"({"a":1})");
  const auto& lines = got.raw_headers;
  const std::size_t ct = position_of(lines, "content-type: application/json");
  ASSERT_LT(ct, lines.size());
  EXPECT_LT(ct, position_of(lines, "X-A: 1"));
  EXPECT_LT(position_of(lines, "X-A: 1"), position_of(lines, "X-B:"));
  EXPECT_LT(position_of(lines, "X-B:"), position_of(lines, "X-C:"));
  EXPECT_LT(position_of(lines, "X-C:"), position_of(lines, "Authorization: Bearer k"));
  EXPECT_LT(position_of(lines, "Authorization: Bearer k"), lines.size());
  EXPECT_EQ(got.header("accept"), "*/*");
  EXPECT_EQ(got.header_count("content-type"), 1u);
  EXPECT_EQ(got.header_count("expect"), 0u);
}

TEST(TransferTest, ArrayHeadersAddNone) {
  LoopbackServer server(ok_reply);
  PostRequest req = request_to(server.url("/x"));
  req.headers = Json::parse(R"([{"X-A":"1"}])");
  ASSERT_TRUE(send(req));
  const RecordedRequest got = server.exchanges().at(0).request;
  EXPECT_EQ(got.header_count("X-A"), 0u);
  EXPECT_EQ(got.header("content-type"), "application/json");
}

TEST(TransferTest, RefusedBeforeAnyByteIsSent) {
  LoopbackServer server(ok_reply);
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::string url;
    std::optional<Json> headers;
    std::string expected;
  };
  const Case cases[] = {
      {"value_with_line_break", server.url("/x"), Json{{"X-A", "a\r\nX-Evil: 1"}},
       "invalid value for HTTP header \"X-A\""},
      {"name_with_blank", server.url("/x"), Json{{"bad name", "1"}}, "invalid HTTP header name \"bad name\""},
      {"no_scheme", "127.0.0.1:" + port + "/x", std::nullopt, ""},
      {"path_only", "/chat/completions", std::nullopt, ""},
      {"host_only", "localhost:" + port + "/x?key=abc", std::nullopt, ""},
      {"ftp", "ftp://127.0.0.1:" + port + "/x", std::nullopt,
       "URL scheme is not http or https: ftp://127.0.0.1:" + port + "/x"},
      {"empty", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    PostRequest req = request_to(c.url);
    req.headers = c.headers;
    auto sent = send(req);
    ASSERT_FALSE(sent) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(sent.error(), c.expected) << c.name;
    }
    EXPECT_EQ(sent.error().find('?'), std::string::npos) << c.name << ": " << sent.error();
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(TransferTest, RefusedPortDescriptionHoldsNoQueryNorKey) {
  std::string url;
  {
    LoopbackServer gone(ok_reply);
    url = gone.url("/v1/models/m:streamGenerateContent?alt=sse&key=SECRETKEY");
  }
  PostRequest req = request_to(url);
  req.key = "SECRETKEY";
  auto sent = send(req);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("request to http://127.0.0.1:")) << sent.error();
  EXPECT_EQ(sent.error().find("SECRETKEY"), std::string::npos) << sent.error();
  EXPECT_EQ(sent.error().find('?'), std::string::npos) << sent.error();
}

// "/hop/N" redirects to "/hop/N-1" until "/hop/0", which answers.
Reply hops(const RecordedRequest& req) {
  const int n = std::stoi(req.target.substr(5));
  if (n == 0) return Reply::text(200, "arrived");
  return Reply::redirect(302, "/hop/" + std::to_string(n - 1));
}

TEST(TransferTest, FollowsAtMostTenRedirects) {
  LoopbackServer server(hops);
  auto ten = send(request_to(server.url("/hop/10")));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(server.request_count(), 11u);
  // 302 turned the POST into a GET without body.
  const auto last = server.exchanges().back().request;
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.body, "");
  EXPECT_EQ(last.header_count("content-type"), 0u);

  auto eleven = send(request_to(server.url("/hop/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "too many redirects (more than 10) after " + server.url("/hop/1"));
}

TEST(TransferTest, RedirectToAnotherSchemeFails) {
  LoopbackServer server([](const RecordedRequest&) { return Reply::redirect(301, "ftp://127.0.0.1/file?x=1"); });
  auto sent = send(request_to(server.url("/x")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "redirect to a URL that is not http or https: ftp://127.0.0.1/file");
}

PostRequest credential_request(std::string url) {
  PostRequest req = request_to(std::move(url));
  req.key = "SECRETKEY123";
  req.headers = Json{{"x-goog-api-key", "g"}, {"X-Cred", "c"}, {"X-Holds", "pre-SECRETKEY123-post"}, {"X-Plain", "1"}};
  req.extra_headers = {{"Authorization", "Bearer SECRETKEY123"}};
  req.credential_headers = {"x-cred"};
  return req;
}

TEST(TransferTest, CrossOriginRedirectDropsCredentials) {
  LoopbackServer second(ok_reply);
  LoopbackServer first([&](const RecordedRequest&) { return Reply::redirect(307, second.url("/b", "localhost")); });
  auto sent = send(credential_request(first.url("/a")));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->body, "done");
  const RecordedRequest got = second.exchanges().at(0).request;
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("X-Plain"), "1");
  for (const char* name : {"Authorization", "x-goog-api-key", "X-Cred", "X-Holds"}) {
    EXPECT_EQ(got.header_count(name), 0u) << name;
  }
}

TEST(TransferTest, SameOriginRedirectKeepsEveryHeader) {
  LoopbackServer server([](const RecordedRequest& req) {
    if (req.target == "/a") return Reply::redirect(308, "/b");
    return Reply::text(200, "done");
  });
  auto sent = send(credential_request(server.url("/a")));
  ASSERT_TRUE(sent) << sent.error();
  const RecordedRequest got = server.exchanges().at(1).request;
  EXPECT_EQ(got.request_line, "POST /b HTTP/1.1");
  EXPECT_EQ(got.body, R"({"a":1})");
  for (const char* name : {"Authorization", "x-goog-api-key", "X-Cred", "X-Holds", "X-Plain", "content-type"}) {
    EXPECT_EQ(got.header_count(name), 1u) << name;
  }
}

TEST(TransferTest, SkipsInformationalAnswersAndReportsEveryStatus) {
  LoopbackServer server([](const RecordedRequest&) {
    Reply r = Reply::text(429, "slow down");
    r.headers.push_back({"retry-after", "1"});
    return r;
  });
  auto sent = send(request_to(server.url("/x")));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->status, 429);
  EXPECT_EQ(sent->body, "slow down");
}

TEST(TransferTest, TextBodiesDecodeTheirCharset) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string expected;
  };
  const Case cases[] = {
      {"latin1", "\xE9", "text/plain; charset=ISO-8859-1", "\xC3\xA9"},
      {"invalid_utf8_without_charset", "a\xFFz", "text/plain", "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    LoopbackServer server([&](const RecordedRequest&) { return Reply::text(400, c.body, c.content_type); });
    auto sent = send(request_to(server.url("/x")));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->body, c.expected) << c.name;
  }
}

TEST(TransferTest, JsonBodies) {
  LoopbackServer server([](const RecordedRequest& req) {
    return Reply::text(200, req.target == "/good" ? R"({"v":[1,2]})" : "{\"v\":", "application/json");
  });
  auto read = [&](std::string path) {
    return run_coroutine([](std::string url) -> asio::awaitable<std::expected<Json, std::string>> {
      auto response = co_await post(request_to(url));
      if (!response) co_return std::unexpected(response.error());
      co_return co_await response->body.read_json();
    }(server.url(path)));
  };
  EXPECT_EQ(read("/good"), Json::parse(R"({"v":[1,2]})"));
  EXPECT_EQ(read("/bad"), std::unexpected(std::string("EOF while parsing a value at line 1 column 5")));
}

TEST(TransferTest, BrokenBodyGivesOneReadFailureThenEnds) {
  LoopbackServer server([](const RecordedRequest&) {
    Reply r = Reply::sse({"data: 1\n"});
    r.end = Reply::End::Close;
    return r;
  });
  auto pieces = run_coroutine([](std::string url) -> asio::awaitable<std::vector<BodyPiece>> {
    std::vector<BodyPiece> out;
    PostRequest req = request_to(url);
    auto response = co_await post(std::move(req));
    if (!response) co_return out;
    while (auto piece = co_await response->body.next_piece()) out.push_back(std::move(*piece));
    co_return out;
  }(server.url("/x?key=SECRETKEY")));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], BodyPiece("data: 1\n"));
  ASSERT_FALSE(pieces[1]);
  EXPECT_TRUE(pieces[1].error().starts_with("reading the response body from " + server.url("/x") + " failed: "))
      << pieces[1].error();
}

TEST(TransferTest, SlowConsumerPausesWithoutLoss) {
  // 8 MiB in 16 KiB pieces, far beyond the pause mark while the consumer sleeps.
  std::string all;
  for (int i = 0; all.size() < (std::size_t{8} << 20); ++i) all += std::to_string(i) + ",";
  LoopbackServer server([&](const RecordedRequest&) {
    Reply r;
    for (std::size_t at = 0; at < all.size(); at += 16384) r.pieces.push_back({all.substr(at, 16384), {}, nullptr});
    return r;
  });
  auto got = run_coroutine([](std::string url) -> asio::awaitable<std::expected<std::string, std::string>> {
    auto response = co_await post(request_to(url));
    if (!response) co_return std::unexpected(response.error());
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return co_await response->body.read_all();
  }(server.url("/big")));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == all);
}

// A consumer that only takes what has already arrived, looking again a
// millisecond later when nothing has, gets the whole body in order: taking
// queued pieces also resumes a transfer that paused for it (8 MiB is far
// beyond the pause mark), and the end is left for `next_piece` to tell.
TEST(TransferTest, QueuedPiecesAreTakenWithoutWaiting) {
  std::string all;
  for (int i = 0; all.size() < (std::size_t{8} << 20); ++i) all += std::to_string(i) + ",";
  LoopbackServer server([&](const RecordedRequest&) {
    Reply r;
    for (std::size_t at = 0; at < all.size(); at += 16384) r.pieces.push_back({all.substr(at, 16384), {}, nullptr});
    return r;
  });
  struct Got {
    std::string body;
    std::size_t takes = 0;
    bool ended = false;
  };
  auto got = run_coroutine([](std::string url, std::size_t size) -> asio::awaitable<std::expected<Got, std::string>> {
    auto response = co_await post(request_to(url));
    if (!response) co_return std::unexpected(response.error());
    Got out;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (out.body.size() < size) {
      if (std::optional<std::string> piece = response->body.take_queued_piece()) {
        out.body += *piece;
        ++out.takes;
        continue;
      }
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(response->body.take_queued_piece().has_value());
    out.ended = !(co_await response->body.next_piece()).has_value();
    co_return out;
  }(server.url("/big"), all.size()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->body == all);
  EXPECT_GT(got->takes, 1u);
  EXPECT_TRUE(got->ended);
}

// Each piece is written into the string the consumer handed back after the
// piece before (one waiting piece at a time: the server sends the next once
// the last one was handed back), and holds exactly its own bytes, whether
// it is shorter or longer than the string's last content.
TEST(TransferTest, HandedBackStringsCarryLaterPiecesAndOnlyTheirBytes) {
  struct Case {
    std::size_t size;
    bool reused;  // written into the string handed back before it
  };
  const std::vector<Case> cases = {
      // 12000 bytes outgrow the string (made for 5000): it is grown, and
      // the piece after comes in the grown one.
      {5000, false}, {3, true}, {1, true}, {12000, false}, {40, true}, {2, true},
  };
  auto gate = std::make_shared<Gate>();
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < cases.size(); ++i) sent.push_back(std::string(cases[i].size, static_cast<char>('a' + i)));
  LoopbackServer server([&](const RecordedRequest&) {
    Reply r;
    for (std::size_t i = 0; i < sent.size(); ++i) r.pieces.push_back({sent[i], {}, i == 0 ? nullptr : gate});
    return r;
  });
  struct Got {
    std::string body;
    std::vector<bool> reused;
  };
  auto got = run_coroutine([](std::string url, std::shared_ptr<Gate> gate) -> asio::awaitable<std::expected<Got, std::string>> {
    auto response = co_await post(request_to(url));
    if (!response) co_return std::unexpected(response.error());
    Got out;
    const char* handed = nullptr;
    while (auto piece = co_await response->body.next_piece()) {
      if (!*piece) co_return std::unexpected(piece->error());
      out.reused.push_back(handed != nullptr && (*piece)->data() == handed);
      out.body += **piece;
      // Old bytes left in a string handed back must never show.
      (*piece)->assign((*piece)->capacity(), '#');
      handed = (*piece)->data();
      response->body.give_back(std::move(**piece));
      gate->open();
    }
    co_return out;
  }(server.url("/pieces"), gate));
  ASSERT_TRUE(got) << got.error();
  std::string all;
  for (const auto& s : sent) all += s;
  EXPECT_TRUE(got->body == all);
  // libcurl may split a piece in two reads; when it did not, each piece but
  // the first came in the string handed back.
  if (got->reused.size() == cases.size()) {
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got->reused[i], cases[i].reused) << i;
  }
}

// A string larger than a transfer keeps is not taken back: the next piece
// comes in a string of its own.
TEST(TransferTest, AHandedBackStringAboveTheSpareSizeIsNotReused) {
  auto gate = std::make_shared<Gate>();
  LoopbackServer server([&](const RecordedRequest&) {
    Reply r;
    r.pieces.push_back({"first", {}, nullptr});
    r.pieces.push_back({"second", {}, gate});
    return r;
  });
  auto reused = run_coroutine([](std::string url, std::shared_ptr<Gate> gate) -> asio::awaitable<std::expected<bool, std::string>> {
    auto response = co_await post(request_to(url));
    if (!response) co_return std::unexpected(response.error());
    auto first = co_await response->body.next_piece();
    if (!first || !*first) co_return std::unexpected(std::string("no first piece"));
    std::string big(detail::kSpareBufferBytes + 1, 'x');
    const char* handed = big.data();
    response->body.give_back(std::move(big));
    gate->open();
    auto second = co_await response->body.next_piece();
    if (!second || !*second) co_return std::unexpected(std::string("no second piece"));
    if (**second != "second") co_return std::unexpected("wrong piece: " + **second);
    co_return (*second)->data() == handed;
  }(server.url("/pieces"), gate));
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_FALSE(*reused);
}

// Taking pieces in two steps (`take_piece`, then `arrival` when it must
// wait) gives what `next_piece` gives: the pieces in order, a read failure
// once and then the end, the end again on every later take. Each piece after
// the first is written into the string handed back with the take after the
// piece before (the server sends a piece only once that take found nothing).
TEST(TransferTest, PiecesTakenInTwoStepsComeAsNextPieceGivesThem) {
  struct Case {
    const char* target;
    bool breaks;  // the connection closes mid-body
  };
  const Case cases[] = {{"/whole", false}, {"/broken", true}};
  const std::vector<std::string> sent = {std::string(5000, 'a'), "bb", std::string(300, 'c'), "d"};
  std::map<std::string, std::shared_ptr<Gate>> gates;
  for (const Case& c : cases) gates[c.target] = std::make_shared<Gate>();
  LoopbackServer server([&](const RecordedRequest& req) {
    Reply r;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      r.pieces.push_back({sent[i], {}, i == 0 ? nullptr : gates.at(req.target)});
    }
    if (req.target == "/broken") r.end = Reply::End::Close;
    return r;
  });
  struct Got {
    std::vector<BodyPiece> pieces;
    std::vector<bool> reused;
    int ends = 0;
  };
  for (const Case& c : cases) {
    auto got = run_coroutine([](std::string url, std::shared_ptr<Gate> gate) -> asio::awaitable<Got> {
      Got out;
      auto response = co_await post(request_to(url));
      if (!response) co_return out;
      std::string spent;
      const char* handed = nullptr;
      while (out.ends < 2) {
        std::optional<BodyPiece> piece;
        // The take hands the last string back before the server may send
        // the next piece.
        if (!response->body.take_piece(piece, std::move(spent))) {
          if (!out.pieces.empty()) gate->open();
          while (!response->body.take_piece(piece)) co_await response->body.arrival();
        }
        if (!piece) {
          ++out.ends;
        } else if (*piece) {
          out.reused.push_back(handed != nullptr && (*piece)->data() == handed);
          handed = (*piece)->data();
          out.pieces.push_back(**piece);
          spent = std::move(**piece);
        } else {
          out.pieces.push_back(std::move(*piece));
        }
      }
      co_return out;
    }(server.url(c.target), gates.at(c.target)));
    std::string body;
    std::size_t failures = 0;
    for (const BodyPiece& p : got.pieces) {
      if (p) {
        EXPECT_EQ(failures, 0u) << c.target << ": a piece after the failure";
        body += *p;
      } else {
        ++failures;
      }
    }
    std::string all;
    for (const std::string& piece : sent) all += piece;
    EXPECT_TRUE(body == all) << c.target;
    EXPECT_EQ(failures, c.breaks ? 1u : 0u) << c.target;
    EXPECT_EQ(got.ends, 2) << c.target;
    // libcurl may split a piece in two reads; when it did not, each piece
    // but the first came in the string handed back.
    if (got.reused.size() == sent.size()) {
      for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got.reused[i], i != 0) << c.target << " " << i;
    }
  }
}

// A body that broke off: its pieces can be taken without waiting, its
// failure only comes from `next_piece`, once.
TEST(TransferTest, ABrokenBodysFailureIsNeverTakenAsAQueuedPiece) {
  LoopbackServer server([](const RecordedRequest&) {
    Reply r = Reply::sse({"data: 1\n", "data: 2\n"});
    r.end = Reply::End::Close;
    return r;
  });
  auto pieces = run_coroutine([](std::string url) -> asio::awaitable<std::vector<BodyPiece>> {
    std::vector<BodyPiece> out;
    auto response = co_await post(request_to(url));
    if (!response) co_return out;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::string taken;
    while (taken.size() < 16) {
      if (std::optional<std::string> piece = response->body.take_queued_piece()) {
        taken += *piece;
        continue;
      }
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    out.emplace_back(taken);
    while (auto piece = co_await response->body.next_piece()) out.push_back(std::move(*piece));
    EXPECT_FALSE(response->body.take_queued_piece().has_value());
    co_return out;
  }(server.url("/x")));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], BodyPiece("data: 1\ndata: 2\n"));
  ASSERT_FALSE(pieces[1]);
  EXPECT_TRUE(pieces[1].error().starts_with("reading the response body from ")) << pieces[1].error();
}

// Every stream's next piece waits for its consumer to have taken the last
// one: a transport that batched pieces would stall here.
TEST(TransferTest, HundredConcurrentStreamsDeliverEachPieceAtOnce) {
  constexpr int kStreams = 100;
  constexpr int kPieces = 20;
  std::vector<std::shared_ptr<Gate>> gates;
  for (int i = 0; i < kStreams; ++i) gates.push_back(std::make_shared<Gate>());
  LoopbackServer server([&](const RecordedRequest& req) {
    const int s = std::stoi(req.target.substr(3));
    Reply r;
    r.headers.push_back({"content-type", "text/event-stream"});
    for (int p = 0; p < kPieces; ++p) {
      r.pieces.push_back({"data: " + std::to_string(s) + "." + std::to_string(p) + "\n\n", 10ms,
                          p == 0 ? nullptr : gates[s]});
    }
    return r;
  });

  asio::io_context io;
  std::vector<std::vector<std::string>> received(kStreams);
  int finished = 0;
  for (int s = 0; s < kStreams; ++s) {
    asio::co_spawn(
        io,
        [](std::string url, std::shared_ptr<Gate> gate, std::vector<std::string>& out) -> asio::awaitable<void> {
          auto response = co_await post(request_to(url));
          if (!response) co_return;
          while (auto piece = co_await response->body.next_piece()) {
            if (!*piece) co_return;
            out.push_back(**piece);
            gate->open();
          }
        }(server.url("/s/" + std::to_string(s)), gates[s], received[s]),
        [&](std::exception_ptr) { ++finished; });
  }
  io.run_for(120s);
  ASSERT_EQ(finished, kStreams);
  for (int s = 0; s < kStreams; ++s) {
    ASSERT_EQ(received[s].size(), std::size_t{kPieces}) << s;
    for (int p = 0; p < kPieces; ++p) {
      EXPECT_EQ(received[s][p], "data: " + std::to_string(s) + "." + std::to_string(p) + "\n\n");
    }
  }
}

// One request at a time: the consumer finds the loop free (its I/O thread
// waiting for sockets) and writes its request itself. The I/O thread may
// still be ending the transfer before when the next one starts, so not
// every start is counted; with no start in place at all, every request
// would wake it once more. On a few busy cores the I/O thread may be off
// its core while it ends each transfer: past the first kRequests, requests
// go on, each after a short pause that lets it end the one before, until
// half of kRequests started in place (or kMostRequests went).
TEST(TransferTest, ARequestAfterAnotherStartsOnItsConsumersThread) {
  LoopbackServer server([](const RecordedRequest& req) { return Reply::sse({"data: " + req.body + "\n\n"}); });
  constexpr int kRequests = 40;
  constexpr int kMostRequests = 400;
  const std::uint64_t before = CurlLoop::commands_run_in_place();
  const auto in_place = [&] { return CurlLoop::commands_run_in_place() - before; };
  for (int i = 0; i < kRequests || (i < kMostRequests && in_place() < std::uint64_t{kRequests / 2}); ++i) {
    if (i >= kRequests) std::this_thread::sleep_for(2ms);
    PostRequest req = request_to(server.url("/one"));
    req.body = "{\"n\":" + std::to_string(i) + "}";
    auto sent = send(std::move(req));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->body, "data: {\"n\":" + std::to_string(i) + "}\n\n");
  }
  EXPECT_GE(in_place(), std::uint64_t{kRequests / 2});
}

// Runs `n` transfers to `url` at once; how many read their body to the end.
int crowd_of(int n, const std::string& url) {
  asio::io_context io;
  int finished = 0;
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        io,
        [](std::string url, int& done) -> asio::awaitable<void> {
          auto response = co_await post(request_to(url));
          if (!response) co_return;
          while (auto piece = co_await response->body.next_piece()) {
            if (!*piece) co_return;
          }
          ++done;
        }(url, finished),
        asio::detached);
  }
  io.run_for(60s);
  return finished;
}

// A server whose replies, while `crowd` is not 0, are held until that many
// requests have arrived: each transfer of such a crowd needs a connection of
// its own.
struct CrowdServer {
  std::atomic<int> crowd = 0;  // 0: replies are not held
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  int arrived = 0;  // handler only
  // Last, so that it stops before the members its handler reads go.
  LoopbackServer server{[this](const RecordedRequest&) {
    Reply r = Reply::sse({});
    const int size = crowd.load();
    r.pieces.push_back({"data: x\n\n", 0ms, size == 0 ? nullptr : gate});
    if (size != 0 && ++arrived == size) {
      arrived = 0;
      gate->open(static_cast<std::size_t>(size));
    }
    return r;
  }};
};

// A crowd held by the server until all of its requests have arrived needs
// a connection per transfer. One request at a time afterwards must not wear
// those connections down (libcurl's own rule keeps four per transfer in
// flight, so each of these requests closed one), and a later, smaller crowd
// finds them all still open.
TEST(TransferTest, ACrowdsConnectionsOutliveTheSingleRequestsAfterIt) {
  constexpr int kCrowd = 100;
  CrowdServer held;
  LoopbackServer& server = held.server;
  std::atomic<int>& crowd = held.crowd;
  const std::string url = server.url("/crowd");
  crowd = kCrowd;
  ASSERT_EQ(crowd_of(kCrowd, url), kCrowd);
  const std::size_t opened = server.connections();
  EXPECT_EQ(opened, std::size_t{kCrowd});
  crowd = 0;
  for (int i = 0; i < kCrowd; ++i) ASSERT_EQ(crowd_of(1, url), 1);
  // A fifth of the first crowd: each I/O thread kept its share of it.
  crowd = kCrowd / 5;
  ASSERT_EQ(crowd_of(kCrowd / 5, url), kCrowd / 5);
  EXPECT_EQ(server.connections(), opened);
}

// 100 pieces 100 ms apart: 10 s of stream held by the server.
Reply long_stream(const RecordedRequest&) {
  Reply r = Reply::sse({"data: first\n\n"});
  for (int i = 0; i < 100; ++i) r.pieces.push_back({"data: more\n\n", 100ms, nullptr});
  return r;
}

// The piece queue keeps the one order of arrival whether its pieces sit in
// place or, past the first few, in its list: pushes and pops interleaved
// as a consumer that falls behind and catches up makes them, against a
// plain list.
TEST(PieceQueueTest, PiecesLeaveInTheirOrderOfArrival) {
  // Each step pushes `push` pieces, then pops `pop`.
  struct Step {
    int push;
    int pop;
  };
  const std::vector<std::vector<Step>> runs = {
      {{1, 1}, {3, 3}, {4, 4}},
      {{6, 2}, {3, 5}, {2, 4}},
      {{4, 1}, {1, 0}, {2, 3}, {9, 12}},
      {{20, 3}, {1, 1}, {0, 17}, {5, 5}},
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    detail::PieceQueue queue;
    std::deque<std::string> expected;
    int next = 0;
    for (const Step& step : runs[r]) {
      for (int i = 0; i < step.push; ++i) {
        std::string piece = "piece " + std::to_string(next++);
        expected.push_back(piece);
        queue.push(std::move(piece));
      }
      for (int i = 0; i < step.pop; ++i) {
        ASSERT_FALSE(queue.empty()) << "run " << r;
        EXPECT_EQ(queue.pop(), expected.front()) << "run " << r;
        expected.pop_front();
      }
    }
    EXPECT_TRUE(queue.empty()) << "run " << r;
    EXPECT_TRUE(expected.empty()) << "run " << r;
    queue.push("after");
    queue.clear();
    EXPECT_TRUE(queue.empty()) << "run " << r;
  }
}

// A body's buffer is offered for the next text of its size
// (json/spare_text.h) once its transfer goes, not before: the server got
// every byte of it.
TEST(TransferTest, ASentBodysBufferIsKeptOnceItsTransferGoes) {
  LoopbackServer server(ok_reply);
  (void)take_spare_text();
  PostRequest req = request_to(server.url("/x"));
  req.body = '"' + std::string(kSpareTextMin, 'b') + '"';
  const std::string sent_body = req.body;
  const char* buffer = req.body.data();
  ASSERT_TRUE(send(std::move(req)));
  EXPECT_EQ(server.exchanges().at(0).request.body, sent_body);
  // The I/O thread may hold the transfer a little after its end.
  bool kept = false;
  for (int i = 0; i < 500 && !kept; ++i) {
    std::string taken = take_spare_text();
    kept = taken.data() == buffer;
    if (!kept) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(kept);
}

// A stocked handle comes back with nothing of its transfer's own options,
// and the handle itself is served again, not a new one.
TEST(TransferTest, StockedHandlesComeBackReset) {
  char marker = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_slist header{const_cast<char*>("Authorization: Bearer sk-stocked"), nullptr};
  const std::string body = R"({"secret":1})";
  detail::CurlEasy first = detail::take_easy_handle();
  ASSERT_TRUE(first);
  CURL* raw = first.get();
  ASSERT_EQ(curl_easy_setopt(raw, CURLOPT_PRIVATE, static_cast<void*>(&marker)), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(raw, CURLOPT_URL, "http://127.0.0.1:1/?key=sk-stocked"), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(raw, CURLOPT_HTTPHEADER, &header), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(raw, CURLOPT_POSTFIELDS, body.c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(raw, CURLOPT_ERRORBUFFER, error_buffer), CURLE_OK);
  const detail::EasyHandleCounts before = detail::easy_handle_counts();
  detail::stock_easy_handle(std::move(first));
  detail::CurlEasy again = detail::take_easy_handle();
  ASSERT_EQ(again.get(), raw);
  const detail::EasyHandleCounts after = detail::easy_handle_counts();
  EXPECT_EQ(after.stocked - before.stocked, 1u);
  EXPECT_EQ(after.reused - before.reused, 1u);
  EXPECT_EQ(after.made, before.made);
  char* kept = &marker;
  ASSERT_EQ(curl_easy_getinfo(again.get(), CURLINFO_PRIVATE, &kept), CURLE_OK);
  EXPECT_EQ(kept, nullptr);
  // With no URL of its own, the handle fails at once, before any connection,
  // and writes into no error buffer of the transfer before.
  EXPECT_EQ(curl_easy_perform(again.get()), CURLE_URL_MALFORMAT);
  EXPECT_EQ(error_buffer[0], '\0');
  detail::stock_easy_handle(std::move(again));
}

// Requests one after another run on one handle: the first makes it (or
// takes one a test before left), every later one takes it from the stock.
TEST(TransferTest, RequestsOneAfterAnotherShareOneHandle) {
  LoopbackServer server(ok_reply);
  constexpr int kRequests = 5;
  const detail::EasyHandleCounts before = detail::easy_handle_counts();
  for (int i = 0; i < kRequests; ++i) {
    auto sent = send(request_to(server.url("/one")));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->body, "done");
  }
  const detail::EasyHandleCounts after = detail::easy_handle_counts();
  EXPECT_LE(after.made - before.made, 1u);
  EXPECT_GE(after.reused - before.reused, std::uint64_t{kRequests - 1});
  EXPECT_EQ(after.stocked - before.stocked, std::uint64_t{kRequests});
  EXPECT_EQ(after.freed, before.freed);
}

// Waits until `count` more handles than `before` were freed; false when a
// generous bound passed first (a guard against hangs, not a timing check).
bool wait_for_freed(const detail::EasyHandleCounts& before, std::uint64_t count) {
  for (int i = 0; i < 3000; ++i) {
    if (detail::easy_handle_counts().freed - before.freed >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A handle whose transfer did not end cleanly is freed, never stocked: its
// body dropped mid-answer, its connection broken mid-body, its server not
// there. The request after it gets its answer.
TEST(TransferTest, AHandleWhoseTransferDidNotEndCleanlyIsFreed) {
  std::uint16_t closed_port = 0;
  {
    LoopbackServer gone(ok_reply);
    closed_port = gone.port();
  }
  LoopbackServer server([](const RecordedRequest& req) {
    if (req.target == "/held") return long_stream(req);
    if (req.target == "/broken") {
      Reply r = Reply::sse({"data: 1\n"});
      r.end = Reply::End::Close;
      return r;
    }
    return Reply::text(200, "done");
  });
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"dropped mid-answer", server.url("/held")},
      {"broken mid-body", server.url("/broken")},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closed_port) + "/x"},
  };
  for (const Case& c : cases) {
    const detail::EasyHandleCounts before = detail::easy_handle_counts();
    run_coroutine([](std::string url) -> asio::awaitable<void> {
      auto response = co_await post(request_to(url));
      if (response) co_await response->body.next_piece();
      // The body, its transfer unfinished or broken, is dropped here.
    }(c.url));
    ASSERT_TRUE(wait_for_freed(before, 1)) << c.name;
    EXPECT_EQ(detail::easy_handle_counts().stocked, before.stocked) << c.name;
    auto sent = send(request_to(server.url("/after")));
    ASSERT_TRUE(sent) << c.name << ": " << sent.error();
    EXPECT_EQ(sent->body, "done") << c.name;
  }
}

// Each request on a reused handle is only its own: the headers, key, body,
// method and URL credentials of the requests before it on the same handle
// (one with credentials, one turned into a GET by a 303, one with a user
// and password in its URL) never reach the next; nor do those of a request
// aborted mid-body, whose handle is not reused at all.
TEST(TransferTest, AReusedHandleSendsOnlyItsOwnRequest) {
  LoopbackServer server([](const RecordedRequest& req) {
    if (req.target == "/see-other") return Reply::redirect(303, "/landed");
    if (req.target == "/held") return long_stream(req);
    return Reply::text(200, "done");
  });
  const bool first_piece = run_coroutine([](std::string url) -> asio::awaitable<bool> {
    PostRequest held = request_to(url);
    held.extra_headers = {{"Authorization", "Bearer sk-first"}};
    auto response = co_await post(std::move(held));
    co_return response && co_await response->body.next_piece();
  }(server.url("/held")));
  ASSERT_TRUE(first_piece);
  ASSERT_TRUE(server.wait_for_disconnects(1));
  PostRequest with_key = request_to(server.url("/secret"));
  with_key.headers = Json::parse(R"({"X-Tenant":"t1"})");
  with_key.extra_headers = {{"Authorization", "Bearer sk-first"}};
  with_key.key = "sk-first";
  with_key.body = R"({"secret":"sk-first"})";
  ASSERT_TRUE(send(with_key));
  ASSERT_TRUE(send(request_to(server.url("/see-other"))));
  std::string with_user = server.url("/user");
  with_user.insert(with_user.find("//") + 2, "user:sk-first@");
  ASSERT_TRUE(send(request_to(with_user)));
  ASSERT_TRUE(server.exchanges().back().request.header("authorization"));

  const detail::EasyHandleCounts before = detail::easy_handle_counts();
  for (int i = 0; i < 3; ++i) {
    PostRequest plain = request_to(server.url("/plain"));
    plain.body = R"({"n":)" + std::to_string(i) + "}";
    auto sent = send(plain);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->body, "done");
  }
  // Every plain request ran on a handle from the stock, the first on the
  // one the requests above used.
  EXPECT_EQ(detail::easy_handle_counts().reused - before.reused, 3u);
  EXPECT_EQ(detail::easy_handle_counts().made, before.made);
  int plain_seen = 0;
  for (const Exchange& ex : server.exchanges()) {
    if (ex.request.target != "/plain") continue;
    const RecordedRequest& got = ex.request;
    EXPECT_EQ(got.request_line, "POST /plain HTTP/1.1");
    EXPECT_EQ(got.body, R"({"n":)" + std::to_string(plain_seen) + "}");
    EXPECT_EQ(got.header_count("authorization"), 0u);
    EXPECT_EQ(got.header_count("x-tenant"), 0u);
    EXPECT_EQ(got.header_count("content-type"), 1u);
    for (const std::string& line : got.raw_headers) EXPECT_EQ(line.find("sk-first"), std::string::npos) << line;
    ++plain_seen;
  }
  EXPECT_EQ(plain_seen, 3);
}

// Requests to URLs in turn, on one thread and one stocked handle: each
// reaches its own target and host and carries only its own user, never
// those of the URL before it (each URL's parsed form is kept per thread
// and handed to libcurl with the request).
TEST(TransferTest, RequestsToUrlsInTurnEachReachTheirOwnTarget) {
  LoopbackServer server(ok_reply);
  const std::string port = std::to_string(server.port());
  std::string with_user = server.url("/u?x=1");
  with_user.insert(with_user.find("//") + 2, "user:pw@");
  struct Case {
    std::string url;
    std::string target;
    std::string host;
    bool user;
  };
  const std::vector<Case> cases = {
      {server.url("/a"), "/a", "127.0.0.1", false},
      {server.url("/b?q=1"), "/b?q=1", "127.0.0.1", false},
      {with_user, "/u?x=1", "127.0.0.1", true},
      {server.url("/a"), "/a", "127.0.0.1", false},
      {server.url("/c/d?q=%20", "localhost"), "/c/d?q=%20", "localhost", false},
      {with_user, "/u?x=1", "127.0.0.1", true},
      {server.url("/b?q=1"), "/b?q=1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    auto sent = send(request_to(c.url));
    ASSERT_TRUE(sent) << c.url << ": " << sent.error();
    const RecordedRequest got = server.exchanges().back().request;
    EXPECT_EQ(got.request_line, "POST " + c.target + " HTTP/1.1") << c.url;
    EXPECT_EQ(got.header("host"), c.host + ":" + port) << c.url;
    EXPECT_EQ(got.header_count("authorization"), c.user ? 1u : 0u) << c.url;
  }
}

TEST(TransferTest, DroppingTheBodyClosesTheConnection) {
  LoopbackServer server(long_stream);
  auto first = run_coroutine([](std::string url) -> asio::awaitable<std::optional<BodyPiece>> {
    auto response = co_await post(request_to(url));
    if (!response) co_return std::nullopt;
    co_return co_await response->body.next_piece();
    // The body is dropped here.
  }(server.url("/x")));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: first\n\n");
  ASSERT_TRUE(server.wait_for_disconnects(1));
  const Exchange ex = server.exchanges().at(0);
  EXPECT_TRUE(ex.client_disconnected);
  EXPECT_LT(ex.pieces_sent, 50u);
}

TEST(TransferTest, CancellingWhileAwaitingTheHeadAborts) {
  LoopbackServer server([](const RecordedRequest& req) {
    Reply r = long_stream(req);
    r.head_delay = 10s;
    return r;
  });
  asio::io_context io;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool got_value = false;
  bool done = false;
  asio::co_spawn(io, post(request_to(server.url("/x"))),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) {
                   error = e;
                   got_value = !e;
                   done = true;
                 }));
  // Cancels once the server holds the request.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 6000 && server.request_count() == 0; ++i) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        signal.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(done);
  EXPECT_FALSE(got_value);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  ASSERT_TRUE(server.wait_for_disconnects(1));
  EXPECT_EQ(server.exchanges().at(0).pieces_sent, 0u);
}

TEST(TransferTest, CancellingWhileAwaitingAPieceAborts) {
  LoopbackServer server(long_stream);
  asio::io_context io;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  bool first_piece = false;
  asio::co_spawn(
      io,
      [](std::string url, bool& first_piece) -> asio::awaitable<void> {
        auto response = co_await post(request_to(url));
        if (!response) co_return;
        auto piece = co_await response->body.next_piece();
        first_piece = piece && *piece;
        co_await response->body.next_piece();  // cancelled while it waits
      }(server.url("/x"), first_piece),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        error = e;
        done = true;
      }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 6000 && !first_piece; ++i) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        signal.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io.run_for(60s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(first_piece);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  ASSERT_TRUE(server.wait_for_disconnects(1));
  EXPECT_LT(server.exchanges().at(0).pieces_sent, 50u);
}

// Sets the idle time of connections for one test and puts the usual one
// back after it.
class IdleTimeForTest {
 public:
  explicit IdleTimeForTest(std::chrono::seconds idle) { CurlLoop::set_idle_time_for_tests(idle); }
  ~IdleTimeForTest() { CurlLoop::set_idle_time_for_tests(kIdleConnectionTime); }
  IdleTimeForTest(const IdleTimeForTest&) = delete;
  IdleTimeForTest& operator=(const IdleTimeForTest&) = delete;
};

// The descriptors this process holds open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A crowd of a hundred runs ended and nothing else talks to the server:
// every one of its connections, and their descriptors, closes once idle for
// the idle time, with no later transfer to set it off.
TEST(IdleConnectionsTest, ACrowdsConnectionsCloseOnceIdleWithNothingElseRunning) {
  IdleTimeForTest idle(1s);
  constexpr int kCrowd = 100;
  CrowdServer held;
  LoopbackServer& server = held.server;
  std::atomic<int>& crowd = held.crowd;
  const std::string url = server.url("/crowd");
  // The I/O threads run and the first connection has come and gone.
  ASSERT_EQ(crowd_of(1, url), 1);
  ASSERT_TRUE(server.wait_for_open_connections(0));
  const std::size_t descriptors_at_rest = open_descriptors();

  crowd = kCrowd;
  ASSERT_EQ(crowd_of(kCrowd, url), kCrowd);
  EXPECT_EQ(server.connections(), std::size_t{kCrowd + 1});
  EXPECT_GE(open_descriptors(), descriptors_at_rest + kCrowd);
  EXPECT_TRUE(server.wait_for_open_connections(0)) << server.open_connections() << " still open";
  EXPECT_EQ(open_descriptors(), descriptors_at_rest);
}

// A stream that waits for its next bytes much longer than the idle time
// keeps its connection while idle connections around it are closed: the
// stream goes on to its end on the connection it started on.
TEST(IdleConnectionsTest, AConnectionInUseIsNeverClosed) {
  IdleTimeForTest idle(1s);
  auto gate = std::make_shared<Gate>();
  LoopbackServer server([&](const RecordedRequest& req) {
    if (req.target != "/held") return Reply::text(200, "done");
    Reply r = Reply::sse({"data: first\n\n"});
    r.pieces.push_back({"data: second\n\n", 0ms, gate});
    r.pieces.push_back({"data: last\n\n", 0ms, nullptr});
    return r;
  });

  asio::io_context io;
  std::vector<std::string> received;
  std::optional<std::string> failure;
  asio::co_spawn(
      io,
      [](std::string url, std::vector<std::string>& out, std::optional<std::string>& failure) -> asio::awaitable<void> {
        auto response = co_await post(request_to(url));
        if (!response) {
          failure = response.error();
          co_return;
        }
        while (auto piece = co_await response->body.next_piece()) {
          if (!*piece) {
            failure = piece->error();
            co_return;
          }
          out.push_back(**piece);
        }
      }(server.url("/held"), received, failure),
      asio::detached);
  std::thread reader([&] { io.run_for(60s); });
  ASSERT_TRUE(server.wait_for_requests(1));

  // Twice: a request beside the stream gets a connection of its own, which
  // closes once idle, while the stream waits.
  for (std::size_t round = 1; round <= 2; ++round) {
    auto sent = send(request_to(server.url("/quick")));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(server.connections(), round + 1);
    EXPECT_TRUE(server.wait_for_open_connections(1)) << server.open_connections() << " still open";
  }
  gate->open();
  reader.join();
  EXPECT_FALSE(failure) << *failure;
  EXPECT_EQ(received, (std::vector<std::string>{"data: first\n\n", "data: second\n\n", "data: last\n\n"}));
  // The server marks the reply complete just after its last write, which
  // the client may have read before that: wait for the mark (bounded).
  Exchange held = server.exchanges().at(0);
  for (int i = 0; i < 30000 && !held.completed && !held.client_disconnected; ++i) {
    std::this_thread::sleep_for(1ms);
    held = server.exchanges().at(0);
  }
  EXPECT_TRUE(held.completed);
  EXPECT_FALSE(held.client_disconnected);
  EXPECT_EQ(server.connections(), 3u);
  // Idle at last, it goes too.
  EXPECT_TRUE(server.wait_for_open_connections(0));
}

asio::awaitable<std::string> read_body(std::string url) {
  auto response = co_await post(request_to(std::move(url)));
  if (!response) co_return "failed: " + response.error();
  auto text = co_await response->body.read_text();
  co_return text ? *text : "failed: " + text.error();
}

// Where a consumer resumed once its response was in.
struct Resumed {
  bool task_thread = false;
  bool pool_worker = false;
};

asio::awaitable<Resumed> post_and_see_where(std::string url) {
  auto response = co_await post(request_to(std::move(url)));
  co_return Resumed{on_task_thread(), task_pool().get_executor().running_in_this_thread()};
}

// One request at a time from tasks of the pool: the I/O thread that reads
// the response of the only transfer its loop holds runs the consumer itself
// (a task thread then, where host code is never called) rather than wake a
// worker for it. Not every response is caught so (one may come in while
// its consumer still starts the transfer), but some are.
TEST(TransferTest, ALoneTransfersConsumerResumesOnTheThreadThatReadItsResponse) {
  LoopbackServer server(ok_reply);
  int off_pool = 0;
  for (int i = 0; i < 20; ++i) {
    Resumed where = orvalin::testing::await_task(post_and_see_where(server.url("/lone")));
    EXPECT_TRUE(where.task_thread);
    if (!where.pool_worker) ++off_pool;
  }
  EXPECT_GE(off_pool, 1);
}

// Posts to `url`; once its response is in, starts a request to `other_url`
// in another task and blocks the thread it resumed on (as a long stretch of
// engine code would) until that one is read or 30 s pass. Gives whether it
// resumed off the pool.
asio::awaitable<bool> stall_until_another_is_read(std::string url, std::string other_url,
                                                  std::shared_ptr<std::string> other_body) {
  auto response = co_await post(request_to(std::move(url)));
  const bool off_pool = !task_pool().get_executor().running_in_this_thread();
  auto read = std::make_shared<std::promise<std::string>>();
  std::future<std::string> other = read->get_future();
  start_task(read_body(std::move(other_url)), [read](std::exception_ptr e, std::string body) {
    read->set_value(e ? std::string("failed") : std::move(body));
  });
  if (other.wait_for(30s) == std::future_status::ready) *other_body = other.get();
  co_return off_pool;
}

// A consumer that the I/O thread runs and that stalls there holds up no
// other transfer: a request made meanwhile from another task is still read
// (by the loop's other thread, which takes over), again and again as the
// two threads trade places.
TEST(TransferTest, AConsumerStalledOnTheIoThreadHoldsUpNoOtherTransfer) {
  LoopbackServer server(ok_reply);
  int stalled_off_pool = 0;
  for (int round = 0; round < 20; ++round) {
    auto other_body = std::make_shared<std::string>();
    const bool off_pool =
        orvalin::testing::await_task(stall_until_another_is_read(server.url("/first"), server.url("/other"), other_body));
    ASSERT_EQ(*other_body, "done") << round;
    if (off_pool) ++stalled_off_pool;
  }
  EXPECT_GE(stalled_off_pool, 2);
}

// Host calls made by a lone transfer's consumer. A suite of its own, which
// runs after the idle connection tests: the connections these leave open
// would change the descriptor counts those compare.

// What a host call made after a response did (`host_call_after_response`).
struct HostCallRound {
  bool on_reader = false;  // it ran on the thread that resumed the consumer
  bool on_io_thread = false;  // CurlLoop::on_io_thread() in the call
  bool rescued = false;    // its own request needed another thread's
  std::vector<std::string> order;
  std::string own_body, other_body;
};

// Posts to `url`; once its response is in, queues a job on a blocking lane
// of its own without waiting for it (as a partial is delivered), then calls
// into the lane and waits (as a tool is called). The call, like a host tool
// that waits for other work, first reads a response of `other_url` on its
// own thread (`block_on_private`: its request is started there), then
// starts one from another task and waits for it, within 30 s. A watch
// thread makes a request of its own after 30 s when the first read is not
// done by then, which gets a stalled loop going again: `rescued` says so.
asio::awaitable<HostCallRound> host_call_after_response(std::string url, std::string other_url) {
  // Read to its end, as an answer is before its tool is called.
  auto response = co_await post(request_to(std::move(url)));
  if (response) (void)co_await response->body.read_text();
  const std::thread::id reader = std::this_thread::get_id();
  auto lane = BlockingLane::make();
  // Touched by the lane's jobs only, one after another, and read once the
  // call is done.
  auto order = std::make_shared<std::vector<std::string>>();
  lane->post([order] { order->push_back("before the call"); });
  auto call = [reader, order, other_url] {
    HostCallRound round;
    order->push_back("call");
    round.on_reader = std::this_thread::get_id() == reader;
    round.on_io_thread = CurlLoop::on_io_thread();
    std::promise<void> read_here;
    std::thread watch([&round, other_url, done = read_here.get_future()] {
      if (done.wait_for(30s) == std::future_status::ready) return;
      round.rescued = true;
      (void)block_on_private(read_body(other_url));
    });
    round.own_body = block_on_private(read_body(other_url));
    read_here.set_value();
    watch.join();
    auto read = std::make_shared<std::promise<std::string>>();
    std::future<std::string> other = read->get_future();
    start_task(read_body(other_url), [read](std::exception_ptr e, std::string body) {
      read->set_value(e ? std::string("failed") : std::move(body));
    });
    if (other.wait_for(30s) == std::future_status::ready) round.other_body = other.get();
    return round;
  };
  HostCallRound round = co_await run_blocking_on(lane, std::move(call));
  round.order = *order;
  co_return round;
}

// A host call that a lone transfer's consumer makes once its response is in
// runs on the I/O thread that read it, after that consumer's work (the
// lane's seat, blocking_lane.h), rather than on a woken thread of the
// blocking pool; not every round is caught so (a response may come in
// while its consumer still starts the transfer), but some are. Wherever it
// runs, the lane's jobs keep their order, and while it waits the loop's
// other thread drives: a request started from another task, and one that
// the host call starts on its own thread, are both read.
TEST(HostCallsOnIoThreadsTest, AHostCallAfterALoneResponseRunsOnItsReaderAndHoldsUpNoTransfer) {
  LoopbackServer server(ok_reply);
  int on_reader = 0;
  for (int round = 0; round < 20; ++round) {
    HostCallRound r = orvalin::testing::await_task(host_call_after_response(server.url("/first"), server.url("/other")));
    EXPECT_EQ(r.order, (std::vector<std::string>{"before the call", "call"})) << round;
    ASSERT_EQ(r.own_body, "done") << round;
    ASSERT_FALSE(r.rescued) << round;
    ASSERT_EQ(r.other_body, "done") << round;
    if (r.on_reader) ++on_reader;
  }
  EXPECT_GE(on_reader, 2);
}

// The host calls that a loop's thread runs away from its loop know that
// they run on an I/O thread (which never ends: the binding keeps a Python
// thread state there); calls on the blocking pool, on the task pool and on
// the test's own thread do not.
TEST(HostCallsOnIoThreadsTest, OnlyTheLoopsThreadsCountAsIoThreads) {
  LoopbackServer server(ok_reply);
  EXPECT_FALSE(CurlLoop::on_io_thread());
  int on_reader = 0;
  for (int round = 0; round < 20; ++round) {
    HostCallRound r = orvalin::testing::await_task(host_call_after_response(server.url("/first"), server.url("/other")));
    EXPECT_EQ(r.on_io_thread, r.on_reader) << round;
    if (r.on_reader) ++on_reader;
  }
  EXPECT_GE(on_reader, 2);
  auto on_task_pool = []() -> asio::awaitable<bool> { co_return CurlLoop::on_io_thread(); };
  EXPECT_FALSE(orvalin::testing::await_task(on_task_pool()));
}

// Two host calls of two runs that block at once: each waits until the
// other one runs too (bounded), so two calls kept on one thread, one after
// the other, would fail; then each reads one more response from its own
// thread. Again and again, as the loop's threads trade places.
TEST(HostCallsOnIoThreadsTest, TwoHostCallsBlockingAtOnceBothRunAndTransfersGoOn) {
  LoopbackServer server(ok_reply);
  struct Meeting {
    std::mutex mutex;
    std::condition_variable all_here;
    int here = 0;
  };
  auto run = [&](std::shared_ptr<Meeting> meeting) -> asio::awaitable<std::string> {
    auto response = co_await post(request_to(server.url("/first")));
    if (response) (void)co_await response->body.read_text();
    auto lane = BlockingLane::make();
    std::string other_url = server.url("/other");
    auto call = [meeting, other_url] {
      {
        std::unique_lock lock(meeting->mutex);
        ++meeting->here;
        meeting->all_here.notify_all();
        if (!meeting->all_here.wait_for(lock, 30s, [&] { return meeting->here == 2; })) return std::string("alone");
      }
      return block_on_private(read_body(other_url));
    };
    co_return co_await run_blocking_on(lane, std::move(call));
  };
  for (int round = 0; round < 10; ++round) {
    auto meeting = std::make_shared<Meeting>();
    std::vector<std::future<std::string>> bodies;
    for (int i = 0; i < 2; ++i) {
      auto promise = std::make_shared<std::promise<std::string>>();
      bodies.push_back(promise->get_future());
      start_task(run(meeting), [promise](std::exception_ptr e, std::string body) {
        promise->set_value(e ? std::string("failed") : std::move(body));
      });
    }
    for (auto& body : bodies) {
      ASSERT_EQ(body.wait_for(60s), std::future_status::ready) << round;
      EXPECT_EQ(body.get(), "done") << round;
    }
  }
}

// Batches: streams read by tasks and paced alike, so that one turn of an
// I/O thread rings many of their consumers, whom one worker then resumes
// from one batch (task_runtime.h). A suite of their own, which runs after
// the idle connection tests: the connections these leave open would
// change the descriptor counts those compare.

constexpr int kPacedPieces = 12;
constexpr int kBurstPiece = kPacedPieces / 2;

// The piece `p` of the stream at `target`, which names both.
std::string paced_piece(const std::string& target, int p) {
  return "data: " + target + "." + std::to_string(p) + "\n\n";
}

// `kPacedPieces` pieces 5 ms apart; with a `burst` gate, the piece
// `kBurstPiece` waits for it.
std::function<Reply(const RecordedRequest&)> paced_streams(std::shared_ptr<Gate> burst = nullptr) {
  return [burst](const RecordedRequest& req) {
    Reply r;
    r.headers.push_back({"content-type", "text/event-stream"});
    for (int p = 0; p < kPacedPieces; ++p) {
      r.pieces.push_back({paced_piece(req.target, p), 5ms, p == kBurstPiece ? burst : nullptr});
    }
    return r;
  };
}

// The bound of the batch tests' waits (a broken hand-off fails, never hangs).
constexpr auto kBound = 30s;

// Reads every piece of `url`; after each, `on_piece` runs with the count
// received so far (on the thread the consumer resumed on), when given.
asio::awaitable<std::vector<std::string>> read_pieces(std::string url,
                                                      std::function<void(std::size_t)> on_piece = nullptr) {
  std::vector<std::string> out;
  auto response = co_await post(request_to(std::move(url)));
  if (!response) co_return out;
  while (auto piece = co_await response->body.next_piece()) {
    if (!*piece) break;
    out.push_back(**piece);
    if (on_piece) on_piece(out.size());
  }
  co_return out;
}

using Read = std::shared_future<std::vector<std::string>>;

// Starts a task that reads `url`; its pieces arrive in the future.
Read start_reading(std::string url, std::function<void(std::size_t)> on_piece = nullptr) {
  auto read = std::make_shared<std::promise<std::vector<std::string>>>();
  Read out = read->get_future().share();
  start_task(read_pieces(std::move(url), std::move(on_piece)),
             [read](std::exception_ptr, std::vector<std::string> pieces) { read->set_value(std::move(pieces)); });
  return out;
}

// Many streams whose consumers are resumed in batches each get every piece
// of their own, in order.
TEST(BatchedStreamsTest, StreamsResumedInBatchesGetEachPieceInOrder) {
  constexpr int kStreams = 64;
  LoopbackServer server(paced_streams());
  const std::uint64_t before = work_run_in_batches();
  std::vector<Read> reads;
  for (int s = 0; s < kStreams; ++s) reads.push_back(start_reading(server.url("/b/" + std::to_string(s))));
  for (int s = 0; s < kStreams; ++s) {
    const Read& read = reads[static_cast<std::size_t>(s)];
    ASSERT_EQ(read.wait_for(kBound), std::future_status::ready) << s;
    const std::vector<std::string>& got = read.get();
    ASSERT_EQ(got.size(), std::size_t{kPacedPieces}) << s;
    for (int p = 0; p < kPacedPieces; ++p) {
      EXPECT_EQ(got[static_cast<std::size_t>(p)], paced_piece("/b/" + std::to_string(s), p)) << s;
    }
  }
  EXPECT_GT(work_run_in_batches(), before);
}

// A consumer that blocks (giving back the rest of its batch first, as one
// that waits for the interpreter lock does) holds up no other stream: once
// it resumes in a batch that holds other consumers after it, it waits,
// bounded, for all the other streams to be read to their end, which they
// are. Kept behind it, those consumers would wait as long as it does. Each
// stream's middle piece is sent at once, so that the I/O threads ring many
// consumers in one turn; rounds go on until three were such a batch.
TEST(BatchedStreamsTest, AConsumerThatBlocksHoldsUpNoOtherStreamOfItsBatch) {
  constexpr int kStreams = 32;
  int blocked_in_batch = 0;
  for (int round = 0; round < 40 && blocked_in_batch < 3; ++round) {
    auto burst = std::make_shared<Gate>();
    LoopbackServer server(paced_streams(burst));
    auto before_burst = std::make_shared<std::atomic<int>>(0);
    auto others = std::make_shared<std::vector<Read>>();
    // Whether the blocker blocked, and then whether every other stream
    // was read meanwhile.
    auto outcome = std::make_shared<std::pair<bool, bool>>(false, false);
    auto listed = std::make_shared<std::promise<void>>();
    std::shared_future<void> others_listed = listed->get_future().share();
    auto count = [before_burst](std::size_t received) {
      if (received == std::size_t{kBurstPiece}) before_burst->fetch_add(1);
    };
    Read blocker = start_reading(server.url("/blocker"), [count, others, outcome, others_listed](std::size_t received) {
      count(received);
      if (outcome->first || received <= std::size_t{kBurstPiece} || caught_work_waiting() == 0) return;
      outcome->first = true;
      hand_back_caught_work();
      bool all = others_listed.wait_for(kBound) == std::future_status::ready;
      for (const Read& o : *others) all = all && o.wait_for(kBound) == std::future_status::ready;
      outcome->second = all;
    });
    for (int s = 0; s < kStreams; ++s) others->push_back(start_reading(server.url("/o/" + std::to_string(s)), count));
    listed->set_value();
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (before_burst->load() != kStreams + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(before_burst->load(), kStreams + 1) << round;
    burst->open(kStreams + 1);
    ASSERT_EQ(blocker.wait_for(2 * kBound), std::future_status::ready) << round;
    EXPECT_EQ(blocker.get().size(), std::size_t{kPacedPieces}) << round;
    for (const Read& o : *others) {
      ASSERT_EQ(o.wait_for(kBound), std::future_status::ready) << round;
      EXPECT_EQ(o.get().size(), std::size_t{kPacedPieces}) << round;
    }
    if (!outcome->first) continue;
    ++blocked_in_batch;
    EXPECT_TRUE(outcome->second) << round;
  }
  std::printf("a blocking consumer shared its batch in %d rounds\n", blocked_in_batch);
}

}  // namespace
}  // namespace orvalin::http
