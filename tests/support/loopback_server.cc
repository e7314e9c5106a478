#include "support/loopback_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>

namespace orvalin::testing {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

std::string_view default_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& h : headers) count += same_name(h.first, name) ? 1 : 0;
  return count;
}

void Gate::open(std::size_t n) {
  std::map<std::uint64_t, std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    openings_ += n;
    wake.swap(waiters_);
  }
  for (auto& [id, fn] : wake) fn();
}

bool Gate::take_or_wait(std::uint64_t waiter, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (openings_ > 0) {
    --openings_;
    return true;
  }
  waiters_[waiter] = std::move(wake);
  return false;
}

void Gate::forget(std::uint64_t waiter) {
  std::lock_guard lock(mutex_);
  waiters_.erase(waiter);
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.push_back({"content-type", std::move(content_type)});
  r.pieces.push_back({std::move(body), {}, nullptr});
  return r;
}

Reply Reply::sse(std::vector<std::string> pieces) {
  Reply r;
  r.headers.push_back({"content-type", "text/event-stream"});
  for (auto& p : pieces) r.pieces.push_back({std::move(p), {}, nullptr});
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.push_back({"location", std::move(location)});
  r.framing = Framing::ContentLength;
  return r;
}

struct LoopbackServer::State {
  asio::io_context io;
  // Accepting runs on a context and thread of its own: queued behind the
  // reads, writes and timers of many busy connections, a new connection
  // would wait for every one of them first.
  asio::io_context accept_io;
  tcp::acceptor acceptor{accept_io};
  // Keeps `io` running while no connection is open yet.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  Handler handler;
  std::mutex handler_mutex;  // one request at a time, whatever the threads
  std::uint16_t port = 0;
  std::atomic<std::uint64_t> next_waiter{1};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Exchange> exchanges;
  std::size_t disconnects = 0;
  std::size_t connections = 0;
  std::size_t open_connections = 0;

  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      // A strand per connection: its reads, writes and timers never run at
      // once, however many threads run `io`.
      auto strand = asio::make_strand(io);
      asio::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      update([&] {
        ++connections;
        ++open_connections;
      });
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(strand, connection(this, std::move(socket)), asio::detached);
    }
  }

  // Reads one request; false at the end of the connection.
  static asio::awaitable<bool> read_request(tcp::socket& socket, std::string& buf, RecordedRequest& req) {
    asio::error_code ec;
    const std::size_t head_end =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n",
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    std::string_view head(buf.data(), head_end - 2);
    std::size_t pos = head.find("\r\n");
    req.request_line = std::string(head.substr(0, pos));
    const std::size_t sp1 = req.request_line.find(' ');
    const std::size_t sp2 = req.request_line.find(' ', sp1 + 1);
    req.method = req.request_line.substr(0, sp1);
    req.target = req.request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t content_length = 0;
    while (pos + 2 < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(pos + 2, next - pos - 2);
      pos = next;
      req.raw_headers.emplace_back(line);
      const std::size_t colon = line.find(':');
      std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : trim(line.substr(colon + 1));
      req.headers.emplace_back(std::string(name), std::string(value));
      if (same_name(name, "content-length")) std::from_chars(value.data(), value.data() + value.size(), content_length);
    }
    buf.erase(0, head_end);
    if (buf.size() < content_length) {
      co_await asio::async_read(socket, asio::dynamic_buffer(buf), asio::transfer_exactly(content_length - buf.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    req.body = buf.substr(0, content_length);
    buf.erase(0, content_length);
    co_return true;
  }

  // Waits until `due` (at once when it has passed); false when cancelled.
  static asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point due) {
    if (due <= std::chrono::steady_clock::now()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Waits `d`; false when cancelled.
  static asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d) {
    return sleep_until(std::chrono::steady_clock::now() + d);
  }

  // Waits for one opening of `gate`; false when cancelled.
  asio::awaitable<bool> pass(std::shared_ptr<Gate> gate) {
    const std::uint64_t id = next_waiter++;
    // A frame destroyed while it waits (the server stopping) leaves no
    // waiter behind in a gate that may outlive the server.
    struct Forget {
      Gate& gate;
      std::uint64_t id;
      ~Forget() { gate.forget(id); }
    } forget{*gate, id};
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    while (true) {
      auto wake = [timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); };
      if (gate->take_or_wait(id, wake)) co_return true;
      asio::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return false;
      timer->expires_at(asio::steady_timer::time_point::max());
    }
  }

  // Plays `reply`; true when it was written whole (`HoldOpen` never is).
  asio::awaitable<bool> play(tcp::socket& socket, Reply reply, std::size_t index) {
    if (!co_await sleep(reply.head_delay)) co_return false;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? std::string(default_reason(reply.status)) : reply.reason) + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    if (reply.framing == Reply::Framing::Chunked) {
      head += "transfer-encoding: chunked\r\n";
    } else {
      std::size_t total = 0;
      for (const auto& p : reply.pieces) total += p.bytes.size();
      head += "content-length: " + std::to_string(total) + "\r\n";
    }
    head += "\r\n";
    asio::error_code ec;
    co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // Pieces keep their own pace: each is due `delay` after the previous
    // one was due, so a server slowed down by the work around it (it shares
    // the machine with the client it serves) does not stretch the stream as
    // a remote service would not. A gate restarts the pace when it opens.
    auto due = std::chrono::steady_clock::now();
    for (auto& piece : reply.pieces) {
      due += piece.delay;
      if (!co_await sleep_until(due)) co_return false;
      if (piece.gate) {
        if (!co_await pass(piece.gate)) co_return false;
        due = std::chrono::steady_clock::now();
      }
      if (!piece.bytes.empty()) {
        std::string out;
        if (reply.framing == Reply::Framing::Chunked) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.bytes.size());
          out = size + piece.bytes + "\r\n";
        } else {
          out = std::move(piece.bytes);
        }
        co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
      }
      update([&] { ++exchanges[index].pieces_sent; });
    }
    if (reply.end == Reply::End::HoldOpen) {
      co_await sleep(std::chrono::hours(24 * 365));
      co_return false;
    }
    if (reply.end == Reply::End::Complete && reply.framing == Reply::Framing::Chunked) {
      co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    co_return true;
  }

  // Reads while a reply plays; returns once the client has closed (or the
  // connection broke). Bytes of a next request are kept in `buf`.
  static asio::awaitable<void> watch(tcp::socket& socket, std::string& buf) {
    char data[4096];
    while (true) {
      asio::error_code ec;
      const std::size_t n =
          co_await socket.async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buf.append(data, n);
    }
  }

  // `self` outlives every frame: the frames die with `io`, a member of it.
  // A frame destroyed with `io` counts nothing (the counts are gone first).
  static asio::awaitable<void> connection(State* self, tcp::socket socket) {
    co_await exchanges_of(self, socket);
    asio::error_code ec;
    socket.close(ec);
    self->update([&] { --self->open_connections; });
  }

  // Serves requests until the client closes the connection, a reply ends
  // it, or the client went away mid-reply.
  static asio::awaitable<void> exchanges_of(State* self, tcp::socket& socket) {
    std::string buf;
    while (true) {
      RecordedRequest req;
      if (!co_await read_request(socket, buf, req)) co_return;
      std::size_t index = 0;
      self->update([&] {
        index = self->exchanges.size();
        self->exchanges.push_back({req});
      });
      Reply reply;
      {
        std::lock_guard lock(self->handler_mutex);
        reply = self->handler(req);
      }
      const Reply::End end = reply.end;
      auto outcome = co_await (self->play(socket, std::move(reply), index) || watch(socket, buf));
      // The watch ended first, or a write failed (the client closed before
      // the watch saw it): the client went away mid-reply.
      if (outcome.index() == 1 || !std::get<0>(outcome)) {
        self->update([&] {
          self->exchanges[index].client_disconnected = true;
          ++self->disconnects;
        });
        co_return;
      }
      self->update([&] { self->exchanges[index].completed = true; });
      if (end == Reply::End::Close) {
        asio::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        co_return;
      }
    }
  }
};

LoopbackServer::LoopbackServer(Handler handler, unsigned threads) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->accept_io, state_->accept_loop(), asio::detached);
  threads_.emplace_back([state = state_.get()] { state->accept_io.run(); });
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    threads_.emplace_back([state = state_.get()] { state->io.run(); });
  }
}

LoopbackServer::~LoopbackServer() {
  state_->accept_io.stop();
  state_->io.stop();
  for (std::thread& t : threads_) t.join();
}

std::uint16_t LoopbackServer::port() const { return state_->port; }

std::string LoopbackServer::url(std::string_view path, std::string_view host) const {
  return "http://" + std::string(host) + ":" + std::to_string(state_->port) + std::string(path);
}

std::vector<Exchange> LoopbackServer::exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges.size();
}

std::size_t LoopbackServer::disconnects() const {
  std::lock_guard lock(state_->mutex);
  return state_->disconnects;
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t LoopbackServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_connections;
}

bool LoopbackServer::wait_for_open_connections(std::size_t at_most, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, bound, [&] { return state_->open_connections <= at_most; });
}

bool LoopbackServer::wait_for_requests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, bound, [&] { return state_->exchanges.size() >= n; });
}

bool LoopbackServer::wait_for_disconnects(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, bound, [&] { return state_->disconnects >= n; });
}

}  // namespace orvalin::testing
