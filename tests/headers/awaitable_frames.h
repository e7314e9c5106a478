// Coroutines defined in a file that includes Asio before any standard
// header (awaitable_asio_first.cc), awaited from one that includes the
// standard headers first (awaitable_alloc_test.cc).
//
// Asio allocates each coroutine frame through its per-thread recycling
// cache and frees it wherever the frame ends. With the choice between
// aligned_alloc/free and operator new/delete depending on include order,
// a frame allocated in one file and freed by code compiled in the other
// would be freed by the wrong function (AddressSanitizer's
// alloc-dealloc-mismatch); the project defines
// ASIO_DISABLE_STD_ALIGNED_ALLOC so both files choose new/delete.
//
//   std::string text = co_await orvalin::testing::asio_first_text(3);   // "abc"
#pragma once

#include <asio/awaitable.hpp>
#include <string>

namespace orvalin::testing {

// The first `count` letters of the alphabet, built over `count` nested
// awaits (one frame each), so frames are allocated and freed in turn.
asio::awaitable<std::string> asio_first_text(int count);

// Whether Asio chose aligned_alloc in awaitable_asio_first.cc.
bool asio_first_uses_aligned_alloc();

}  // namespace orvalin::testing
