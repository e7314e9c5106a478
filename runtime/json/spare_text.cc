#include "json/spare_text.h"

#include <atomic>
#include <memory>
#include <new>
#include <utility>

namespace orvalin {

namespace {

// The kept buffer, owned by whoever exchanges it out.
std::atomic<std::string*> g_kept{nullptr};

}  // namespace

std::string take_spare_text() noexcept {
  std::unique_ptr<std::string> kept(g_kept.exchange(nullptr, std::memory_order_acquire));
  if (!kept) return {};
  return std::move(*kept);
}

void keep_spare_text(std::string&& text) noexcept {
  const std::size_t capacity = text.capacity();
  if (capacity < kSpareTextMin || capacity > kSpareTextMax) return;
  text.clear();
  std::unique_ptr<std::string> offered;
  try {
    offered = std::make_unique<std::string>();
  } catch (const std::bad_alloc&) {
    return;
  }
  offered->swap(text);
  std::unique_ptr<std::string> before(g_kept.exchange(offered.release(), std::memory_order_acq_rel));
  // Another thread may take what was just put in at once, so only the
  // capacity noted beforehand is compared. A larger one kept before goes
  // back; whatever that displaces is freed.
  if (before && before->capacity() > capacity) {
    std::unique_ptr<std::string> displaced(g_kept.exchange(before.release(), std::memory_order_acq_rel));
  }
}

void drop_spare_text() noexcept {
  std::unique_ptr<std::string> kept(g_kept.exchange(nullptr, std::memory_order_acquire));
}

}  // namespace orvalin
