// One 64 MB server-sent-event stream in 16 KB chunks from the loopback
// server, read three ways in the same run: through the transport alone
// (CurlLoop, one piece per network read), through the transport and the line
// framing (every line checked and its JSON parsed), and by a plain Asio socket
// client that only reads the bytes; and, for the breakdown, the framing alone
// over the same bytes in memory. Two streams: long documents and short ones.
// Prints the best of 5 runs of each and the ratios to the plain client.
//
// Then short requests, as an agent's turns make them: a chat-sized body with
// an authorization header and a caller's header, answered by a stream of six
// small pieces, one request after another on a kept-alive connection,
// through the transport and by the plain client writing the same request.
// Prints the time and the client's CPU (every thread of the process but the
// server's, which the kernel counts apart) per request, best of 5 rounds,
// their ratios to the plain client, and the transport's heap allocations per
// request on the client's side: by operator new, and by libcurl itself
// (counted through `curl_global_init_mem`).
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#include <string>

#include <curl/curl.h>

#include "best_time.h"
#include "counting_new.h"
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

// ---- short requests ----

constexpr int kShortRequests = 2000;
constexpr int kShortRounds = 5;
constexpr int kShortWarmups = 50;
constexpr const char* kKey = "sk-bench-0123456789abcdefghijklmnopqrstuvwxyz0123456789";

// libcurl's own allocations on counted threads (its malloc, calloc, realloc
// and strdup; frees are not counted).
std::atomic<std::uint64_t> g_curl_allocations{0};

void count_curl() {
  if (bench::counting_this_thread()) g_curl_allocations.fetch_add(1, std::memory_order_relaxed);
}
void* curl_malloc(std::size_t n) {
  count_curl();
  return std::malloc(n);
}
void curl_free_fn(void* p) { std::free(p); }
void* curl_realloc(void* p, std::size_t n) {
  count_curl();
  return std::realloc(p, n);
}
char* curl_strdup_fn(const char* s) {
  count_curl();
  return ::strdup(s);
}
void* curl_calloc(std::size_t n, std::size_t size) {
  count_curl();
  return std::calloc(n, size);
}

// A chat request's body of about 2 KB.
std::string chat_body() {
  std::string body = R"({"model":"m","stream":true,"messages":[{"role":"system","content":")";
  while (body.size() < 2000) body += "You add numbers with the add tool. ";
  body += R"("},{"role":"user","content":"What is 2 + 3?"}]})";
  return body;
}

Reply short_reply() {
  std::vector<std::string> events;
  for (const char* piece : {"The ", "answer ", "is ", "5", "."}) {
    events.push_back(std::string(R"(data: {"choices":[{"index":0,"delta":{"content":")") + piece + "\"}}]}\n\n");
  }
  events.push_back("data: [DONE]\n\n");
  return Reply::sse(std::move(events));
}

// `count` requests one after another through the transport; the bytes read.
std::size_t short_through_transport(const std::string& url, const std::string& body, int count) {
  return run([](std::string url, std::string body, int count) -> asio::awaitable<std::size_t> {
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
      orvalin::http::PostRequest req;
      req.url = url;
      req.body = body;
      req.headers = Json{{"X-Title", "bench"}};
      req.extra_headers.push_back({"Authorization", std::string("Bearer ") + kKey});
      req.key = kKey;
      auto response = co_await orvalin::http::post(std::move(req));
      if (!response || response->status != 200) {
        std::fprintf(stderr, "short request failed\n");
        std::exit(1);
      }
      while (auto piece = co_await response->body.next_piece()) {
        if (!*piece) break;
        bytes += (*piece)->size();
        response->body.give_back(std::move(**piece));
      }
    }
    co_return bytes;
  }(url, body, count));
}

// The same requests by a plain client on one kept-alive connection, each
// read to its last chunk.
std::size_t short_through_socket(std::uint16_t port, const std::string& body, int count) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\naccept: */*\r\ncontent-type: application/json\r\nX-Title: bench\r\n"
                              "Authorization: Bearer " + kKey + "\r\ncontent-length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<char> buf(64 << 10);
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    asio::write(socket, asio::buffer(request));
    std::string tail;
    while (true) {
      const std::size_t n = socket.read_some(asio::buffer(buf));
      bytes += n;
      tail.append(buf.data(), n);
      if (tail.size() > 5) tail.erase(0, tail.size() - 5);
      if (tail == "0\r\n\r\n") break;
    }
  }
  return bytes;
}

// The server's threads, noted by its handler, whose CPU is left out of the
// client's.
std::mutex g_server_mutex;
std::vector<pid_t> g_server_threads;

void note_server_thread() {
  thread_local bool noted = false;
  if (noted) return;
  noted = true;
  std::lock_guard lock(g_server_mutex);
  g_server_threads.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
}

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The CPU of every thread of the process but the server's: the process's
// less the run time the kernel counted for each server thread.
double client_cpu_ms() {
  double server = 0;
  std::lock_guard lock(g_server_mutex);
  for (pid_t tid : g_server_threads) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    if (stat >> ns) server += ns / 1e6;
  }
  return process_cpu_ms() - server;
}

struct Cost {
  double wall_us = 1e300;  // per request, best round
  double cpu_us = 1e300;   // the client's, per request, best round
};

// The best wall and client CPU time per request of `kShortRounds` rounds.
template <class F>
Cost per_request(F fn) {
  Cost best;
  for (int r = 0; r < kShortRounds; ++r) {
    const double c0 = client_cpu_ms();
    best.wall_us = std::min(best.wall_us, bench::best_ms(1, fn) * 1e3 / kShortRequests);
    best.cpu_us = std::min(best.cpu_us, (client_cpu_ms() - c0) * 1e3 / kShortRequests);
  }
  return best;
}

bool measure_short_requests() {
  const std::string body = chat_body();
  LoopbackServer server([](const RecordedRequest&) {
    bench::stop_counting_this_thread();
    note_server_thread();
    return short_reply();
  });
  const std::string url = server.url("/v1/chat/completions");
  short_through_transport(url, body, kShortWarmups);
  short_through_socket(server.port(), body, kShortWarmups);

  const std::uint64_t news0 = bench::allocation_count();
  const std::uint64_t curls0 = g_curl_allocations.load();
  const std::size_t counted_bytes = short_through_transport(url, body, kShortRequests);
  const double news = static_cast<double>(bench::allocation_count() - news0) / kShortRequests;
  const double curls = static_cast<double>(g_curl_allocations.load() - curls0) / kShortRequests;

  std::size_t transport_bytes = 0, socket_bytes = 0;
  const auto socket = per_request([&] { socket_bytes = short_through_socket(server.port(), body, kShortRequests); });
  const auto transport = per_request([&] { transport_bytes = short_through_transport(url, body, kShortRequests); });

  std::printf("short requests: %d of %zu body bytes, six pieces each\n", kShortRequests, body.size());
  std::printf("  plain Asio socket client:       %8.1f us, client CPU %6.1f us per request\n", socket.wall_us,
              socket.cpu_us);
  std::printf("  CurlLoop transport:             %8.1f us, client CPU %6.1f us per request\n", transport.wall_us,
              transport.cpu_us);
  std::printf("  ratio transport/socket:           %.2f wall, %.2f client CPU\n", transport.wall_us / socket.wall_us,
              transport.cpu_us / socket.cpu_us);
  std::printf("  allocations per request:          %.1f by operator new, %.1f by libcurl\n", news, curls);
  return transport_bytes == counted_bytes && transport_bytes > 0 && socket_bytes > 0;
}

}  // namespace

int main() {
  // Before any other use of libcurl: its allocations go through the counters.
  curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc, curl_free_fn, curl_realloc, curl_strdup_fn, curl_calloc);
  const bool short_requests = measure_short_requests();
  // Long documents: the framing's per-byte work (line search, UTF-8 check,
  // JSON string scan) against the network read.
  const bool large = measure("16 KB documents", 16 << 10);
  // Short documents as chat streams send them: the JSON reader's per-document
  // cost (one value tree each) dominates the framing.
  const bool small = measure("80-byte documents", 80);
  return short_requests && large && small ? 0 : 1;
}
