#include "core-types/thread_start.h"

#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvalin {
namespace {

// The refusal texts of `start_guarded`.
constexpr std::string_view kNoStarter = "no thread starter";
constexpr std::string_view kUnknownFailure = "unknown failure";

}  // namespace

std::expected<std::thread, std::string> start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::thread, std::string> start_guarded(const ThreadStarter& starter, std::function<void()> body) {
  // A replacement starter, or a copy of the body it makes, may throw: that
  // is a refusal too, so that no started thread is left unjoined.
  try {
    if (!starter) return std::unexpected(std::string(kNoStarter));
    return starter(std::move(body));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string(kUnknownFailure));
  }
}

}  // namespace orvalin
