// The I/O thread running out of memory for what a transfer receives. This
// test program's global operator new can be armed to refuse every
// allocation above a size on the threads that did not exempt themselves:
// the I/O thread then cannot copy a body piece, as when memory runs out. An
// exception thrown inside libcurl's callback would end the program; the
// transfer ends instead, its consumer gets `std::bad_alloc`, and the I/O
// thread serves the next transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "http/transfer.h"
#include "http/tests/transfer_test_util.h"
#include "support/loopback_server.h"

namespace {

std::atomic<bool> g_refusing{false};
constexpr std::size_t kLargest = 8192;
thread_local bool t_exempt = false;

}  // namespace

void* operator new(std::size_t n) {
  if (n > kLargest && !t_exempt && g_refusing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace orvalin::http {
namespace out_of_memory_test {

using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;

// Every piece of the body, or "bad_alloc" when reading it ran out of memory.
std::string read_body(const std::string& url) {
  return run_coroutine([](std::string url) -> asio::awaitable<std::string> {
    PostRequest req;
    req.url = std::move(url);
    req.body = "{}";
    auto response = co_await post(std::move(req));
    if (!response) co_return "failed: " + response.error();
    std::string body;
    try {
      while (auto piece = co_await response->body.next_piece()) {
        if (!*piece) co_return "failed: " + piece->error();
        body += **piece;
      }
    } catch (const std::bad_alloc&) {
      co_return "bad_alloc";
    }
    co_return body;
  }(url));
}

TEST(TransferOutOfMemoryTest, APieceTheIoThreadCannotHoldFailsTheConsumerWithBadAlloc) {
  t_exempt = true;  // this thread reads: only the I/O thread is refused
  const std::string body(256 * 1024, 'x');
  LoopbackServer server([&](const RecordedRequest&) {
    t_exempt = true;
    return Reply::text(200, body);
  });
  g_refusing = true;
  const std::string refused = read_body(server.url("/x"));
  g_refusing = false;
  EXPECT_EQ(refused, "bad_alloc");
  // The I/O thread goes on.
  EXPECT_EQ(read_body(server.url("/x")), body);
}

}  // namespace out_of_memory_test
}  // namespace orvalin::http
