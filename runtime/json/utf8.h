// UTF-8 decoding and encoding, and the Unicode White_Space set, shared by
// every layer that reads or writes text as UTF-8 bytes.
//
// Model text is untrusted: it may hold bytes that are not well-formed UTF-8,
// and a streamed text may end inside a multi-byte character. These helpers
// never fail on such input: a byte that does not start a well-formed sequence
// is one character of its own (`kInvalidChar`), so every position the parsers
// stop at is either a character boundary of well-formed text or a lone byte.
//
// Whitespace is the Unicode White_Space set: TAB, LF, VT, FF, CR, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvalin::text {

inline constexpr char32_t kInvalidChar = 0xFFFFFFFF;

// One decoded character: its scalar value (or `kInvalidChar`) and its length
// in bytes (1 for an invalid byte).
struct Char {
  char32_t cp;
  std::size_t size;
};

// The character starting at byte `pos` (`pos < s.size()`). Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are invalid bytes.
Char decode_char(std::string_view s, std::size_t pos);

bool is_whitespace(char32_t cp);

// Bytes of the whitespace character starting at `pos`, or 0 when the
// character there is not whitespace (or `pos` is at the end).
std::size_t whitespace_at(std::string_view s, std::size_t pos);

// Bytes of the whitespace character ending exactly at `end`, or 0.
std::size_t whitespace_before(std::string_view s, std::size_t end);

// `s` without leading and trailing whitespace, without leading whitespace
// only, and without trailing whitespace only. An invalid byte is never
// whitespace.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Appends the UTF-8 form of `cp` to `out`. `cp` must be a scalar value (at
// most U+10FFFF; surrogates are encoded as their three bytes, which the
// callers never pass).
void append_utf8(std::string& out, char32_t cp);

// Length in bytes of a multi-byte sequence that the text ends inside of (a
// lead byte and fewer continuation bytes than it announces), else 0. A text
// still being streamed may end so; the next chunk completes the character.
std::size_t incomplete_tail_length(std::string_view s);

// The description of the first ill-formed UTF-8 sequence in `bytes`, or
// nothing when all of it is UTF-8:
//   "invalid utf-8 sequence of N bytes from index I"
// where I is the offset at which the valid text ends and N the length of the
// longest start of a well-formed sequence there (at least 1); or, when the
// text ends inside a sequence that could still be completed,
//   "incomplete utf-8 byte sequence from index I".
// The stream drivers put it after their own prefix when a line is not UTF-8.
//   utf8_error("data: \xFF\n")     == "invalid utf-8 sequence of 1 bytes from index 6"
//   utf8_error("data: \xE2\x82\n") == "invalid utf-8 sequence of 2 bytes from index 6"
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace orvalin::text
