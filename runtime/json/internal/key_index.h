// A hash index from object keys to member positions (internal). Objects with
// many keys are built through it so that finding a repeated key stays O(1);
// small objects are scanned linearly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace orvalin::json_detail {

inline constexpr std::size_t kLinearScanLimit = 16;

// `KeyAt(i)` gives the key of member i of the object being indexed.
template <class KeyAt>
class KeyIndex {
 public:
  explicit KeyIndex(KeyAt key_at) : key_at_(key_at) {}

  // The position of `key` among members [0, count), or `npos`.
  // `count` is the object's current size; the index catches up with members
  // added since the last call.
  std::size_t find(std::string_view key, std::size_t count) {
    if (count < kLinearScanLimit && slots_.empty()) {
      for (std::size_t i = 0; i < count; ++i)
        if (key_at_(i) == key) return i;
      return npos;
    }
    catch_up(count);
    std::size_t mask = slots_.size() - 1;
    std::size_t h = hash(key);
    std::uint32_t tag = fragment(h);
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
      const Slot& slot = slots_[s];
      if (slot.index == 0) return npos;
      if (slot.tag == tag && key_at_(slot.index - 1) == key) return slot.index - 1;
    }
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  // A slot holds the member's position + 1 (0 = empty) and the upper hash
  // bits, so that most probes never touch the key text.
  struct Slot {
    std::uint32_t index = 0;
    std::uint32_t tag = 0;
  };

  static std::size_t hash(std::string_view k) { return std::hash<std::string_view>{}(k); }
  static std::uint32_t fragment(std::size_t h) { return static_cast<std::uint32_t>(h >> 32); }

  void catch_up(std::size_t count) {
    if (count == indexed_) return;
    if (slots_.empty() || count * 2 > slots_.size()) {
      std::size_t size = 64;
      while (size < count * 3) size *= 2;
      slots_.assign(size, Slot{});
      indexed_ = 0;
    }
    std::size_t mask = slots_.size() - 1;
    for (; indexed_ < count; ++indexed_) {
      std::size_t h = hash(key_at_(indexed_));
      std::size_t s = h & mask;
      while (slots_[s].index != 0) s = (s + 1) & mask;
      slots_[s] = Slot{static_cast<std::uint32_t>(indexed_ + 1), fragment(h)};
    }
  }

  KeyAt key_at_;
  std::vector<Slot> slots_;
  std::size_t indexed_ = 0;
};

}  // namespace orvalin::json_detail
