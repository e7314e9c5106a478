// A scripted HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: every
// driver, engine and end-to-end test talks to a provider through it, never to
// a real one.
//
// The server listens on an ephemeral port from construction until
// destruction, on threads of its own: one accepts, one serves (or several,
// for benchmarks that keep a thousand connections busy; each connection
// still runs on one at a time).
// For each request it records the request line, the header lines raw and in
// order, and the body (read by its "content-length"; chunked request bodies
// are not supported); then it asks the test's handler (called on a server
// thread, one request at a time) for a `Reply` and plays it:
//
//   - the status line and the reply's headers in order, after `head_delay`;
//   - the pieces, each `delay` after the previous one was due (the server
//     keeps that pace even when the machine slows it down) and, when it has a
//     gate, after one opening of that gate (which restarts the pace); each
//     piece is one chunk of a chunked body (or raw bytes under
//     `Framing::ContentLength`) written and flushed on its own, so the client
//     sees it before the next piece is even due;
//   - then, by `end`: the last chunk (`Complete`), nothing at all while the
//     connection stays open (`HoldOpen`), or closing the connection without
//     the last chunk (`Close`: the client sees a broken body).
//
// Connections are kept alive between requests. While a reply plays, the
// server watches its connection: when the client closes it (seen by the
// watch or by a write that fails), the exchange is marked
// `client_disconnected`, the rest of the reply is dropped, and
// `disconnects()` counts it.
//
// Worked example (a server-sent-event stream released one piece at a time):
//
//   #include "support/loopback_server.h"
//   using namespace orvalin::testing;
//   auto gate = std::make_shared<Gate>();
//   LoopbackServer server([&](const RecordedRequest& req) {
//     Reply r = Reply::sse({"data: {\"a\":1}\n\n"});
//     r.pieces.push_back({"data: {\"a\":2}\n\n", std::chrono::milliseconds(0), gate});
//     return r;
//   });
//   ... post to server.url("/v1/chat/completions"), read the first piece ...
//   gate->open();                              // releases the second piece
//   ASSERT_TRUE(server.wait_for_requests(1));
//   auto ex = server.exchanges()[0];
//   EXPECT_EQ(ex.request.request_line, "POST /v1/chat/completions HTTP/1.1");
//   EXPECT_EQ(ex.request.header("content-type"), "application/json");
//
// Redirects: `Reply::redirect(307, other.url("/next"))`. An error answer:
// `Reply::text(429, "slow down")`. A stream that never ends:
// `r.end = Reply::End::HoldOpen`, then `server.wait_for_disconnects(1)` to see
// the client give up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvalin::testing {

struct RecordedRequest {
  std::string request_line;  // "POST /v1/x HTTP/1.1", without the line end
  std::string method;
  std::string target;
  // Every header line as received, without its line end, in order.
  std::vector<std::string> raw_headers;
  // The same lines split: the name as sent, the value without blanks around.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header `name` (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Every header named `name` (any case).
  std::size_t header_count(std::string_view name) const;
};

// Released by the test, awaited by the server before a piece: `open(n)` lets
// n more pieces through (from any thread, also before the server waits).
class Gate {
 public:
  void open(std::size_t n = 1);

  // Server side: takes one opening if there is one; otherwise registers
  // `wake`, called (from the opening thread) once an opening arrives.
  bool take_or_wait(std::uint64_t waiter, std::function<void()> wake);
  void forget(std::uint64_t waiter);

 private:
  std::mutex mutex_;
  std::size_t openings_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;
};

struct Piece {
  std::string bytes;  // an empty piece sends nothing (only its waits)
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;
};

struct Reply {
  enum class Framing { Chunked, ContentLength };
  enum class End { Complete, HoldOpen, Close };

  int status = 200;
  std::string reason;  // empty: a standard phrase for common codes
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> pieces;
  Framing framing = Framing::Chunked;
  End end = End::Complete;
  std::chrono::milliseconds head_delay{0};

  // `status` with "content-type" and the whole body as one piece.
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  // 200, "content-type: text/event-stream", one piece per entry.
  static Reply sse(std::vector<std::string> pieces);
  // `status` with "location" and an empty body.
  static Reply redirect(int status, std::string location);
};

struct Exchange {
  RecordedRequest request;
  std::size_t pieces_sent = 0;       // pieces written before the end or a disconnect
  bool client_disconnected = false;  // the client closed before the reply ended
  bool completed = false;            // the whole reply was written
};

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit LoopbackServer(Handler handler, unsigned threads = 1);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`; `host` replaces 127.0.0.1
  // (e.g. "localhost" for a second origin on the same machine).
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  // Exchanges in the order their requests arrived.
  std::vector<Exchange> exchanges() const;
  std::size_t request_count() const;
  std::size_t disconnects() const;
  // Connections accepted so far, and those of them still open (the server
  // closes its end once the client has closed or the reply ended it).
  std::size_t connections() const;
  std::size_t open_connections() const;

  // Wait until at least `n` requests arrived / `n` clients disconnected
  // mid-reply; false when `bound` passed first (a guard against hangs, not a
  // timing check).
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  bool wait_for_disconnects(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;
  // Wait until at most `at_most` connections are open; false when `bound`
  // passed first.
  bool wait_for_open_connections(std::size_t at_most, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace orvalin::testing
