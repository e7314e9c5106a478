#include "http/internal/transfer_state.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <climits>
#include <cstring>
#include <new>

#include "http/curl_loop.h"
#include "http/internal/trust_store.h"
#include "http/redact.h"
#include "json/utf8.h"

namespace orvalin::http::detail {

namespace {

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) out += fold_ascii(c);
  return out;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

struct ParsedUrl {
  std::string url;  // absolute form
  std::string scheme, host, port;
};

// Parses `url`, relative to `base` when one is given, without guessing a
// scheme: a URL without one is refused.
std::expected<ParsedUrl, std::string> parse_url(const std::string& url, const std::string* base) {
  CurlUrl u(curl_url());
  if (!u) return std::unexpected(std::string("out of memory"));
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    return std::unexpected(std::string("invalid URL"));
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  ParsedUrl out;
  auto full = url_part(u.get(), CURLUPART_URL);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!full || !scheme) return std::unexpected(std::string("invalid URL"));
  out.url = *full;
  out.scheme = lower(*scheme);
  out.host = host ? lower(*host) : std::string();
  out.port = port ? *port : std::string();
  return out;
}

// `parse_url` of a request's own URL, remembered per thread for the last
// URL seen: the requests of an agent all go to one endpoint, and libcurl's
// URL parser costs as much as the rest of preparing a request. The result
// depends on the text alone.
std::expected<ParsedUrl, std::string> parse_request_url(const std::string& url) {
  thread_local std::string last_url;
  thread_local std::optional<ParsedUrl> last_parsed;
  if (last_parsed && url == last_url) return *last_parsed;
  auto parsed = parse_url(url, nullptr);
  if (parsed) {
    last_url = url;
    last_parsed = *parsed;
  }
  return parsed;
}

bool allowed_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  return v;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The stock of reset handles. Leaked on purpose: handles may still come
// back from threads that run while the process exits.
struct EasyStock {
  std::mutex mutex;
  std::vector<CURL*> idle;
};

EasyStock& easy_stock() {
  static EasyStock* stock = new EasyStock;
  return *stock;
}

}  // namespace

void CurlEasyDeleter::operator()(CURL* easy) const {
  curl_easy_reset(easy);
  EasyStock& stock = easy_stock();
  {
    std::lock_guard lock(stock.mutex);
    if (stock.idle.size() < kStockedEasyHandles) {
      stock.idle.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

CurlEasy take_easy_handle() {
  EasyStock& stock = easy_stock();
  {
    std::lock_guard lock(stock.mutex);
    if (!stock.idle.empty()) {
      CURL* easy = stock.idle.back();
      stock.idle.pop_back();
      return CurlEasy(easy);
    }
  }
  return CurlEasy(curl_easy_init());
}

Transfer::Transfer(PostRequest request) : request_(std::move(request)) {}

Transfer::~Transfer() = default;

std::expected<std::shared_ptr<Transfer>, std::string> Transfer::make(PostRequest request,
                                                                      asio::any_io_executor executor) {
  const std::string key = request.key;
  auto refuse = [&](std::string text) { return std::unexpected(redact(text, key)); };

  auto parsed = parse_request_url(request.url);
  if (!parsed) return refuse("invalid URL \"" + url_without_query(request.url) + "\": " + parsed.error());
  if (!allowed_scheme(parsed->scheme)) {
    return refuse("URL scheme is not http or https: " + url_without_query(request.url));
  }

  HeaderList headers;
  headers.push_back({std::string(kContentTypeName), std::string(kJsonContentType)});
  for (auto& h : caller_headers(request.headers)) headers.push_back(std::move(h));
  for (const auto& h : request.extra_headers) headers.push_back(h);
  if (auto bad = header_error(headers)) return refuse(*bad);

  std::shared_ptr<Transfer> t(new Transfer(std::move(request)));
  t->sent_headers_ = std::move(headers);
  t->url_ = std::move(parsed->url);
  t->easy_ = take_easy_handle();
  if (!t->easy_) return refuse("the request could not be prepared: no easy handle");
  if (auto failed = t->configure()) return refuse(*failed);
  t->doorbell_ = std::make_unique<Doorbell>(executor, 1);
  t->spares_.reserve(kSpareBuffers);  // `give_back` never allocates
  return t;
}

std::optional<std::string> Transfer::configure() {
  CURL* e = easy_.get();
  CurlSlist list;
  for (const auto& h : sent_headers_) {
    curl_slist* next = curl_slist_append(list.get(), curl_header_line(h).c_str());
    if (!next) return "the request could not be prepared: out of memory";
    list.release();
    list.reset(next);
  }
  // An empty "Expect:" keeps libcurl from sending "Expect: 100-continue".
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
    list.release();
    list.reset(next);
  } else {
    return "the request could not be prepared: out of memory";
  }

  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, url_.c_str());
  if (post_) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    set(CURLOPT_POSTFIELDS, request_.body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, list.get());
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Where this libcurl's own trust store is missing (a wheel on another
  // distribution), the one this host keeps (trust_store.h).
  const TrustStore& trust = trust_store();
  if (!trust.file.empty()) set(CURLOPT_CAINFO, trust.file.c_str());
  if (!trust.dir.empty()) set(CURLOPT_CAPATH, trust.dir.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A connection idle for the idle time is closed rather than reused, by
  // the same rule as the I/O thread's sweeps.
  set(CURLOPT_MAXAGE_CONN, max_age_option(CurlLoop::idle_time()));
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  // Reads of up to 64 KiB: a fast sender's bytes come in fewer pieces, while
  // a slow one's still come as soon as they arrive.
  set(CURLOPT_BUFFERSIZE, 65536L);
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  if (!ok) return "the request could not be prepared: an option was refused";
  slist_ = std::move(list);
  return std::nullopt;
}

// ---- I/O thread ----

// No exception may cross libcurl, which is C: running out of memory ends
// the transfer instead.
std::size_t Transfer::header_callback(char* data, std::size_t size, std::size_t count, void* self) {
  try {
    return static_cast<Transfer*>(self)->on_header(std::string_view(data, size * count));
  } catch (const std::bad_alloc&) {
    return static_cast<Transfer*>(self)->ran_out_of_memory();
  }
}

std::size_t Transfer::write_callback(char* data, std::size_t size, std::size_t count, void* self) {
  try {
    return static_cast<Transfer*>(self)->on_write(data, size * count);
  } catch (const std::bad_alloc&) {
    return static_cast<Transfer*>(self)->ran_out_of_memory();
  }
}

std::size_t Transfer::ran_out_of_memory() noexcept {
  std::lock_guard lock(mutex_);
  out_of_memory_ = true;
  return 0;  // not the size handed: libcurl ends the transfer
}

void Transfer::end_out_of_memory() noexcept {
  {
    std::lock_guard lock(mutex_);
    out_of_memory_ = true;
    ended_ = true;
  }
  try {
    ring_now();
  } catch (const std::bad_alloc&) {
    // Not rung: a consumer waiting for the doorbell waits until it gives
    // the transfer up (cancelled); one that looks again finds the end.
  }
}

std::size_t Transfer::on_header(std::string_view line) {
  // After the head only trailers come; they are ignored.
  if (head_sent_) return line.size();
  if (line.starts_with("HTTP/")) {
    block_status_ = 0;
    block_content_type_.reset();
    block_location_.reset();
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      std::size_t i = sp + 1;
      for (int digits = 0; digits < 3 && i < line.size() && line[i] >= '0' && line[i] <= '9'; ++digits, ++i) {
        status = status * 10 + (line[i] - '0');
      }
      block_status_ = status;
    }
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (block_status_ >= 100 && block_status_ < 200) return line.size();  // informational: skipped
    if (is_redirect(block_status_) && block_location_) {
      // Followed once this answer is cut off; its body is never read.
      redirect_to_ = block_location_;
      redirect_status_ = block_status_;
      return 0;
    }
    head_sent_ = true;
    {
      std::lock_guard lock(mutex_);
      head_ = Head{block_status_, block_content_type_};
    }
    defer_ring();
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = trim_header_value(line.substr(0, colon));
    if (same_header_name(name, "content-type")) {
      block_content_type_ = std::string(trim_header_value(line.substr(colon + 1)));
    } else if (same_header_name(name, "location")) {
      block_location_ = std::string(trim_header_value(line.substr(colon + 1)));
    }
  }
  return line.size();
}

std::size_t Transfer::on_write(const char* data, std::size_t size) {
  if (!head_sent_) return size;  // body of an answer that is not handed on
  bool at_once = false;
  {
    std::lock_guard lock(mutex_);
    if (detached_) return size;
    if (queued_bytes_ >= kPauseAboveBytes) {
      // libcurl hands these bytes again after the resume.
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (spares_.empty()) {
      pieces_.emplace_back(data, size);
    } else {
      // Filled before it leaves the spares: a failed allocation (a piece
      // larger than the string) leaves both lists as they were.
      spares_.back().assign(data, size);
      pieces_.push_back(std::move(spares_.back()));
      spares_.pop_back();
    }
    queued_bytes_ += size;
    at_once = queued_bytes_ >= kRingAtOnceBytes;
  }
  // One socket action may read many buffers of a fast stream: its consumer
  // starts on them while the rest is read, as it did when every piece rang.
  if (at_once) {
    ring_now();
  } else {
    defer_ring();
  }
  return size;
}

Transfer::Next Transfer::finish(CURLcode result) {
  {
    // Its consumer gets `std::bad_alloc`: nothing is written for it here.
    std::unique_lock lock(mutex_);
    if (out_of_memory_) {
      ended_ = true;
      lock.unlock();
      defer_ring();
      return Next::Done;
    }
  }
  if (redirect_to_) {
    const std::string target = *redirect_to_;
    redirect_to_.reset();
    if (auto failed = follow_redirect(target, redirect_status_)) {
      finish_with(redact(*failed, request_.key));
      return Next::Done;
    }
    return Next::AddAgain;
  }
  if (result != CURLE_OK) {
    finish_with(describe(result));
    return Next::Done;
  }
  if (!head_sent_) {
    // A response whose header block never ended the usual way.
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    head_sent_ = true;
    std::lock_guard lock(mutex_);
    head_ = Head{static_cast<int>(status), block_content_type_};
  }
  finish_with(std::nullopt);
  return Next::Done;
}

std::optional<std::string> Transfer::follow_redirect(const std::string& target, int status) {
  if (hops_ >= kMaxRedirects) {
    return "too many redirects (more than " + std::to_string(kMaxRedirects) + ") after " + url_without_query(url_);
  }
  auto next = parse_url(target, &url_);
  if (!next) return "invalid redirect location from " + url_without_query(url_);
  if (!allowed_scheme(next->scheme)) {
    return "redirect to a URL that is not http or https: " + url_without_query(next->url);
  }
  auto current = parse_url(url_, nullptr);
  const bool same_origin =
      current && current->scheme == next->scheme && current->host == next->host && current->port == next->port;

  HeaderList kept;
  for (auto& h : sent_headers_) {
    const std::string name = lower(h.name);
    if (!same_origin) {
      bool credential = name == "authorization" || name == "x-goog-api-key";
      for (const auto& c : request_.credential_headers) credential = credential || same_header_name(c, name);
      // The content-type this transport adds carries nothing of the caller's.
      const bool own = name == kContentTypeName && h.value == kJsonContentType;
      if (!own && !request_.key.empty() && h.value.find(request_.key) != std::string::npos) credential = true;
      if (credential) continue;
    }
    // A POST turned into a GET loses its body and the headers that describe it.
    if (post_ && status <= 303 &&
        (name == "content-type" || name == "content-length" || name == "content-encoding" ||
         name == "transfer-encoding")) {
      continue;
    }
    kept.push_back(std::move(h));
  }
  sent_headers_ = std::move(kept);
  if (status <= 303) post_ = false;
  url_ = next->url;
  ++hops_;
  block_status_ = 0;
  block_content_type_.reset();
  block_location_.reset();
  error_buffer_[0] = '\0';
  return configure();
}

std::string Transfer::describe(CURLcode result) const {
  std::string what = error_buffer_[0] ? std::string(error_buffer_) : std::string(curl_easy_strerror(result));
  std::string text = head_sent_ ? "reading the response body from " + url_without_query(url_) + " failed: " + what
                                : "request to " + url_without_query(url_) + " failed: " + what;
  return redact(text, request_.key);
}

void Transfer::finish_with(std::optional<std::string> failure) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failure_ = std::move(failure);
  }
  defer_ring();
}

void Transfer::fail(std::string description) { finish_with(redact(description, request_.key)); }

void Transfer::release_handle() {
  easy_.reset();
  slist_.reset();
}

void Transfer::resuming() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  resume_posted_ = false;
}

namespace {

// The owed list of the loop this thread drives right now, if any.
thread_local Transfer::OwedRings* t_owed_rings = nullptr;

}  // namespace

Transfer::OwingTo::OwingTo(OwedRings& owed) noexcept : previous_(t_owed_rings) { t_owed_rings = &owed; }

Transfer::OwingTo::~OwingTo() { t_owed_rings = previous_; }

void Transfer::ring_now() {
  std::lock_guard lock(bell_mutex_);
  if (doorbell_) doorbell_->try_send(asio::error_code{}, true);
}

void Transfer::defer_ring() {
  if (ring_owed_) return;
  OwedRings* owed = t_owed_rings;
  if (!owed) {
    ring_now();
    return;
  }
  if (owed->capacity() == 0) owed->reserve(256);
  owed->push_back(shared_from_this());
  ring_owed_ = true;
}

void Transfer::ring_owed(OwedRings& owed) {
  std::size_t rung = 0;
  try {
    for (; rung < owed.size(); ++rung) {
      owed[rung]->ring_owed_ = false;
      owed[rung]->ring_now();
    }
  } catch (const std::bad_alloc&) {
    // The one that failed and those after it stay owed, for the next call.
    owed[rung]->ring_owed_ = true;
    owed.erase(owed.begin(), owed.begin() + static_cast<std::ptrdiff_t>(rung));
    throw;
  }
  // Drops the loop's references: a transfer its consumer has let go of may
  // end here.
  owed.clear();
}

// ---- consumer side ----

namespace {

// Waits for the doorbell. Cancellation ends the wait with operation_aborted,
// whatever error the channel reports for it.
asio::awaitable<void> wait_for(asio::experimental::concurrent_channel<void(asio::error_code, bool)>& doorbell) {
  asio::error_code ec;
  co_await doorbell.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace

asio::awaitable<std::expected<Transfer::Head, std::string>> Transfer::wait_head() {
  while (true) {
    Doorbell* doorbell = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (head_) co_return *head_;
      if (ended_ && out_of_memory_) throw std::bad_alloc();
      if (ended_) co_return std::unexpected(failure_.value_or("the connection closed before a response"));
      doorbell = doorbell_.get();
    }
    // The doorbell lives until `detach`, which only this consumer calls.
    co_await wait_for(*doorbell);
  }
}

bool Transfer::pop_piece(std::string& out) {
  out = std::move(pieces_.front());
  pieces_.pop_front();
  queued_bytes_ -= out.size();
  if (paused_ && !resume_posted_ && queued_bytes_ < kPauseAboveBytes / 2) {
    resume_posted_ = true;
    return true;
  }
  return false;
}

std::optional<std::string> Transfer::take_queued_piece() {
  std::optional<std::string> out;
  bool resume = false;
  {
    std::lock_guard lock(mutex_);
    if (pieces_.empty()) return std::nullopt;
    resume = pop_piece(out.emplace());
  }
  // Posted to the transfer's I/O thread, which alone touches the handle.
  if (resume) CurlLoop::resume(shared_from_this());
  return out;
}

asio::awaitable<std::optional<BodyPiece>> Transfer::next_piece() {
  while (true) {
    Doorbell* doorbell = nullptr;
    bool resume = false;
    std::optional<BodyPiece> out;
    {
      std::lock_guard lock(mutex_);
      if (!pieces_.empty()) {
        resume = pop_piece(out.emplace().value());
      } else if (ended_) {
        if (out_of_memory_) throw std::bad_alloc();
        if (failure_ && !failure_reported_) {
          failure_reported_ = true;
          out.emplace(std::unexpected(*failure_));
        } else {
          co_return std::nullopt;
        }
      } else {
        doorbell = doorbell_.get();
      }
    }
    if (resume) CurlLoop::resume(shared_from_this());
    if (out) co_return out;
    co_await wait_for(*doorbell);
  }
}

void Transfer::give_back(std::string piece) noexcept {
  if (piece.capacity() > kSpareBufferBytes) return;
  std::lock_guard lock(mutex_);
  if (detached_ || ended_ || spares_.size() >= kSpareBuffers || spares_.capacity() == 0) return;
  piece.clear();
  spares_.push_back(std::move(piece));
}

bool Transfer::detach() {
  std::lock_guard lock(mutex_);
  detached_ = true;
  {
    // The I/O thread may be ringing it right now.
    std::lock_guard bell(bell_mutex_);
    doorbell_.reset();
  }
  pieces_.clear();
  spares_.clear();
  queued_bytes_ = 0;
  return !ended_;
}

std::optional<std::string> Transfer::content_type() const {
  std::lock_guard lock(mutex_);
  return head_ ? head_->content_type : std::nullopt;
}

}  // namespace orvalin::http::detail
