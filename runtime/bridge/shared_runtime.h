// The shared runtime: the process-wide HTTP I/O loop (http/curl_loop.h),
// started by the first bridge that is built and held by every bridge.
//
// `SharedRuntimeCell` runs its start function at most once, at the first
// `get`; callers that arrive meanwhile wait for that outcome. Success gives
// every caller a handle to the same `SharedRuntime`; failure is remembered
// as "Failed to start the shared runtime: " + the start function's
// description, and every later `get` returns that same text without trying
// again. Nothing ever empties the cell.
//
// `SharedRuntimeCell::process()` is the one cell of the process (a forked
// child gets a new one at its first call, whose start starts the child's
// own loop: async/process_generation.h), whose start
// function first checks the blocking pool's bound (`process_thread_bound`,
// async/blocking_pool.h: an ORVALIN_MAX_BLOCKING_THREADS the process cannot
// use fails with that error's text) and then calls `http::CurlLoop::start`.
// Tests make cells of their own with an injected start function:
//
//   SharedRuntimeCell cell([] { return std::unexpected(std::string("no threads")); });
//   cell.get().error() == "Failed to start the shared runtime: no threads"  // twice, one start
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvalin {

// A started runtime. It owns nothing: the I/O loop it stands for is
// process-wide and lives until the process ends. Holding a handle says that
// the loop was started.
class SharedRuntime {};
using SharedRuntimePtr = std::shared_ptr<const SharedRuntime>;

class SharedRuntimeCell {
 public:
  // Starts the runtime; the error is the system's description of the failure.
  using StartFn = std::function<std::expected<void, std::string>()>;

  explicit SharedRuntimeCell(StartFn start);
  SharedRuntimeCell(const SharedRuntimeCell&) = delete;
  SharedRuntimeCell& operator=(const SharedRuntimeCell&) = delete;

  // The runtime, started on the first call; or the remembered failure text.
  [[nodiscard]] std::expected<SharedRuntimePtr, std::string> get();

  // The process's cell (start: http::CurlLoop::start); a forked child's
  // own. Never destroyed.
  static SharedRuntimeCell& process();

 private:
  std::once_flag once_;
  StartFn start_;
  SharedRuntimePtr runtime_;
  std::string failure_;
};

}  // namespace orvalin
