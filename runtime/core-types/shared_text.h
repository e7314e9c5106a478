// A text that its holders share and nobody changes: copying it copies a
// pointer, never the bytes.
//
// The session keeps each turn's input as one, and the messages of a model
// call hold the same texts: a results block of some megabytes is then made
// once, moved into the session, and read from there by the request writer,
// not copied for every request that carries it. A holder that wants another
// text assigns a new one; every other holder keeps the text it had, so a
// message list built under the session's lock stays valid once the lock is
// let go, whatever the session does next.
//
// An empty text holds nothing (no allocation). Equality is the bytes'.
// Reading it from JSON (`json_read`) takes a string, as for std::string.
//
//   SharedText block = std::move(text);   // the bytes moved, not copied
//   SharedText again = block;             // again.str().data() == block.str().data()
//   block = "other";                      // `again` still holds the first text
//   write_json_string(again, out);        // read as a std::string_view
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/source.h"

namespace orvalin {

class SharedText {
 public:
  SharedText() = default;
  // Takes `text` (moved in, so its bytes stay where they are).
  SharedText(std::string text);  // NOLINT(google-explicit-constructor)
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  // A copy of the viewed bytes.
  explicit SharedText(std::string_view text) : SharedText(std::string(text)) {}

  // The text; the empty string when it is empty.
  const std::string& str() const noexcept;
  operator std::string_view() const noexcept { return str(); }  // NOLINT(google-explicit-constructor)
  bool empty() const noexcept { return text_ == nullptr; }
  std::size_t size() const noexcept { return text_ ? text_->size() : 0; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.str() == b.str(); }
  // Any text: std::string, std::string_view, a literal.
  template <class T>
    requires(std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, SharedText>)
  friend bool operator==(const SharedText& a, const T& b) noexcept {
    return a.str() == std::string_view(b);
  }

 private:
  std::shared_ptr<const std::string> text_;
};

// The text as it is, for logs and test messages.
std::ostream& operator<<(std::ostream& os, const SharedText& text);

// A JSON string, read as a std::string is.
JsonResult<void> json_read(Source& s, SharedText& out);

}  // namespace orvalin
