// Whole bodies read as text: decoded from the character set that the
// response's "content-type" names ("text/plain; charset=ISO-8859-1"), UTF-8
// when it names none or one the C library's iconv does not know. Bytes that
// are not valid in the character set become U+FFFD, so the result is always
// valid UTF-8.
//
//   decode_body("caf\xE9", "text/plain; charset=ISO-8859-1") == "caf\u00E9"
//   decode_body("a\xFFz", std::nullopt) == "a\uFFFDz"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalin::http {

// The "charset" parameter of a content-type value (quotes removed), or nothing.
std::optional<std::string> charset_of(std::string_view content_type);

// `bytes` with every ill-formed UTF-8 sequence (the longest start of a
// well-formed sequence, or one byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `bytes` decoded by the rule above.
std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type);

}  // namespace orvalin::http
