/*
 * Encodes bytes as base64 text with '=' padding, three input bytes to four output characters.
 */
#include "drivers/internal/base64.h"

namespace orvalin {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each group of three bytes becomes a 24-bit number, read six bits at a time, highest first.
    const unsigned v = (s[i] << 16) | (s[i + 1] << 8) | s[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one byte yields two characters and "==", and a tail of two bytes yields three and
  // "=": 4 bytes give 8 characters, as reserved by (4 + 2) / 3 * 4.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = s[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (s[i] << 16) | (s[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace orvalin
