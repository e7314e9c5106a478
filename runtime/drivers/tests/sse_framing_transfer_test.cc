// The line framing fed by a real transfer: the loopback server releases each
// piece only after the client has handled the one before, so the pieces the
// framing sees are exactly the server's.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "drivers/sse_framing.h"
#include "http/transfer.h"
#include "support/loopback_server.h"

namespace orvalin {
namespace sse_framing_transfer_test {

using testing::Gate;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;
using Items = std::vector<ModelStreamItem>;

// Never fails, so any error item in this file comes from the framing itself.
std::expected<void, std::string> text_handler(const Json& doc, std::vector<ModelEvent>& out) {
  if (auto t = doc.find("t"); doc.is_object() && t != doc.end() && t->is_string()) {
    out.push_back(ModelEvent::TextDelta{t->get<std::string>()});
  }
  return {};
}

// Expected-item builder for a single text delta.
ModelStreamItem text(std::string t) { return ModelEvent{ModelEvent::TextDelta{std::move(t)}}; }

// What each body piece yielded, one entry per piece.
std::vector<Items> stream_through_framing(const std::vector<std::string>& pieces) {
  // The gate is shared: the server waits on it before each later piece, and the client opens it
  // after handling a piece.
  auto gate = std::make_shared<Gate>();
  LoopbackServer server([&](const RecordedRequest&) {
    Reply r;
    r.headers.push_back({"content-type", "text/event-stream"});
    // The first piece goes out at once; each later one is held on the gate.
    for (std::size_t i = 0; i < pieces.size(); ++i) r.pieces.push_back({pieces[i], {}, i == 0 ? nullptr : gate});
    return r;
  });
  asio::io_context io;
  auto done = asio::co_spawn(
      io,
      [](std::string url, std::shared_ptr<Gate> gate) -> asio::awaitable<std::vector<Items>> {
        std::vector<Items> out;
        http::PostRequest req;
        req.url = url;
        req.body = "{}";
        auto response = co_await http::post(std::move(req));
        // A failed post yields no entries, so the comparison fails instead of waiting.
        if (!response) co_return out;
        SseFraming framing;
        while (auto piece = co_await response->body.next_piece()) {
          // An error reading the body stops the loop.
          if (!*piece) break;
          out.push_back(framing.feed(**piece, text_handler));
          // Only now may the server send the next piece, so no two pieces arrive together.
          gate->open();
        }
        co_return out;
      }(server.url("/stream"), gate),
      asio::use_future);
  // Runs the client for at most 60 seconds; if the future is still not ready, the test aborts
  // instead of blocking in get().
  io.run_for(std::chrono::seconds(60));
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "stream did not end";
    std::abort();
  }
  return done.get();
}

TEST(TransferFramingTest, PiecesOfARealBody) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Items> expected;
  };
  const Case cases[] = {
      {"line_split_over_two_pieces", {"data: {\"t\":\"a", "b\"}\n\n"}, {{}, {text("ab")}}},
      {"character_split_over_two_pieces", {"data: {\"t\":\"\xE2\x82", "\xAC\"}\n"}, {{}, {text("\xE2\x82\xAC")}}},
      {"blanks_and_crlf", {"  data: {\"t\":\"a\"}\r\n"}, {{text("a")}}},
      {"no_blank_after_colon", {"data:{\"t\":\"a\"}\n"}, {{}}},
      {"last_line_without_line_feed", {"data: {\"t\":\"a\"}\n", "data: {\"t\":\"b\"}"}, {{text("a")}, {}}},
      {"invalid_line_drops_the_piece",
       {"data: {\"t\":\"a\"}\ndata: \xFF\n", "data: {\"t\":\"b\"}\n"},
       {{std::unexpected(std::string("invalid utf-8 sequence of 1 bytes from index 6"))}, {text("b")}}},
  };
  // Each case starts its own server and connection.
  for (const auto& c : cases) EXPECT_EQ(stream_through_framing(c.pieces), c.expected) << c.name;
}

}  // namespace sse_framing_transfer_test
}  // namespace orvalin
