#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/internal/text_out.h"

namespace orvalin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class Int>
void append_integer(Int v, std::string& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void write_scalar(const Json& j, std::string& out) {
  switch (j.type()) {
    case Json::value_t::boolean:
      out += j.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_unsigned:
      append_integer(j.get_ref<const Json::number_unsigned_t&>(), out);
      return;
    case Json::value_t::number_integer:
      append_integer(j.get_ref<const Json::number_integer_t&>(), out);
      return;
    case Json::value_t::number_float:
      format_float(j.get_ref<const Json::number_float_t&>(), out);
      return;
    case Json::value_t::string:
      write_json_string(j.get_ref<const std::string&>(), out);
      return;
    default:  // null, binary, discarded
      out += "null";
      return;
  }
}

// The strings left out of a compact text, and the holes they left.
struct Holes {
  std::span<const std::string* const> left_out;
  std::vector<JsonHole>& holes;
};

// With `holes`, a string it leaves out is not written: its hole is
// recorded instead.
void compact(const Json& j, std::string& out, Holes* holes) {
  if (j.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Json& e : j.get_ref<const Json::array_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      compact(e, out, holes);
    }
    out.push_back(']');
  } else if (j.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : j.get_ref<const Json::object_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      write_json_string(k, out);
      out.push_back(':');
      compact(v, out, holes);
    }
    out.push_back('}');
  } else {
    if (holes != nullptr && j.is_string()) {
      const std::string* s = &j.get_ref<const std::string&>();
      const auto& left_out = holes->left_out;
      for (std::size_t i = 0; i < left_out.size(); ++i) {
        if (left_out[i] == s) {
          holes->holes.push_back(JsonHole{out.size(), i});
          return;
        }
      }
    }
    write_scalar(j, out);
  }
}

void newline(std::size_t depth, std::string& out) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void pretty(const Json& j, std::size_t depth, std::string& out) {
  if (j.is_array()) {
    const auto& arr = j.get_ref<const Json::array_t&>();
    if (arr.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const Json& e : arr) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1, out);
      pretty(e, depth + 1, out);
    }
    newline(depth, out);
    out.push_back(']');
  } else if (j.is_object()) {
    const auto& obj = j.get_ref<const Json::object_t&>();
    if (obj.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : obj) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1, out);
      write_json_string(k, out);
      out += ": ";
      pretty(v, depth + 1, out);
    }
    newline(depth, out);
    out.push_back('}');
  } else {
    write_scalar(j, out);
  }
}

// The length of the longest prefix of `s` that needs no escape: no control
// character, '"' or '\\'. Most text has none, so it is skipped sixteen bytes
// at a time (eight without SSE2) and copied whole.
std::size_t clean_prefix(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // v <= 0x1f (unsigned) exactly when min(v, 0x1f) == v.
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
    if (const int mask = _mm_movemask_epi8(hits)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  for (; n - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Each test is exact for "some byte matches"; bytes of 0x80 and above
    // never match.
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    if ((below_space | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh)) != 0) break;
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

}  // namespace

namespace {

// The literal of `s` into `out`, a std::string or a TextOut: both take a
// char and a string_view.
template <class Out>
void put_json_string(std::string_view s, Out& out) {
  out.push_back('"');
  while (!s.empty()) {
    const std::size_t clean = clean_prefix(s);
    out.append(s.substr(0, clean));
    if (clean == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[clean]);
    s.remove_prefix(clean + 1);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// A TextOut under the names of std::string's appends.
struct SizedAhead {
  json_detail::TextOut text;
  void push_back(char c) { text.put(c); }
  void append(std::string_view s) { text.put(s); }
};

}  // namespace

void write_json_string(std::string_view s, std::string& out) {
  // A long text, which a session or a request body holds (a results block,
  // a page a tool fetched), may have an escape every few bytes: it is
  // written through a buffer sized ahead rather than by a string append
  // for each run and each escape.
  constexpr std::size_t kLong = 256;
  if (s.size() < kLong) {
    put_json_string(s, out);
    return;
  }
  SizedAhead sized{json_detail::TextOut(out)};
  sized.text.room(s.size() + 2);
  put_json_string(s, sized);
}

std::size_t json_string_size(std::string_view s) {
  std::size_t size = 2;
  while (!s.empty()) {
    const std::size_t clean = clean_prefix(s);
    size += clean;
    if (clean == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[clean]);
    s.remove_prefix(clean + 1);
    // Two bytes for a backslash and a letter, six for a \u00xx escape.
    const bool named = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    size += named ? 2 : 6;
  }
  return size;
}

void format_float(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits, then laid out with a fraction or exponent.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e_pos = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (e_pos > 1) digits.append(sci.substr(2, e_pos - 2));  // skip the point
  int exp = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  const int kk = exp + 1;  // position of the decimal point
  if (n <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_integer(kk - 1, out);
  }
}

std::string format_float(double d) {
  std::string s;
  format_float(d, s);
  return s;
}

void write_compact(const Json& j, std::string& out) { compact(j, out, nullptr); }
std::string write_compact(const Json& j) {
  std::string s;
  compact(j, s, nullptr);
  return s;
}

void write_compact(const Json& j, std::string& out, std::span<const std::string* const> left_out,
                   std::vector<JsonHole>& holes) {
  Holes h{left_out, holes};
  compact(j, out, &h);
}

void write_pretty(const Json& j, std::string& out) { pretty(j, 0, out); }
void write_pretty(const Json& j, std::size_t depth, std::string& out) { pretty(j, depth, out); }
std::string write_pretty(const Json& j) {
  std::string s;
  pretty(j, 0, s);
  return s;
}

}  // namespace orvalin
