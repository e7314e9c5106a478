// The epoll registrations of a loop's sockets (http/internal/socket_watch.h)
// on a real epoll set, with socket pairs standing for libcurl's sockets and
// null-free tags for its transfers: what the set reports ready after the
// calls libcurl makes, above all when a removal comes after libcurl closed
// the socket and its number already belongs to a newer one.
#include "http/internal/socket_watch.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <gtest/gtest.h>
#include <vector>

namespace orvalin::http::detail {
namespace socket_watch_test {

// Two transfers, as libcurl names them (only compared, never used).
int tag_a = 0;
int tag_b = 0;
CURL* const kA = &tag_a;
CURL* const kB = &tag_b;

// A connected pair: `mine` stands for libcurl's socket; a byte written to
// `peer` makes it readable. Closed at the end, unless closed before.
struct Pair {
  int mine = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    mine = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    if (mine >= 0) ::close(mine);
    if (peer >= 0) ::close(peer);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  void make_readable() const { ASSERT_EQ(::write(peer, "x", 1), 1); }
  // libcurl's plain close of its socket.
  void close_mine() {
    ::close(mine);
    mine = -1;
  }
};

struct Epoll {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  ~Epoll() { ::close(fd); }
  // The numbers the set reports ready now (no wait).
  std::vector<int> ready() const {
    std::array<epoll_event, 16> events{};
    const int n = ::epoll_wait(fd, events.data(), static_cast<int>(events.size()), 0);
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(events[i].data.fd);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A transfer aborted while its connection is being made: libcurl closes the
// socket, then sends the removal. Meanwhile the number went to a newer
// socket of another transfer, registered under it: the late removal must
// leave that registration alone.
TEST(SocketWatchTest, RemovalAfterTheCloseLeavesTheNumbersNewSocketWatched) {
  Epoll ep;
  SocketWatch watch(ep.fd);
  Pair old_socket;
  const int number = old_socket.mine;
  watch.update(kA, number, CURL_POLL_OUT);
  EXPECT_EQ(ep.ready(), std::vector<int>{number});

  watch.removing(kA);
  EXPECT_FALSE(watch.watched(number));
  EXPECT_EQ(ep.ready(), std::vector<int>{});
  Pair fresh;  // made before the close, so that it gets other numbers
  old_socket.close_mine();
  // The number now holds a newer socket, watched for another transfer.
  ASSERT_EQ(::dup2(fresh.mine, number), number);
  ::close(fresh.mine);
  fresh.mine = number;
  watch.update(kB, number, CURL_POLL_IN);
  watch.update(kA, number, CURL_POLL_REMOVE);
  watch.removed();

  EXPECT_TRUE(watch.watched(number));
  fresh.make_readable();
  EXPECT_EQ(ep.ready(), std::vector<int>{number});
  // The newer socket's own removal still takes it out.
  watch.update(kB, number, CURL_POLL_REMOVE);
  EXPECT_EQ(ep.ready(), std::vector<int>{});
}

// `removing` takes out every socket of that transfer (a connection being
// made may have two attempts) and no other; the other transfers' removals
// meanwhile, and every removal after `removed`, act as usual.
TEST(SocketWatchTest, RemovingTakesOutThatTransfersSocketsOnly) {
  Epoll ep;
  SocketWatch watch(ep.fd);
  Pair a1, a2, b1, b2;
  for (const Pair* p : {&a1, &a2, &b1, &b2}) p->make_readable();
  watch.update(kA, a1.mine, CURL_POLL_OUT);
  watch.update(kA, a2.mine, CURL_POLL_INOUT);
  watch.update(kB, b1.mine, CURL_POLL_IN);
  watch.update(kB, b2.mine, CURL_POLL_IN);

  watch.removing(kA);
  std::vector<int> b_both{b1.mine, b2.mine};
  std::sort(b_both.begin(), b_both.end());
  EXPECT_EQ(ep.ready(), b_both);
  watch.update(kB, b1.mine, CURL_POLL_REMOVE);
  EXPECT_EQ(ep.ready(), std::vector<int>{b2.mine});
  watch.removed();

  // A's numbers, watched again (a later transfer's), leave on removal.
  watch.update(kA, a1.mine, CURL_POLL_IN);
  EXPECT_TRUE(watch.watched(a1.mine));
  watch.update(kA, a1.mine, CURL_POLL_REMOVE);
  EXPECT_FALSE(watch.watched(a1.mine));
  EXPECT_EQ(ep.ready(), std::vector<int>{b2.mine});
}

// A socket closed with no removal at all left the set with its close: the
// number's next socket is registered anew, whatever the table remembered.
TEST(SocketWatchTest, NumberClosedWithoutRemovalIsWatchedAgainForItsNextSocket) {
  Epoll ep;
  SocketWatch watch(ep.fd);
  Pair old_socket;
  const int number = old_socket.mine;
  watch.update(kA, number, CURL_POLL_IN);
  Pair fresh;
  old_socket.close_mine();
  ASSERT_EQ(::dup2(fresh.mine, number), number);
  ::close(fresh.mine);
  fresh.mine = number;

  watch.update(kB, number, CURL_POLL_IN);
  fresh.make_readable();
  EXPECT_EQ(ep.ready(), std::vector<int>{number});
}

}  // namespace socket_watch_test
}  // namespace orvalin::http::detail
