#include "http/internal/socket_watch.h"

#include <sys/epoll.h>

#include <cerrno>

namespace orvalin::http::detail {

void SocketWatch::update(CURL* easy, curl_socket_t fd, int what) {
  if (fd < 0) return;
  const auto slot = static_cast<std::size_t>(fd);
  if (what == CURL_POLL_REMOVE) {
    // Out of the set since `removing`, maybe closed since, its number maybe
    // another socket's: not touched again.
    if (easy == removing_ && easy != nullptr) return;
    if (watched(fd)) forget(fd);
    return;
  }
  epoll_event ev{};
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
  ev.data.fd = fd;
  // libcurl names the transfer in every call; a null one still counts as
  // registered.
  CURL* owner = easy != nullptr ? easy : static_cast<CURL*>(this);
  if (!watched(fd)) {
    if (slot >= owner_.size()) owner_.resize(slot + 1, nullptr);
    owner_[slot] = owner;
    // A descriptor closed without a removal left the set on its own; one
    // registered unbeknown to the table is changed instead.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
    }
  } else {
    owner_[slot] = owner;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }
  }
}

void SocketWatch::removing(CURL* easy) {
  removing_ = easy;
  // A transfer has a socket or two in the set (a connection, or the
  // attempts of one being made); the table has one slot per number up to
  // the highest seen, which an abort can afford to look through.
  for (std::size_t slot = 0; slot < owner_.size(); ++slot) {
    if (owner_[slot] == easy) forget(static_cast<curl_socket_t>(slot));
  }
}

void SocketWatch::forget(curl_socket_t fd) {
  owner_[static_cast<std::size_t>(fd)] = nullptr;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace orvalin::http::detail
