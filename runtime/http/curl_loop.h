// The process-wide HTTP I/O threads: each loop drives one libcurl multi
// handle, all started on first use and never stopped (they live until the
// process ends, also as the shared runtime the binding starts at its first
// construction). One loop per four CPUs the process may use (usable_cpus.h),
// from one to four: a single one cannot keep up with a thousand streams at
// once. A transfer belongs to one
// loop for its whole life (picked from its address), so all that is said
// below of "the thread" holds per transfer.
//
// Each loop has two threads: "the I/O thread" is the one that holds the
// loop's driver role, and the other waits for the role. When the I/O thread
// rings the doorbell of the only transfer its loop holds (or of one that
// just ended, leaving none), it runs the consumer's resumed work itself
// (task_runtime.h's `TaskWorkCatch`) instead of waking a task worker for
// it: a lone request's response costs one thread wake-up, not two. While it
// runs that work it counts as a task thread (`on_task_thread`), and a
// command from another thread hands the role to the loop's other thread,
// which waits for the sockets meanwhile: no other transfer waits for that
// consumer. The hand-over's states, who moves each, and why no wake-up is
// lost are in one table, in internal/drive_role.h.
//
// The consumers that the rings of one turn resume are handed to the task
// pool as one batch (task_runtime.h's `TaskWorkCatch::Keep::batch`): one
// woken worker resumes them all, where each used to wake a worker of its
// own; a consumer about to block gives the rest of the batch back first.
//
// Transfers (transfer_state.h) reach the thread through commands: add,
// abort and resume. A command is carried out at once on the consumer's own
// thread when no other thread drives the loop at that moment (the loop's
// drive lock is free: the I/O thread is waiting for its sockets), so a
// consumer starts its own transfer, writing the request from where it will
// read the response, and the I/O thread is not woken for it; only when the
// loop is being driven is the command queued under a mutex for the I/O
// thread, which is woken through an eventfd. Only the thread that holds the
// drive lock touches an easy handle once it has been added, and the lock is
// never held while waiting. The I/O thread alone waits for the sockets, so
// a consumer that stalls (or a worker that never comes back to a transfer)
// never holds up the other transfers.
// The thread drives libcurl through its socket interface (an epoll set of the
// sockets libcurl asks to watch, `curl_multi_socket_action` for each ready
// one and for libcurl's timer, `curl_multi_info_read`), so a wake-up costs the
// ready sockets, not every transfer in flight; it runs the transfers'
// callbacks, which only fill the transfers' mailboxes; parsing happens in the
// consumers.
//
// Each thread keeps finished connections open for the next transfers to the
// same origin (libcurl checks that one is still alive before reusing it):
// four per transfer in flight, as libcurl does on its own, but never fewer
// than `kIdleConnectionsPerThread`. With libcurl's rule alone, the end of a
// crowd of runs closed almost every connection, and the next crowd paid a
// connection (and a TLS handshake) per request again.
//
// A connection that has waited `kIdleConnectionTime` for its next transfer
// is closed, whether other transfers run or none at all: a process that
// stops talking to a server (its agents released) holds no socket for it
// after that time. The thread closes them on a timer of its own, set when a
// transfer ends, so this costs a request nothing. A connection in use is
// never closed, however long its transfer waits for the next bytes; and a
// connection that has waited longer is never reused either.
//
//   if (auto started = CurlLoop::start(); !started) return fail(started.error());
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace orvalin::http {

namespace detail {
class Transfer;

// The CURLOPT_MAXAGE_CONN that closes a connection, instead of reusing it,
// once it has been idle for `idle`: libcurl counts whole seconds and closes
// when the count exceeds the option.
long max_age_option(std::chrono::seconds idle);
}  // namespace detail

// Idle connections one I/O thread keeps for reuse (four threads at most).
inline constexpr long kIdleConnectionsPerThread = 128;

// How long a finished connection stays open without a transfer (as long as
// common HTTP clients keep theirs). It is closed within a few seconds after
// that time.
inline constexpr std::chrono::seconds kIdleConnectionTime{60};

class CurlLoop {
 public:
  // Starts the threads on the first call. Every later call returns the first
  // outcome: a failure (libcurl cannot be initialised, a thread cannot be
  // made) is remembered and never retried. A forked child starts loops of
  // its own at its first call, with multi handles and connections of their
  // own, and never touches the parent's (async/process_generation.h).
  [[nodiscard]] static std::expected<void, std::string> start();

  // Test seam: while set, and as long as the thread has not started, `start`
  // fails with `description` without remembering it. `std::nullopt` clears it.
  static void inject_start_failure(std::optional<std::string> description);

  // The idle time in force: `kIdleConnectionTime`, unless a test changed it.
  static std::chrono::seconds idle_time();
  // Test seam: sets the idle time (at least one second) for the transfers
  // that end from now on; `kIdleConnectionTime` puts it back. Never called
  // outside tests.
  static void set_idle_time_for_tests(std::chrono::seconds idle);

  // Commands, from any thread; `start` must have succeeded. Each is carried
  // out on the calling thread when the loop is free, else by the I/O
  // thread (above); `add` may throw `std::bad_alloc`. `add` hands the
  // transfer to the loop, which keeps it until it ends or is aborted;
  // `abort` removes it and frees its handle at once (its connection closes);
  // `resume` lifts a pause that the transfer's write callback asked for.
  static void add(std::shared_ptr<detail::Transfer> transfer);
  // Test seam: how many commands were carried out on their caller's thread
  // since the start (the others went to an I/O thread).
  static std::uint64_t commands_run_in_place();
  static void abort(std::shared_ptr<detail::Transfer> transfer);
  static void resume(std::shared_ptr<detail::Transfer> transfer);

  // Whether the calling thread is one of the loops' threads (which never
  // end, also while they run a consumer's work away from their loop).
  static bool on_io_thread() noexcept;
};

}  // namespace orvalin::http
