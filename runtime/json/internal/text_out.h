// The text a writer appends to (internal): the caller's string, sized
// ahead in large steps and written through its data, then cut to what was
// written when the writer is done with it. A string's own appends are a
// call each, and a short value makes several of them.
//
//   std::string text = "a";
//   {
//     TextOut out(text);
//     out.put(':');
//     out.put(" b");
//   }  // text == "a: b"
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace orvalin::json_detail {

class TextOut {
 public:
  explicit TextOut(std::string& text) : text_(text), size_(text.size()) {}
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;
  ~TextOut() { text_.resize(size_); }

  std::size_t size() const { return size_; }
  // Forgets what was written from byte `at` on.
  void cut(std::size_t at) { size_ = at; }

  [[gnu::always_inline]] void room(std::size_t more) {
    if (text_.size() - size_ < more) grow(more);
  }
  [[gnu::always_inline]] void put(char c) {
    room(1);
    text_[size_++] = c;
  }
  [[gnu::always_inline]] void put(std::string_view s) {
    room(s.size());
    std::memcpy(text_.data() + size_, s.data(), s.size());
    size_ += s.size();
  }
  void put(std::size_t count, char c) {
    room(count);
    std::memset(text_.data() + size_, c, count);
    size_ += count;
  }
  // `s` put in at byte `at`, what follows moved on.
  void insert(std::size_t at, std::string_view s) {
    room(s.size());
    std::memmove(text_.data() + at + s.size(), text_.data() + at, size_ - at);
    std::memcpy(text_.data() + at, s.data(), s.size());
    size_ += s.size();
  }
 private:
  // Taken in steps of 64 KiB within the capacity; past it, the string
  // grows as it would, by doubling. The bytes taken are not cleared: each
  // is written before the text is cut to what was written.
  [[gnu::noinline]] void grow(std::size_t more) {
    constexpr std::size_t kStep = 64 * 1024;
    const std::size_t size = std::max(size_ + more, std::min(text_.capacity(), size_ + more + kStep));
    text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }

  std::string& text_;
  std::size_t size_;
};

}  // namespace orvalin::json_detail
