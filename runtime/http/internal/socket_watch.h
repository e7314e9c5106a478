// The epoll registrations of the sockets libcurl asks one HTTP loop
// (curl_loop.cc) to watch, by descriptor number, each with the transfer
// that asked for it. Internal to the HTTP module; each loop has one, touched
// only by the thread that drives the loop.
//
// libcurl's socket callback goes to `update`: a socket to watch joins the
// set (or has its events changed), a removed one leaves it. libcurl
// normally removes a socket while it is still open, before closing it. One
// path does it the other way round: a transfer taken out of the multi
// handle while its connection is still being made has that socket closed
// by libcurl first (with a plain close, past the close callback), and the
// removal comes after, for a number that is no longer the loop's: another
// thread may have got it from accept() or socket() meanwhile, or a newer
// socket of this loop may hold it and be registered under it. So a
// transfer leaves the multi handle between `removing` and `removed`:
// `removing` takes its sockets out of the set while they are all still
// open, and the removals libcurl sends for that transfer until `removed`
// are ignored; a number that another transfer's socket holds by then keeps
// its registration.
//
// libcurl tears a connection still being made down the same way when its
// connect timeout expires, inside a socket action: the removal then
// follows the close in that same call, before any socket is opened, so no
// socket of this loop can hold the number yet; the epoll_ctl finds it
// closed, or held by another thread's descriptor that is not in this set,
// and changes nothing.
//
// A socket closed with no removal at all leaves the epoll set on its own
// (the kernel drops it); its number coming back for a new socket is taken
// as new (`update` falls back from one epoll_ctl operation to the other).
//
//   SocketWatch watch(epoll_fd);
//   watch.update(easy, fd, CURL_POLL_IN);  // from the socket callback
//   watch.removing(easy);
//   curl_multi_remove_handle(multi, easy);
//   watch.removed();
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <vector>

namespace orvalin::http::detail {

class SocketWatch {
 public:
  explicit SocketWatch(int epoll_fd) : epoll_fd_(epoll_fd) {}
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // What libcurl's socket callback says of `fd` for `easy`: CURL_POLL_IN,
  // _OUT or _INOUT to watch it for that, CURL_POLL_REMOVE to forget it.
  // Throws `std::bad_alloc` (the table grows to the highest number seen)
  // with nothing changed.
  void update(CURL* easy, curl_socket_t fd, int what);

  // `easy` is about to leave the multi handle: its sockets leave the set
  // now, and libcurl's removals for it are ignored until `removed`.
  void removing(CURL* easy);
  void removed() { removing_ = nullptr; }

  // Whether `fd` is registered in the set, by this table.
  bool watched(curl_socket_t fd) const {
    return fd >= 0 && static_cast<std::size_t>(fd) < owner_.size() && owner_[static_cast<std::size_t>(fd)] != nullptr;
  }

 private:
  void forget(curl_socket_t fd);

  int epoll_fd_;
  // The transfer that last asked to watch each number, null when it is not
  // in the set: libcurl removes a kept connection's socket at the end of
  // each transfer and adds it again at the next, which a map would pay with
  // an allocation each.
  std::vector<CURL*> owner_;
  CURL* removing_ = nullptr;
};

}  // namespace orvalin::http::detail
