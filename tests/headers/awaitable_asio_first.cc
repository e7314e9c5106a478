// Asio before any standard header: the include order that once made Asio
// pair its allocations differently from the rest of the program.
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "awaitable_frames.h"

namespace orvalin::testing {

asio::awaitable<std::string> asio_first_text(int count) {
  if (count <= 0) co_return std::string();
  std::string text = co_await asio_first_text(count - 1);
  text.push_back(static_cast<char>('a' + (count - 1) % 26));
  co_return text;
}

bool asio_first_uses_aligned_alloc() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  return true;
#else
  return false;
#endif
}

}  // namespace orvalin::testing
