#include "http/internal/charset.h"

#include <cerrno>
#include <iconv.h>

#include "json/utf8.h"

namespace orvalin::http {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_utf8_name(std::string_view name) {
  std::string lower;
  for (char c : name) lower += lower_ascii(c);
  return lower == "utf-8" || lower == "utf8";
}

// Length of the well-formed UTF-8 sequence at `i`, or 0; `bad` receives the
// length of the longest start of a well-formed sequence there (at least 1).
std::size_t sequence_at(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad) {
  const unsigned char b = s[i];
  bad = 1;
  if (b < 0x80) return 1;
  std::size_t width = 0;
  if (b >= 0xC2 && b <= 0xDF) width = 2;
  else if (b >= 0xE0 && b <= 0xEF) width = 3;
  else if (b >= 0xF0 && b <= 0xF4) width = 4;
  if (width == 0) return 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b == 0xE0) lo = 0xA0;
  else if (b == 0xED) hi = 0x9F;
  else if (b == 0xF0) lo = 0x90;
  else if (b == 0xF4) hi = 0x8F;
  if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < width; ++k) {
    bad = k;
    if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return 0;
  }
  return width;
}

// Runs iconv from `charset` to UTF-8; nothing when iconv does not know it.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An invalid sequence (EILSEQ) or one cut by the end (EINVAL): one
    // replacement character for its first byte, then go on after it.
    out.append(kReplacement);
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buf;
  std::size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  iconv_close(cd);
  return out;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    const std::size_t next = content_type.find(';', pos + 1);
    const std::string_view param =
        text::trim(content_type.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
    pos = next;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name;
    for (char c : text::trim(param.substr(0, eq))) name += lower_ascii(c);
    if (name != "charset") continue;
    std::string_view value = text::trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  std::size_t run = 0;  // start of the current run of valid bytes
  while (i < n) {
    std::size_t bad = 1;
    const std::size_t len = sequence_at(s, n, i, bad);
    if (len > 0) {
      i += len;
      continue;
    }
    out.append(bytes.substr(run, i - run));
    out.append(kReplacement);
    i += bad;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type) {
  if (content_type) {
    if (auto charset = charset_of(*content_type); charset && !is_utf8_name(*charset)) {
      // iconv's output is UTF-8 already; the check costs little and makes the
      // promise hold whatever the converter does.
      if (auto converted = convert(bytes, *charset)) return utf8_lossy(*converted);
    }
  }
  return utf8_lossy(bytes);
}

}  // namespace orvalin::http
