#include "bridge/shared_runtime.h"

#include <utility>

#include "async/blocking_pool.h"
#include "async/process_generation.h"
#include "bridge/internal/bridge_texts.h"
#include "http/curl_loop.h"

namespace orvalin {

SharedRuntimeCell::SharedRuntimeCell(StartFn start) : start_(std::move(start)) {}

std::expected<SharedRuntimePtr, std::string> SharedRuntimeCell::get() {
  // call_once makes later callers wait for the first outcome; it publishes
  // runtime_ and failure_, which never change afterwards.
  std::call_once(once_, [this] {
    if (auto started = start_(); started) {
      runtime_ = std::make_shared<const SharedRuntime>();
    } else {
      failure_ = std::string(bridge_texts::kRuntimeStartFailed) + started.error();
    }
    start_ = nullptr;  // never tried again
  });
  if (runtime_) return runtime_;
  return std::unexpected(failure_);
}

SharedRuntimeCell& SharedRuntimeCell::process() {
  // Leaked on purpose: bridges may still be released while statics are
  // destroyed at exit. One per process: a forked child starts its own I/O
  // loop at its first object (the parent's has no thread there).
  static constinit PerProcess<SharedRuntimeCell> cell;
  return cell.get([] {
    return new SharedRuntimeCell([]() -> std::expected<void, std::string> {
      // A thread bound the host set and this process cannot mean refuses
      // every object, before any work could run with another bound.
      if (const auto& bound = process_thread_bound(); !bound) return std::unexpected(bound.error());
      return http::CurlLoop::start();
    });
  });
}

}  // namespace orvalin
