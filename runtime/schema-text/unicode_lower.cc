/*
 * Lowercases UTF-8 text. ASCII-only input takes a byte loop. Other input is first decoded into
 * code points, keeping each undecodable byte, then re-encoded one code point at a time. Most code
 * points go through a binary search over sorted runs from the included table. U+0130 and capital
 * sigma are handled separately, because their result depends on more than one code point or on the
 * neighbouring letters.
 */
#include "schema-text/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "json/utf8.h"

namespace orvalin {
namespace {

// A run lowers every stride-th code point from first to last by adding delta. For example, {first
// 10, last 14, delta 1, stride 2} maps 10, 12 and 14 to 11, 13 and 15 and leaves 11 and 13 as they
// are.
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
constexpr char32_t kInvalid = text::kInvalidChar;  // marks an undecodable byte

// Expects ranges sorted by first and not overlapping. upper_bound finds the first range starting
// after c, and the range just before it is the only one that can hold c.
bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return c <= it->last;
}

// The same search over runs. A code point outside every run, or off the run's stride, is returned
// unchanged. The 64-bit sum lets a negative delta apply without unsigned wraparound.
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

// There is at most one entry per input byte, so reserving s.size() is always enough. The raw byte
// is stored only for invalid entries, so it can be written back unchanged.
std::vector<Decoded> decode(std::string_view s) {
  std::vector<Decoded> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Char c = text::decode_char(s, i);
    out.push_back({c.cp, c.cp == kInvalid ? static_cast<unsigned char>(s[i]) : static_cast<unsigned char>(0)});
    i += c.size;
  }
  return out;
}

// Skips case-ignorable characters from `it` on and tells whether the first
// other character is cased.
template <class It>
bool case_ignorable_then_cased(It it, It end) {
  // The function is templated on the iterator, so the same scan runs backwards through reverse
  // iterators and forwards through plain ones. An undecodable byte ends the scan as not cased.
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
  // The whole text is decoded before any output is written, because the sigma rule must look at
  // the characters on both sides.
  const std::vector<Decoded> chars = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const Decoded& d = chars[i];
    if (d.code == kInvalid) {
      out.push_back(static_cast<char>(d.byte));
    } else if (d.code == 0x0130) {
      text::append_utf8(out, U'i');
      text::append_utf8(out, 0x0307);
    } else if (d.code == kCapitalSigma) {
      // The reverse iterator built at position i starts at chars[i-1], so the backward scan
      // excludes the sigma itself.
      const auto before = std::make_reverse_iterator(chars.begin() + static_cast<std::ptrdiff_t>(i));
      // For "ΟΔΟΣ", the sigma has a cased "Ο" before it and nothing after, so it becomes U+03C2.
      // In "ΣΑ", nothing cased comes before it, so it becomes U+03C3.
      const bool final_form = case_ignorable_then_cased(before, chars.rend()) &&
                              !case_ignorable_then_cased(chars.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                         chars.end());
      text::append_utf8(out, final_form ? 0x03C2 : 0x03C3);
    } else {
      text::append_utf8(out, lower_simple(d.code));
    }
  }
  return out;
}

}  // namespace orvalin
