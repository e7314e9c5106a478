// The state of one transfer, shared by its consumer (`post`, `HttpBody`) and
// the I/O thread of `CurlLoop` that the transfer belongs to (one of up to
// four; "the I/O thread" below is that one). Internal to the HTTP module.
//
// The consumer side writes the request's header lines, takes an easy
// handle (below) and sets the request's own options on it, then only reads
// the mailbox; from `CurlLoop::add` on the handle belongs to its loop, and
// only the thread that drives the loop (the I/O thread, or a consumer that
// starts, resumes or aborts its own transfer, curl_loop.h) touches it, runs
// the callbacks that fill the mailbox and follows redirects. "The I/O
// thread" below means that driving thread.
//
// Mailbox (under `mutex_`): the head of the final response, the body pieces
// in arrival order and the outcome; a doorbell (doorbell.h, resuming on the
// consumer's executor) rung after changes, so the consumer awaits it
// whenever the mailbox has nothing new. A kept ring means "look again".
//
// The callbacks do not ring the doorbell themselves: they mark it owed, and
// the thread that drives the loop rings each owed doorbell once
// (`ring_owed`) after the libcurl call that ran them, with no mailbox lock
// held. Rung from inside
// the callbacks, under the lock, a response whose head, body and end came
// in one read woke its consumer up to three times, and each wake-up found
// the mailbox still locked by the I/O thread: the consumer woke, blocked on
// the lock and woke again. A piece that leaves `kRingAtOnceBytes` or more
// queued rings at once (still unlocked): one socket action may read a fast
// stream's buffers many times over, and its consumer starts on them
// meanwhile.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <curl/curl.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/thread_scope.h"
#include "http/internal/doorbell.h"
#include "http/transfer.h"

namespace orvalin::http::detail {

// Easy handles outlive their transfer, configured. A handle is made once
// with every option that is the same for all requests (HTTP/1.1, http and
// https only, no signals, the connect time-out, TLS verified against the
// trust store, the header and write callbacks, the read size), and a
// request sets only what is its own (`Transfer::configure`: URL and its
// parsed form, header list, body or GET, the callbacks' user pointer, the error buffer, the
// private pointer, the connection age). Making a handle and setting its
// options again for each request (libcurl's state of several kilobytes,
// reset piece by piece, and a copy of every string option) cost more than
// the rest of a short request.
//
// Each `CurlEasy` is the one owner of its handle; dropping it frees the
// handle. A transfer that ended cleanly (its response read to the end, after
// any redirects) hands its handle to `stock_easy_handle`, which clears the
// request's own options (no URL, URL handle, header list, body, user,
// private or error-buffer pointer stays) and keeps it in a process-wide stock that
// `take_easy_handle` serves first, the last stocked first (a forked child
// starts with a stock of its own: the parent's handles are never touched
// there). A handle whose
// transfer failed, ran out of memory or was aborted (its consumer let go,
// or was cancelled, mid-answer) is freed instead: whatever libcurl kept of
// a broken exchange goes with it. At most `kStockedEasyHandles` wait; the
// others are freed. A handle must be out of every multi handle when it is
// stocked or freed.
inline constexpr std::size_t kStockedEasyHandles = 256;

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// A handle from the stock, or a new one with the options every request
// shares; empty when libcurl cannot make one or refuses an option.
CurlEasy take_easy_handle();
// Clears the request's own options of `easy` and stocks it (or frees it
// when the stock is full).
void stock_easy_handle(CurlEasy easy) noexcept;

// Test seam: the handles made, taken from the stock, stocked and freed
// (after a transfer that did not end cleanly) since the process started.
struct EasyHandleCounts {
  std::uint64_t made = 0;
  std::uint64_t reused = 0;
  std::uint64_t stocked = 0;
  std::uint64_t freed = 0;
};
EasyHandleCounts easy_handle_counts();

// Above this many queued bytes the write callback pauses the transfer; the
// consumer resumes it once it has taken the queue below half.
inline constexpr std::size_t kPauseAboveBytes = std::size_t{1} << 20;

// The largest connect time-out libcurl takes, in milliseconds (about 24.8
// days): libcurl's default would end a connect after 300 s, and the client
// has no time-outs.
inline constexpr long kConnectTimeoutMs = 2147483647L;

// Queued bytes from which a body piece rings the doorbell at once rather
// than once the socket action that read it is over.
inline constexpr std::size_t kRingAtOnceBytes = std::size_t{16} << 10;

// Piece strings the consumer handed back, kept per transfer for the write
// callback to fill: a piece is then neither allocated on the I/O thread
// nor freed on the consumer's (glibc's free of another thread's memory
// takes that thread's arena lock, which the I/O thread holds for its next
// allocation). A stream whose consumer keeps up holds one piece at a time;
// two spares cover the one being parsed and the one arriving. Larger
// strings than `kSpareBufferBytes` are not kept: a transfer's spares stay
// small, whatever its largest piece.
inline constexpr std::size_t kSpareBuffers = 2;
inline constexpr std::size_t kSpareBufferBytes = std::size_t{16} << 10;

// At most this many redirects are followed; one more fails the send.
inline constexpr int kMaxRedirects = 10;

// The body pieces waiting for their consumer, oldest first: the first
// `kInline` in place, inside the transfer, and more (a consumer that fell
// behind) in a list made only then. A short answer's pieces thus cost the
// transfer no allocation of their own; a `std::deque` made two for each
// transfer, needed or not.
class PieceQueue {
 public:
  bool empty() const { return count_ == 0 && (!more_ || more_->empty()); }
  // Throws `std::bad_alloc` with the queue and `piece` as they were.
  void push(std::string&& piece) {
    if ((!more_ || more_->empty()) && count_ < kInline) {
      ring_[(first_ + count_) % kInline] = std::move(piece);
      ++count_;
      return;
    }
    // Newer than every piece in place: those leave first.
    if (!more_) more_.emplace();
    more_->push_back(std::move(piece));
  }
  // The oldest piece; the queue must not be empty.
  std::string pop() {
    if (count_ == 0) {
      std::string out = std::move(more_->front());
      more_->pop_front();
      return out;
    }
    std::string out = std::move(ring_[first_]);
    first_ = (first_ + 1) % kInline;
    --count_;
    return out;
  }
  void clear() {
    for (std::string& piece : ring_) piece = std::string();
    first_ = count_ = 0;
    more_.reset();
  }

 private:
  static constexpr std::size_t kInline = 4;
  std::array<std::string, kInline> ring_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::optional<std::deque<std::string>> more_;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
  struct Made {};

 public:
  struct Head {
    int status = 0;
    std::optional<std::string> content_type;
  };

  // Checks the request (URL scheme, headers), writes its header lines and
  // takes an easy handle for it. The doorbell is bound to `executor`, the
  // consumer's. Throws `std::bad_alloc` when memory runs out.
  static std::expected<std::shared_ptr<Transfer>, std::string> make(PostRequest request,
                                                                    asio::any_io_executor executor);
  // For `make` alone (one allocation for the transfer and its count).
  Transfer(Made, PostRequest request, asio::any_io_executor executor);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // ---- consumer side ----
  // The head, or the failure that ended the transfer before it. Both
  // throw `std::bad_alloc` when the I/O thread ran out of memory for what
  // the transfer received (after the pieces it held, for `next_piece`).
  asio::awaitable<std::expected<Head, std::string>> wait_head();
  asio::awaitable<std::optional<BodyPiece>> next_piece();
  // What `next_piece` would give without waiting, into `out`; false, with
  // `out` untouched, when it must wait (`arrival`). A ring kept since the
  // last look is taken here (the mailbox is looked at again). `spent` is
  // handed back as by `give_back`, in the same hold of `mutex_`.
  bool take_piece(std::optional<BodyPiece>& out, std::string spent);
  // Waits for the ring that follows a `take_piece` that said false.
  asio::awaitable<void> arrival() { return doorbell_.wait(); }
  // A piece already in the mailbox, without waiting.
  std::optional<std::string> take_queued_piece();
  // Keeps `piece` (cleared) for `on_write` to fill again, when fewer than
  // `kSpareBuffers` wait, it holds at most `kSpareBufferBytes` and the
  // consumer has not detached; else it is freed here. Takes `mutex_` (the
  // string is freed, when it is, after the lock is let go).
  void give_back(std::string piece) noexcept;
  // Stops delivery and drops the doorbell; true when the transfer was still
  // running (the caller then posts `CurlLoop::abort`).
  bool detach();
  std::optional<std::string> content_type() const;

  // ---- I/O thread ----
  CURL* easy() const { return easy_.get(); }
  enum class Next { Done, AddAgain };
  // Called once the handle has been removed from the multi handle after it
  // ended with `result`: follows a pending redirect (the handle is then
  // reconfigured and must be added again) or records the outcome.
  // A transfer that ends here hands its handle back: stocked when it ended
  // cleanly, else freed.
  Next finish(CURLcode result);
  // The handle could not be added or the loop could not start it.
  void fail(std::string description);
  // Aborted by the consumer: frees the handle now (never stocked).
  void release_handle();
  // Clears the paused mark before the thread resumes the handle.
  void resuming();
  // Ends the transfer for lack of memory (its outcome could not be
  // written): the consumer gets `std::bad_alloc`.
  void end_out_of_memory() noexcept;
  // The transfers whose doorbell a loop owes a ring, each once, in the order
  // their first change came. Owned by the loop, touched only by the thread
  // that drives it.
  using OwedRings = std::vector<std::shared_ptr<Transfer>>;
  // Where a ring goes is decided by the calling thread's scope of an owed
  // list (async/thread_scope.h): while a `ThreadScope<OwedRings>` lives,
  // the callbacks (and `finish`, `fail`) that run on this thread mark their
  // doorbells owed in its list. The thread that drives a loop makes one
  // around its libcurl calls. Outside one, a doorbell is rung at once.
  // Rings, once each, the doorbells owed in `owed` and drops the references
  // to their transfers. Called by the driving thread after each libcurl call
  // that may run callbacks. Out of memory, it throws `std::bad_alloc` and
  // the doorbells not rung stay owed.
  static void ring_owed(OwedRings& owed);

  // The transfer's place in its loop's list of active transfers, or
  // `kNotActive`: the driving thread's alone.
  static constexpr std::size_t kNotActive = static_cast<std::size_t>(-1);
  std::size_t active_slot() const { return active_slot_; }
  void set_active_slot(std::size_t slot) { active_slot_ = slot; }

  // libcurl's callbacks, set once on each handle (`take_easy_handle`);
  // `self` is the transfer.
  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);

 private:
  std::size_t on_header(std::string_view line);
  std::size_t on_write(const char* data, std::size_t size);
  // A callback could not hold what came: the transfer ends (libcurl sees a
  // write error) and its consumer gets `std::bad_alloc`. Allocates nothing.
  std::size_t ran_out_of_memory() noexcept;

  std::optional<std::string> configure();  // options of the current hop
  // Calls `fn(name, value)` for each header the current hop sends:
  // content-type, the caller's, the extra ones (`sent_headers_` after a
  // redirect).
  template <class Fn>
  void for_each_sent_header(Fn&& fn) const;
  // Writes the current hop's header lines, each ended by a NUL, into one
  // text and links the nodes of libcurl's header list over it.
  void write_header_lines();
  std::optional<std::string> follow_redirect(const std::string& target, int status);
  std::string describe(CURLcode result) const;
  // Marks the doorbell owed in the list of the loop being driven (no
  // mailbox lock held; allocates the first time the list grows), or rings
  // it now outside a drive.
  void defer_ring();
  // Rings the doorbell now (nothing once the consumer has detached); takes
  // the doorbell's lock only.
  void ring_now();
  // Moves the front piece into `out` (under mutex_); true when the consumer
  // has now caught up with a paused transfer and must post its resume.
  bool pop_piece(std::string& out);
  // Keeps `piece` as a spare when `give_back` would (under mutex_).
  void keep_spare(std::string& piece) noexcept;
  void finish_with(std::optional<std::string> failure);

  // Request, fixed or changed only by the I/O thread between hops.
  PostRequest request_;
  // The headers kept after a redirect (content-type, caller's, extra);
  // before one they are read from `request_`.
  HeaderList sent_headers_;
  bool redirected_ = false;
  bool post_ = true;
  std::string url_;  // URL of the current hop
  // `url_` parsed as libcurl would (CURLOPT_CURLU), shared by the requests
  // to one URL; null after a redirect.
  std::shared_ptr<const CURLU> url_handle_;
  int hops_ = 0;
  CurlEasy easy_;
  std::size_t active_slot_ = kNotActive;  // the driving thread only
  // libcurl's header list for the current hop: nodes of our own (libcurl
  // only reads the list) over the lines in one text.
  std::string header_text_;
  std::vector<curl_slist> header_nodes_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // Parse state of the current response's header blocks (I/O thread).
  int block_status_ = 0;
  std::optional<std::string> block_content_type_;
  std::optional<std::string> block_location_;
  std::optional<std::string> redirect_to_;
  int redirect_status_ = 0;
  std::optional<std::string> redirect_failure_;
  bool head_sent_ = false;

  // Mailbox.
  mutable std::mutex mutex_;
  // Closed by `detach`; its lock is never held with `mutex_`.
  Doorbell doorbell_;
  bool ring_owed_ = false;  // the driving thread only
  std::optional<Head> head_;
  PieceQueue pieces_;
  // Whether `pieces_` holds any, written with it: `take_queued_piece` finds
  // an empty queue (what most of its calls find) without the lock. A piece
  // that is being queued meanwhile is one still to come, which its ring
  // tells the consumer about.
  std::atomic<bool> queued_{false};
  // Handed back, cleared, for `on_write`: the first `spare_count_`.
  std::array<std::string, kSpareBuffers> spares_;
  std::size_t spare_count_ = 0;
  std::size_t queued_bytes_ = 0;
  bool paused_ = false;
  bool resume_posted_ = false;
  bool ended_ = false;                   // no more pieces will come
  std::optional<std::string> failure_;  // why it ended early, when it did
  bool failure_reported_ = false;
  bool out_of_memory_ = false;          // it ended for lack of memory
  bool detached_ = false;
};

}  // namespace orvalin::http::detail
