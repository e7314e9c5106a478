// One 64 MB server-sent-event stream in 16 KB chunks from the loopback
// server, read three ways in the same run: through the transport alone
// (CurlLoop, one piece per network read), through the transport and the line
// framing (every line checked and its JSON parsed), and by a plain Asio socket
// client that only reads the bytes; and, for the breakdown, the framing alone
// over the same bytes in memory. Two streams: long documents and short ones.
// Prints the best of 5 runs of each and the ratios to the plain client.
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "best_time.h"
#include "drivers/sse_framing.h"
#include "http/transfer.h"
#include "support/loopback_server.h"

namespace {

using orvalin::Json;
using orvalin::ModelEvent;
using namespace orvalin::testing;

constexpr std::size_t kTotal = std::size_t{64} << 20;
constexpr std::size_t kChunk = 16 << 10;

// "data: " lines, each one JSON document whose text member holds `text_bytes`
// bytes.
std::string stream_text(std::size_t text_bytes) {
  std::string filler;
  while (filler.size() < text_bytes) filler += "the quick brown fox jumps over the lazy dog ";
  filler.resize(text_bytes);
  std::string text;
  text.reserve(kTotal + text_bytes + 256);
  for (std::size_t i = 0; text.size() < kTotal; ++i) {
    text += "data: {\"choices\":[{\"delta\":{\"content\":\"";
    text += filler;
    text += "\"}}],\"n\":";
    text += std::to_string(i);
    text += "}\n\n";
  }
  return text;
}

std::expected<void, std::string> count_text(const Json& doc, std::vector<ModelEvent>& out) {
  if (doc.is_object() && doc.contains("n")) out.push_back(ModelEvent::TextDelta{""});
  return {};
}

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return done.get();
}

// Bytes received (and events framed when `frame`) through the transport.
std::pair<std::size_t, std::size_t> through_transport(std::string url, bool frame) {
  return run([](std::string url, bool frame) -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    orvalin::http::PostRequest req;
    req.url = url;
    req.body = "{}";
    auto response = co_await orvalin::http::post(std::move(req));
    if (!response) {
      std::fprintf(stderr, "%s\n", response.error().c_str());
      std::exit(1);
    }
    orvalin::SseFraming framing;
    const orvalin::SseDocumentHandler handler = count_text;
    std::size_t bytes = 0, events = 0;
    while (auto piece = co_await response->body.next_piece()) {
      if (!*piece) break;
      bytes += (*piece)->size();
      if (frame) events += framing.feed(**piece, handler).size();
    }
    co_return std::pair{bytes, events};
  }(std::move(url), frame));
}

// Bytes received (chunk framing included) by a plain socket client, which
// stops at the last chunk.
std::size_t through_socket(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request =
      "POST /stream HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";
  asio::write(socket, asio::buffer(request));
  std::vector<char> buf(64 << 10);
  std::string tail;
  std::size_t bytes = 0;
  while (true) {
    asio::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;
    bytes += n;
    tail.append(buf.data(), n);
    if (tail.size() > 5) tail.erase(0, tail.size() - 5);
    if (tail == "0\r\n\r\n") break;
  }
  return bytes;
}

// The framing alone over the same bytes in the same chunks, without network.
std::size_t framing_only(const std::string& text) {
  orvalin::SseFraming framing;
  const orvalin::SseDocumentHandler handler = count_text;
  std::size_t events = 0;
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    events += framing.feed(std::string_view(text).substr(at, kChunk), handler).size();
  }
  return events;
}

bool measure(const char* kind, std::size_t text_bytes) {
  const std::string text = stream_text(text_bytes);
  LoopbackServer server([&](const RecordedRequest&) {
    Reply r;
    r.headers.push_back({"content-type", "text/event-stream"});
    for (std::size_t at = 0; at < text.size(); at += kChunk) r.pieces.push_back({text.substr(at, kChunk), {}, nullptr});
    return r;
  });
  const std::string url = server.url("/stream");

  std::pair<std::size_t, std::size_t> transport, framed;
  std::size_t socket_bytes = 0, events = 0;
  const double socket_ms = bench::best_ms(5, [&] { socket_bytes = through_socket(server.port()); });
  const double transport_ms = bench::best_ms(5, [&] { transport = through_transport(url, false); });
  const double framed_ms = bench::best_ms(5, [&] { framed = through_transport(url, true); });
  const double framing_ms = bench::best_ms(5, [&] { events = framing_only(text); });

  std::printf("%s: %zu bytes in %zu-byte chunks, %zu events\n", kind, text.size(), kChunk, events);
  std::printf("  plain Asio socket client:       %8.1f ms  (%zu bytes with chunk framing)\n", socket_ms, socket_bytes);
  std::printf("  CurlLoop transport:             %8.1f ms\n", transport_ms);
  std::printf("  CurlLoop transport + framing:   %8.1f ms\n", framed_ms);
  std::printf("  framing alone, no network:      %8.1f ms\n", framing_ms);
  std::printf("  ratio transport/socket:           %.2f\n", transport_ms / socket_ms);
  std::printf("  ratio transport+framing/socket:   %.2f\n", framed_ms / socket_ms);
  return transport.first == text.size() && framed.first == text.size() && framed.second == events;
}

}  // namespace

int main() {
  // Long documents: the framing's per-byte work (line search, UTF-8 check,
  // JSON string scan) against the network read.
  const bool large = measure("16 KB documents", 16 << 10);
  // Short documents as chat streams send them: the JSON reader's per-document
  // cost (one value tree each) dominates the framing.
  const bool small = measure("80-byte documents", 80);
  return large && small ? 0 : 1;
}
