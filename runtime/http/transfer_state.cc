#include "http/internal/transfer_state.h"

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "async/process_generation.h"
#include "http/curl_loop.h"
#include "http/internal/trust_store.h"
#include "http/redact.h"
#include "json/spare_text.h"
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
  // `url` as libcurl parses a CURLOPT_URL itself (`request_url_handle`),
  // null when that parse failed.
  std::shared_ptr<const CURLU> handle;
};

// `url` parsed into a URL handle with the flags libcurl uses for a
// CURLOPT_URL of its own, so that the handle given with CURLOPT_CURLU
// holds the very parts libcurl would make of the URL. Null on failure:
// libcurl then parses the URL itself, as it would have anyway.
std::shared_ptr<const CURLU> request_url_handle(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
                CURLUE_OK) {
    return nullptr;
  }
  return std::shared_ptr<const CURLU>(u.release(), [](const CURLU* h) { curl_url_cleanup(const_cast<CURLU*>(h)); });
}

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
// depends on the text alone; it stays valid until the thread's next call.
std::expected<const ParsedUrl*, std::string> parse_request_url(const std::string& url) {
  thread_local std::string last_url;
  thread_local std::optional<ParsedUrl> last_parsed;
  if (last_parsed && url == last_url) return &*last_parsed;
  auto parsed = parse_url(url, nullptr);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  parsed->handle = request_url_handle(parsed->url);
  last_parsed.reset();
  last_url = url;
  last_parsed = std::move(*parsed);
  return &*last_parsed;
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

// The stock of configured handles. Leaked on purpose: handles may still
// come back from threads that run while the process exits. One per process
// (async/process_generation.h): a forked child takes no handle of its
// parent's, whose lock a thread of the parent may have held at the fork.
struct EasyStock {
  std::mutex mutex;
  std::vector<CurlEasy> idle;
};

constinit PerProcess<EasyStock> g_easy_stock;
EasyStock& easy_stock() {
  return g_easy_stock.get([] { return new EasyStock; });
}

std::atomic<std::uint64_t> g_made{0}, g_reused{0}, g_stocked{0}, g_freed{0};

// The options every request shares, set once per handle.
bool set_shared_options(CURL* e) {
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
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
  set(CURLOPT_VERBOSE, 0L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  set(CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  // Reads of up to 64 KiB: a fast sender's bytes come in fewer pieces, while
  // a slow one's still come as soon as they arrive.
  set(CURLOPT_BUFFERSIZE, 65536L);
  return ok;
}

// What a request sets on its handle: its own options, one list for setting
// and clearing them, so that nothing a request sets outlives it. A request
// without `body` is a GET; `RequestOptions{}` clears them all.
struct RequestOptions {
  const char* url = nullptr;
  // `url` already parsed, or null (libcurl parses `url`).
  const CURLU* url_handle = nullptr;
  const std::string* body = nullptr;
  curl_slist* headers = nullptr;
  void* owner = nullptr;  // the callbacks' user pointer and the private one
  char* error_buffer = nullptr;
};

bool set_request_options(CURL* e, const RequestOptions& o) {
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
  set(CURLOPT_URL, o.url);
  // libcurl takes the parts of the URL from this handle (a copy per
  // transfer) rather than parse `url` and write it out again for every
  // request; the text set above stays the transfer's URL. libcurl only
  // reads the handle, so one serves every request to that URL.
  set(CURLOPT_CURLU, const_cast<CURLU*>(o.url_handle));
  if (o.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body->size()));
    set(CURLOPT_POSTFIELDS, o.body->data());
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, o.headers);
  set(CURLOPT_HEADERDATA, o.owner);
  set(CURLOPT_WRITEDATA, o.owner);
  set(CURLOPT_PRIVATE, o.owner);
  set(CURLOPT_ERRORBUFFER, o.error_buffer);
  return ok;
}

}  // namespace

CurlEasy take_easy_handle() {
  EasyStock& stock = easy_stock();
  {
    std::lock_guard lock(stock.mutex);
    if (!stock.idle.empty()) {
      CurlEasy easy = std::move(stock.idle.back());
      stock.idle.pop_back();
      g_reused.fetch_add(1, std::memory_order_relaxed);
      return easy;
    }
  }
  CurlEasy easy(curl_easy_init());
  if (!easy || !set_shared_options(easy.get())) return nullptr;
  g_made.fetch_add(1, std::memory_order_relaxed);
  return easy;
}

void stock_easy_handle(CurlEasy easy) noexcept {
  if (!easy) return;
  // Clearing sets no string and so allocates nothing: it cannot fail.
  (void)set_request_options(easy.get(), RequestOptions{});
  EasyStock& stock = easy_stock();
  {
    std::lock_guard lock(stock.mutex);
    if (stock.idle.size() < kStockedEasyHandles) {
      // The capacity is reserved once, so this push never allocates.
      if (stock.idle.capacity() == 0) {
        try {
          stock.idle.reserve(kStockedEasyHandles);
        } catch (const std::bad_alloc&) {
          return;  // `easy` is freed
        }
      }
      stock.idle.push_back(std::move(easy));
      g_stocked.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

EasyHandleCounts easy_handle_counts() {
  return {g_made.load(), g_reused.load(), g_stocked.load(), g_freed.load()};
}

Transfer::Transfer(Made, PostRequest request, asio::any_io_executor executor)
    : request_(std::move(request)), doorbell_(std::move(executor)) {}

Transfer::~Transfer() {
  // A handle still held is one no multi handle drives; it goes before the
  // body its options point at is offered for another text.
  easy_.reset();
  keep_spare_text(std::move(request_.body));
}

std::expected<std::shared_ptr<Transfer>, std::string> Transfer::make(PostRequest request,
                                                                      asio::any_io_executor executor) {
  auto refuse = [](const std::string& text, const std::string& key) { return std::unexpected(redact(text, key)); };

  auto parsed = parse_request_url(request.url);
  if (!parsed) {
    return refuse("invalid URL \"" + url_without_query(request.url) + "\": " + parsed.error(), request.key);
  }
  if (!allowed_scheme((*parsed)->scheme)) {
    return refuse("URL scheme is not http or https: " + url_without_query(request.url), request.key);
  }
  std::optional<std::string> bad;
  for_each_caller_header(request.headers, [&](std::string_view name, std::string_view value) {
    if (!bad) bad = header_error(name, value);
  });
  for (const auto& h : request.extra_headers) {
    if (!bad) bad = header_error(h.name, h.value);
  }
  if (bad) return refuse(*bad, request.key);

  auto t = std::make_shared<Transfer>(Made{}, std::move(request), std::move(executor));
  t->url_ = (*parsed)->url;
  t->url_handle_ = (*parsed)->handle;
  t->write_header_lines();
  t->easy_ = take_easy_handle();
  if (!t->easy_) return refuse("the request could not be prepared: no easy handle", t->request_.key);
  if (auto failed = t->configure()) return refuse(*failed, t->request_.key);
  return t;
}

template <class Fn>
void Transfer::for_each_sent_header(Fn&& fn) const {
  if (redirected_) {
    for (const auto& h : sent_headers_) fn(std::string_view(h.name), std::string_view(h.value));
    return;
  }
  fn(kContentTypeName, kJsonContentType);
  for_each_caller_header(request_.headers, fn);
  for (const auto& h : request_.extra_headers) fn(std::string_view(h.name), std::string_view(h.value));
}

void Transfer::write_header_lines() {
  // An empty "Expect:" keeps libcurl from sending "Expect: 100-continue".
  static constexpr std::string_view kNoExpect = "Expect:";
  std::size_t bytes = kNoExpect.size() + 1;
  std::size_t lines = 1;
  for_each_sent_header([&](std::string_view name, std::string_view value) {
    bytes += name.size() + value.size() + 3;
    ++lines;
  });
  // Reserved whole, so that the text never moves under the nodes that
  // point into it.
  header_text_.clear();
  header_text_.reserve(bytes);
  header_nodes_.clear();
  header_nodes_.reserve(lines);
  auto end_line = [&](std::size_t start) {
    header_text_ += '\0';
    header_nodes_.push_back(curl_slist{header_text_.data() + start, nullptr});
  };
  for_each_sent_header([&](std::string_view name, std::string_view value) {
    const std::size_t start = header_text_.size();
    append_curl_header_line(header_text_, name, value);
    end_line(start);
  });
  const std::size_t start = header_text_.size();
  header_text_ += kNoExpect;
  end_line(start);
  for (std::size_t i = 0; i + 1 < header_nodes_.size(); ++i) header_nodes_[i].next = &header_nodes_[i + 1];
}

std::optional<std::string> Transfer::configure() {
  RequestOptions options{.url = url_.c_str(),
                         .url_handle = url_handle_.get(),
                         .body = post_ ? &request_.body : nullptr,
                         .headers = header_nodes_.data(),
                         .owner = static_cast<void*>(this),
                         .error_buffer = error_buffer_};
  bool ok = set_request_options(easy_.get(), options);
  // A connection idle for the idle time is closed rather than reused, by
  // the same rule as the I/O thread's sweeps (a test may change it).
  ok = ok && curl_easy_setopt(easy_.get(), CURLOPT_MAXAGE_CONN, max_age_option(CurlLoop::idle_time())) == CURLE_OK;
  if (!ok) return "the request could not be prepared: an option was refused";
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
      head_ = Head{block_status_, std::move(block_content_type_)};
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
    if (spare_count_ == 0) {
      pieces_.push(std::string(data, size));
    } else {
      // Filled before it leaves the spares: a failed allocation (a piece
      // larger than the string) leaves both lists as they were.
      std::string& spare = spares_[spare_count_ - 1];
      spare.assign(data, size);
      pieces_.push(std::move(spare));
      --spare_count_;
    }
    queued_bytes_ += size;
    queued_.store(true, std::memory_order_release);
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
      release_handle();
      defer_ring();
      return Next::Done;
    }
  }
  if (redirect_to_) {
    const std::string target = *redirect_to_;
    redirect_to_.reset();
    if (auto failed = follow_redirect(target, redirect_status_)) {
      release_handle();
      finish_with(redact(*failed, request_.key));
      return Next::Done;
    }
    return Next::AddAgain;
  }
  if (result != CURLE_OK) {
    // Described from the error buffer before the handle that wrote it goes.
    std::string failure = describe(result);
    release_handle();
    finish_with(std::move(failure));
    return Next::Done;
  }
  if (!head_sent_) {
    // A response whose header block never ended the usual way.
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    head_sent_ = true;
    std::lock_guard lock(mutex_);
    head_ = Head{static_cast<int>(status), std::move(block_content_type_)};
  }
  // Read to its end: the handle serves a later request.
  stock_easy_handle(std::move(easy_));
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

  if (!redirected_) {
    for_each_sent_header([&](std::string_view name, std::string_view value) {
      sent_headers_.push_back({std::string(name), std::string(value)});
    });
    redirected_ = true;
  }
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
  // A hop's URL is parsed by libcurl.
  url_handle_.reset();
  ++hops_;
  block_status_ = 0;
  block_content_type_.reset();
  block_location_.reset();
  error_buffer_[0] = '\0';
  write_header_lines();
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

void Transfer::fail(std::string description) {
  release_handle();
  finish_with(redact(description, request_.key));
}

void Transfer::release_handle() {
  if (!easy_) return;
  easy_.reset();
  g_freed.fetch_add(1, std::memory_order_relaxed);
}

void Transfer::resuming() {
  std::lock_guard lock(mutex_);
  paused_ = false;
  resume_posted_ = false;
}

void Transfer::ring_now() { doorbell_.ring(); }

void Transfer::defer_ring() {
  if (ring_owed_) return;
  // The owed list of the loop this thread drives right now, if any.
  OwedRings* owed = ThreadScope<OwedRings>::current();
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

asio::awaitable<std::expected<Transfer::Head, std::string>> Transfer::wait_head() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (head_) co_return *head_;
      if (ended_ && out_of_memory_) throw std::bad_alloc();
      if (ended_) co_return std::unexpected(failure_.value_or("the connection closed before a response"));
    }
    // A ring kept since the last look: look again at once. The doorbell is
    // closed by `detach` alone, which only this consumer calls.
    if (!doorbell_.take_ring()) co_await doorbell_.wait();
  }
}

bool Transfer::pop_piece(std::string& out) {
  out = pieces_.pop();
  queued_bytes_ -= out.size();
  if (pieces_.empty()) queued_.store(false, std::memory_order_relaxed);
  if (paused_ && !resume_posted_ && queued_bytes_ < kPauseAboveBytes / 2) {
    resume_posted_ = true;
    return true;
  }
  return false;
}

std::optional<std::string> Transfer::take_queued_piece() {
  std::optional<std::string> out;
  if (!queued_.load(std::memory_order_acquire)) return std::nullopt;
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

bool Transfer::take_piece(std::optional<BodyPiece>& out, std::string spent) {
  while (true) {
    bool resume = false;
    bool taken = true;
    {
      std::lock_guard lock(mutex_);
      keep_spare(spent);
      if (!pieces_.empty()) {
        resume = pop_piece(out.emplace().value());
      } else if (!ended_) {
        taken = false;
      } else if (out_of_memory_) {
        throw std::bad_alloc();
      } else if (failure_ && !failure_reported_) {
        failure_reported_ = true;
        out.emplace(std::unexpected(*failure_));
      } else {
        out.reset();
      }
    }
    // Posted to the transfer's I/O thread, which alone touches the handle.
    if (resume) CurlLoop::resume(shared_from_this());
    if (taken) return true;
    // A ring kept since the last look: look again at once. The doorbell is
    // closed by `detach` alone, which only this consumer calls.
    if (!doorbell_.take_ring()) return false;
  }
}

asio::awaitable<std::optional<BodyPiece>> Transfer::next_piece() {
  std::optional<BodyPiece> out;
  while (!take_piece(out, std::string())) co_await doorbell_.wait();
  co_return out;
}

void Transfer::keep_spare(std::string& piece) noexcept {
  // A string without memory of its own (none handed back) is not worth a place.
  const std::size_t kInPlace = std::string().capacity();
  if (piece.capacity() <= kInPlace || piece.capacity() > kSpareBufferBytes) return;
  if (detached_ || ended_ || spare_count_ >= kSpareBuffers) return;
  piece.clear();
  spares_[spare_count_++] = std::move(piece);
}

void Transfer::give_back(std::string piece) noexcept {
  if (piece.capacity() > kSpareBufferBytes) return;
  std::lock_guard lock(mutex_);
  keep_spare(piece);
}

bool Transfer::detach() {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    detached_ = true;
    pieces_.clear();
    queued_.store(false, std::memory_order_relaxed);
    for (std::size_t i = 0; i < spare_count_; ++i) spares_[i] = std::string();
    spare_count_ = 0;
    queued_bytes_ = 0;
    running = !ended_;
  }
  // Outside `mutex_` (the doorbell's lock is never held with it). A ring
  // that comes before this finds no waiter and is kept, unread.
  doorbell_.close();
  return running;
}

std::optional<std::string> Transfer::content_type() const {
  std::lock_guard lock(mutex_);
  return head_ ? head_->content_type : std::nullopt;
}

}  // namespace orvalin::http::detail
