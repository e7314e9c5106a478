#include "http/internal/drive_role.h"

#include <unistd.h>

#include <cstdint>
#include <utility>

#include "async/blocking_lane.h"

namespace orvalin::http::detail {

void DriveRole::take() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  vacant_.wait(lock, [&] { return state_ == State::vacant; });
  --waiting_;
  state_ = State::driven;
}

void DriveRole::looked() noexcept {
  // Before the commands are taken: one queued after this writes again.
  wake_pending_.store(false);
}

bool DriveRole::leave() {
  std::lock_guard lock(mutex_);
  if (state_ != State::driven || waiting_ == 0) return false;
  state_ = State::away;
  away_.store(true);
  // Loaded after the store (`queued` does the reverse): a command queued
  // before it keeps the driver here, one queued after hands the role over.
  if (wake_pending_.load()) {
    away_.store(false);
    state_ = State::driven;
    return false;
  }
  return true;
}

DriveRole::Away::Away(DriveRole& role, bool& kept) noexcept : role_(role), kept_(kept), scope_(role) {}

DriveRole::Away::~Away() {
  std::lock_guard lock(role_.mutex_);
  kept_ = role_.state_ == State::away;
  if (kept_) {
    role_.away_.store(false);
    role_.state_ = State::driven;
  }
}

void DriveRole::wake() noexcept {
  if (!wake_pending_.exchange(true)) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

void DriveRole::queued() {
  wake();
  // Loaded after the store of `wake` (`leave` does the reverse).
  if (away_.load() && !away_here()) hand_over();
}

bool DriveRole::must_hand_over() const noexcept { return away_.load() && !away_here(); }

bool DriveRole::away_here() const noexcept {
  return ThreadScope<DriveRole>::current() == this && orvalin::detail::LaneResumeScope::current() == nullptr;
}

void DriveRole::hand_over() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::away) return;
    away_.store(false);
    state_ = State::vacant;
    ++hand_overs_;
  }
  vacant_.notify_one();
}

unsigned long DriveRole::hand_overs() const {
  std::lock_guard lock(mutex_);
  return hand_overs_;
}

}  // namespace orvalin::http::detail
