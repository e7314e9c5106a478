#include "schema-text/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace orvalin {
namespace {

struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "schema-text/unicode_lower_table.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kInvalid = 0xFFFFFFFF;  // marks an undecodable byte

bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return c <= it->last;
}

char32_t lower_simple(char32_t c) {
  const std::span<const LowerRun> runs(kLowerRuns);
  auto it = std::upper_bound(runs.begin(), runs.end(), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == runs.begin()) return c;
  --it;
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + it->delta);
}

struct Decoded {
  char32_t code;
  unsigned char byte;  // the raw byte when code == kInvalid
};

std::vector<Decoded> decode(std::string_view s) {
  std::vector<Decoded> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      len = 1, c = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (b & 0x3F);
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back({kInvalid, b0});
      ++i;
      continue;
    }
    out.push_back({c, 0});
    i += len;
  }
  return out;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Skips case-ignorable characters from `it` on and tells whether the first
// other character is cased.
template <class It>
bool case_ignorable_then_cased(It it, It end) {
  for (; it != end; ++it) {
    if (it->code == kInvalid) return false;
    if (in_ranges(kCaseIgnorable, it->code)) continue;
    return in_ranges(kCased, it->code);
  }
  return false;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  // Plain ASCII needs no tables.
  if (std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
    std::string out(text);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  const std::vector<Decoded> chars = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Decoded& d = chars[i];
    if (d.code == kInvalid) {
      out.push_back(static_cast<char>(d.byte));
    } else if (d.code == 0x0130) {
      append_utf8(U'i', out);
      append_utf8(0x0307, out);
    } else if (d.code == kCapitalSigma) {
      const auto before = std::make_reverse_iterator(chars.begin() + static_cast<std::ptrdiff_t>(i));
      const bool final_form = case_ignorable_then_cased(before, chars.rend()) &&
                              !case_ignorable_then_cased(chars.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                         chars.end());
      append_utf8(final_form ? 0x03C2 : 0x03C3, out);
    } else {
      append_utf8(lower_simple(d.code), out);
    }
  }
  return out;
}

}  // namespace orvalin
