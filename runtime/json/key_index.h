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
    for (std::size_t s = hash(key) & mask;; s = (s + 1) & mask) {
      std::uint32_t v = slots_[s];
      if (v == 0) return npos;
      if (key_at_(v - 1) == key) return v - 1;
    }
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  static std::size_t hash(std::string_view k) { return std::hash<std::string_view>{}(k); }

  void catch_up(std::size_t count) {
    if (count == indexed_) return;
    if (slots_.empty() || count * 2 > slots_.size()) {
      std::size_t size = 64;
      while (size < count * 4) size *= 2;
      slots_.assign(size, 0);
      indexed_ = 0;
    }
    std::size_t mask = slots_.size() - 1;
    for (; indexed_ < count; ++indexed_) {
      std::size_t s = hash(key_at_(indexed_)) & mask;
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<std::uint32_t>(indexed_ + 1);
    }
  }

  KeyAt key_at_;
  std::vector<std::uint32_t> slots_;
  std::size_t indexed_ = 0;
};

}  // namespace orvalin::json_detail
