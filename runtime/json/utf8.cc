/*
 * Decodes, validates and encodes UTF-8, and finds Unicode whitespace by byte position.
 * `decode_char` is the base step: `whitespace_at` uses it to size a whitespace character,
 * `whitespace_before` probes it two and three bytes back, and the trim functions repeat those two
 * until they return 0. `incomplete_tail_length` decodes a padded copy of a trailing fragment to
 * tell a cut-off character from a bad one. `utf8_error` checks lead and second-byte ranges alone
 * and reports the first ill-formed sequence.
 */
#include "json/utf8.h"

#include <cstdint>
#include <cstring>

namespace orvalin::text {
namespace {

// A continuation byte has the top two bits 10, i.e. 0x80..0xBF.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Expected sequence length announced by a lead byte, or 0 for a byte that
// cannot start a sequence.
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they only start overlong two-byte forms, so `decode_char`
  // checks overlongs for lengths 3 and 4 alone.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

}  // namespace

Char decode_char(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const std::size_t len = sequence_length(b0);
  if (len == 1) return {b0, 1};
  // A bad lead or a sequence cut off by the end counts as one invalid byte, so callers advance by
  // 1 and resynchronise at the next byte.
  if (len == 0 || pos + len > s.size()) return {kInvalidChar, 1};
  // Keeps the payload bits of the lead: len 2 masks with 0x1F, len 3 with 0x0F, len 4 with 0x07.
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!is_continuation(b)) return {kInvalidChar, 1};
    // E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  // F4 90 80 80 decodes to 0x110000, above the limit, and is rejected here.
  if (overlong || surrogate || cp > 0x10FFFF) return {kInvalidChar, 1};
  return {cp, len};
}

bool is_whitespace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::size_t whitespace_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  // Non-ASCII whitespace only starts with C2 (U+0085, U+00A0), E1 (U+1680), E2 (U+2000..U+205F) or
  // E3 (U+3000), so other bytes skip the decode.
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
  const Char c = decode_char(s, pos);
  return (c.cp != kInvalidChar && is_whitespace(c.cp)) ? c.size : 0;
}

std::size_t whitespace_before(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return (last == ' ' || (last >= 0x09 && last <= 0x0D)) ? 1 : 0;
  // Every multi-byte whitespace character is 2 or 3 bytes long.
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    // Requiring the size to equal `len` makes the character found end exactly at `end`.
    if (whitespace_at(s, end - len) == len) return len;
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t b = 0;
  while (std::size_t n = whitespace_at(s, b)) b += n;
  return s.substr(b);
}

std::string_view trim_end(std::string_view s) {
  std::size_t e = s.size();
  while (std::size_t n = whitespace_before(s, e)) e -= n;
  return s.substr(0, e);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // For a scalar value, cp >> 18 is at most 4, so the lead is at most 0xF4.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t incomplete_tail_length(std::string_view s) {
  // A truncated sequence is at most 3 bytes: a lead byte and up to 2
  // continuation bytes.
  std::size_t cont = 0;
  while (cont < 3 && cont < s.size() && is_continuation(static_cast<unsigned char>(s[s.size() - 1 - cont]))) ++cont;
  // No lead byte among the last bytes, or an empty text: nothing is cut off.
  if (cont == s.size()) return 0;
  const std::size_t lead_pos = s.size() - 1 - cont;
  const std::size_t len = sequence_length(static_cast<unsigned char>(s[lead_pos]));
  // cont + 1 >= len means the sequence is already complete, so there is no incomplete tail.
  if (len < 2 || cont + 1 >= len) return 0;
  // The bytes present must be a valid beginning; decode the would-be
  // character padded with continuation bytes to check it.
  char buf[4];
  for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<char>(0x80);
  for (std::size_t i = 0; i <= cont; ++i) buf[i] = s[lead_pos + i];
  // Pad with the smallest and the largest continuation byte: the prefix is
  // valid when either completion decodes.
  const Char lo = decode_char(std::string_view(buf, len), 0);
  for (std::size_t i = cont + 1; i < len; ++i) buf[i] = static_cast<char>(0xBF);
  const Char hi = decode_char(std::string_view(buf, len), 0);
  return (lo.cp != kInvalidChar || hi.cp != kInvalidChar) ? cont + 1 : 0;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto invalid = [](std::size_t len, std::size_t at) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
  };
  auto incomplete = [](std::size_t at) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  };
  while (i < n) {
    // Runs of ASCII are the common case: skip them eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // Any byte with its high bit set ends the fast path, and the byte-wise code below handles
      // it.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    if (width == 0) return invalid(1, i);
    // The second byte's range excludes overlong forms, surrogates and values
    // above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // E0 needs A0+ against overlongs, ED at most 9F against surrogates, F0 90+ against overlongs,
    // F4 at most 8F against values above U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    else if (b == 0xED) hi = 0x9F;
    else if (b == 0xF0) lo = 0x90;
    else if (b == 0xF4) hi = 0x8F;
    if (i + 1 >= n) return incomplete(i);
    // For "data: \xE2\x82\n", the second byte passes, and the newline then fails at k = 2, giving
    // 2 bytes from index 6.
    if (s[i + 1] < lo || s[i + 1] > hi) return invalid(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      // The text counts as incomplete only when it ends before any bad byte is seen.
      if (i + k >= n) return incomplete(i);
      if (!is_continuation(s[i + k])) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace orvalin::text
