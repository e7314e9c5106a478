#include "json/text_cursor.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "json/key_index.h"
#include "json/messages.h"

namespace orvalin {
namespace {

namespace msg = json_msg;

// Byte classes inside a string: 0 plain ASCII, 1 quote, 2 backslash,
// 3 control, 4 start of a multi-byte sequence (or an invalid byte).
constexpr auto kStringClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}();

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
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
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or
// 0 with `bad` set to the index of the first byte that makes it invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = i;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = s.size();
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      bad = i + k;
      return 0;
    }
  }
  return len;
}

}  // namespace

// ---- positions ----

static JsonError positioned_at(std::string_view text, std::size_t i, std::string message) {
  std::size_t line = 1, line_start = 0;
  const char* p = text.data();
  for (std::size_t k = 0; k < i; ++k) {
    if (p[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return JsonError{std::move(message), line, i - line_start};
}

JsonError TextCursor::error_consumed(std::string message) const {
  return positioned_at(text_, std::min(pos_, text_.size()), std::move(message));
}

JsonError TextCursor::error_peek(std::string message) const {
  return positioned_at(text_, std::min(text_.size(), pos_ + 1), std::move(message));
}

void TextCursor::attach_consumed(JsonError& e) const {
  if (e.has_position()) return;
  JsonError p = error_consumed({});
  e.line = p.line;
  e.column = p.column;
}

JsonError TextCursor::error_no_value() const {
  return error_peek(std::string(at_end() ? msg::kEofValue : msg::kExpectedValue));
}

void TextCursor::skip_blanks() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

JsonResult<void> TextCursor::enter() {
  if (--budget_ == 0) {
    ++budget_;
    return std::unexpected(error_peek(std::string(msg::kRecursionLimit)));
  }
  ++pos_;
  return {};
}

JsonResult<void> TextCursor::finish() {
  skip_blanks();
  if (!at_end()) return std::unexpected(error_peek(std::string(msg::kTrailingCharacters)));
  return {};
}

// ---- literals ----

JsonResult<void> TextCursor::parse_literal(std::string_view word) {
  ++pos_;  // the first byte was looked at by the caller
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (at_end()) return std::unexpected(error_peek(std::string(msg::kEofValue)));
    if (text_[pos_] != word[k]) return std::unexpected(error_peek(std::string(msg::kExpectedIdent)));
    ++pos_;
  }
  return {};
}

// ---- strings ----

JsonResult<std::string_view> TextCursor::parse_string(std::string& scratch) {
  const std::size_t n = text_.size();
  const char* s = text_.data();
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  // Fast path: no escapes, the result is a view of the text.
  for (;;) {
    if (pos_ >= n) return std::unexpected(error_peek(std::string(msg::kEofString)));
    unsigned char cls = kStringClass[static_cast<unsigned char>(s[pos_])];
    if (cls == 0) {
      ++pos_;
      continue;
    }
    if (cls == 1) {
      std::string_view out(s + start, pos_ - start);
      ++pos_;
      return out;
    }
    if (cls == 3) return std::unexpected(error_peek(std::string(msg::kControlCharacter)));
    if (cls == 4) {
      std::size_t bad = 0;
      std::size_t len = utf8_sequence(text_, pos_, bad);
      if (len == 0) {
        if (bad >= n) {
          pos_ = n;
          return std::unexpected(error_peek(std::string(msg::kEofString)));
        }
        pos_ = bad;
        return std::unexpected(error_peek(std::string(msg::kInvalidCodePoint)));
      }
      pos_ += len;
      continue;
    }
    break;  // backslash: decode into the scratch buffer
  }
  scratch.assign(s + start, pos_ - start);
  for (;;) {
    if (pos_ >= n) return std::unexpected(error_peek(std::string(msg::kEofString)));
    unsigned char c = static_cast<unsigned char>(s[pos_]);
    unsigned char cls = kStringClass[c];
    if (cls == 0) {
      std::size_t run = pos_ + 1;
      while (run < n && kStringClass[static_cast<unsigned char>(s[run])] == 0) ++run;
      scratch.append(s + pos_, run - pos_);
      pos_ = run;
      continue;
    }
    if (cls == 1) {
      ++pos_;
      return std::string_view(scratch);
    }
    if (cls == 3) return std::unexpected(error_peek(std::string(msg::kControlCharacter)));
    if (cls == 4) {
      std::size_t bad = 0;
      std::size_t len = utf8_sequence(text_, pos_, bad);
      if (len == 0) {
        if (bad >= n) {
          pos_ = n;
          return std::unexpected(error_peek(std::string(msg::kEofString)));
        }
        pos_ = bad;
        return std::unexpected(error_peek(std::string(msg::kInvalidCodePoint)));
      }
      scratch.append(s + pos_, len);
      pos_ += len;
      continue;
    }
    // An escape.
    ++pos_;
    if (pos_ >= n) return std::unexpected(error_peek(std::string(msg::kEofString)));
    char e = s[pos_];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> JsonResult<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            ++pos_;
            if (pos_ >= n) return std::unexpected(error_peek(std::string(msg::kEofString)));
            int h = hex_value(static_cast<unsigned char>(s[pos_]));
            if (h < 0) return std::unexpected(error_peek(std::string(msg::kInvalidEscape)));
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(std::move(cp.error()));
        std::uint32_t code = *cp;
        if (code >= 0xDC00 && code <= 0xDFFF) {
          ++pos_;
          return std::unexpected(error_consumed(std::string(msg::kLoneLeadingSurrogate)));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          ++pos_;
          if (pos_ >= n) return std::unexpected(error_peek(std::string(msg::kEofString)));
          if (s[pos_] != '\\') return std::unexpected(error_peek(std::string(msg::kUnexpectedEndOfHexEscape)));
          ++pos_;
          if (pos_ >= n) return std::unexpected(error_peek(std::string(msg::kEofString)));
          if (s[pos_] != 'u') return std::unexpected(error_peek(std::string(msg::kUnexpectedEndOfHexEscape)));
          auto low = hex4();
          if (!low) return std::unexpected(std::move(low.error()));
          if (*low < 0xDC00 || *low > 0xDFFF) {
            ++pos_;
            return std::unexpected(error_consumed(std::string(msg::kLoneLeadingSurrogate)));
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(scratch, code);
        break;
      }
      default:
        return std::unexpected(error_peek(std::string(msg::kInvalidEscape)));
    }
    ++pos_;
  }
}

// ---- numbers ----

JsonResult<void> TextCursor::scan_number(bool skipping, JsonNumber* out) {
  const std::size_t n = text_.size();
  const char* s = text_.data();
  const std::size_t start = pos_;
  auto digit = [&](std::size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
  bool negative = false;
  if (s[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= n) return std::unexpected(error_peek(std::string(msg::kEofValue)));
  }
  if (!digit(pos_)) return std::unexpected(error_peek(std::string(msg::kInvalidNumber)));
  const std::size_t int_start = pos_;
  if (s[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) return std::unexpected(error_peek(std::string(msg::kInvalidNumber)));
  } else {
    while (digit(pos_)) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && s[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) return std::unexpected(error_peek(std::string(msg::kInvalidNumber)));
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return std::unexpected(error_peek(std::string(msg::kInvalidNumber)));
    while (digit(pos_)) ++pos_;
  }
  if (skipping) return {};

  if (!is_float) {
    // Integers: u64, or i64 when negative; larger ones and -0 are floats.
    std::uint64_t v = 0;
    bool overflow = false;
    for (std::size_t i = int_start; i < int_end; ++i) {
      std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        out->v = v;
        return {};
      }
      if (v == 0) {
        out->v = -0.0;
        return {};
      }
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        out->v = static_cast<std::int64_t>(0 - v);
        return {};
      }
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(s + start, s + pos_, d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow; tell them apart by the
    // decimal exponent of the first significant digit.
    long long exp10 = 0;
    std::size_t i = int_start;
    bool seen_nonzero = false;
    long long lead = 0;  // position of the first significant digit, relative to the point
    long long k = 0;
    for (; i < int_end; ++i, ++k) {
      if (!seen_nonzero && s[i] != '0') {
        seen_nonzero = true;
        lead = (static_cast<long long>(int_end - int_start) - k) - 1;
      }
    }
    std::size_t j = int_end;
    if (j < pos_ && s[j] == '.') {
      ++j;
      long long frac = 0;
      for (; j < pos_ && digit(j); ++j) {
        ++frac;
        if (!seen_nonzero && s[j] != '0') {
          seen_nonzero = true;
          lead = -frac;
        }
      }
    }
    if (j < pos_ && (s[j] == 'e' || s[j] == 'E')) {
      ++j;
      bool eneg = false;
      if (s[j] == '+' || s[j] == '-') eneg = s[j++] == '-';
      for (; j < pos_; ++j) {
        if (exp10 < 100000000) exp10 = exp10 * 10 + (s[j] - '0');
      }
      if (eneg) exp10 = -exp10;
    }
    if (lead + exp10 > 0) return std::unexpected(error_consumed(std::string(msg::kNumberOutOfRange)));
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != s + pos_ || !std::isfinite(d)) {
    return std::unexpected(error_consumed(std::string(msg::kNumberOutOfRange)));
  }
  out->v = d;
  return {};
}

JsonResult<JsonNumber> TextCursor::parse_number() {
  JsonNumber num;
  if (auto r = scan_number(false, &num); !r) return std::unexpected(std::move(r.error()));
  return num;
}

// ---- plain values ----

JsonResult<Json> TextCursor::parse_value() {
  Json out;
  if (auto r = parse_value_into(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

JsonResult<void> TextCursor::parse_value_into(Json& out) {
  skip_blanks();
  switch (peek()) {
    case 'n':
      out = nullptr;
      return parse_literal("null");
    case 't':
      out = true;
      return parse_literal("true");
    case 'f':
      out = false;
      return parse_literal("false");
    case '"': {
      auto s = parse_string(scratch_);
      if (!s) return std::unexpected(std::move(s.error()));
      out = std::string(*s);
      return {};
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      JsonNumber num;
      if (auto r = scan_number(false, &num); !r) return r;
      if (auto* u = std::get_if<std::uint64_t>(&num.v)) out = *u;
      else if (auto* i = std::get_if<std::int64_t>(&num.v)) out = *i;
      else out = std::get<double>(num.v);
      return {};
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      skip_blanks();
      if (peek() == ']') {
        ++pos_;
        leave();
        return {};
      }
      if (at_end()) return std::unexpected(error_peek(std::string(msg::kEofList)));
      for (;;) {
        arr.emplace_back();
        if (auto r = parse_value_into(arr.back()); !r) return r;
        skip_blanks();
        int c = peek();
        if (c == ']') {
          ++pos_;
          leave();
          return {};
        }
        if (c == ',') {
          ++pos_;
          skip_blanks();
          if (peek() == ']') return std::unexpected(error_peek(std::string(msg::kTrailingComma)));
          continue;
        }
        if (c < 0) return std::unexpected(error_peek(std::string(msg::kEofList)));
        return std::unexpected(error_peek(std::string(msg::kExpectedListCommaOrEnd)));
      }
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      out = Json::object();
      auto& obj = out.get_ref<Json::object_t&>();
      auto& members = static_cast<Json::object_t::Container&>(obj);
      auto key_at = [&members](std::size_t i) -> std::string_view { return members[i].first; };
      json_detail::KeyIndex<decltype(key_at)> index(key_at);
      skip_blanks();
      int c = peek();
      if (c == '}') {
        ++pos_;
        leave();
        return {};
      }
      if (c < 0) return std::unexpected(error_peek(std::string(msg::kEofObject)));
      for (;;) {
        if (c != '"') {
          return std::unexpected(
              error_peek(std::string(c < 0 ? msg::kEofValue : msg::kKeyMustBeString)));
        }
        auto key = parse_string(scratch_);
        if (!key) return std::unexpected(std::move(key.error()));
        std::size_t found = index.find(*key, members.size());
        std::string key_text;
        if (found == index.npos) key_text.assign(key->data(), key->size());
        skip_blanks();
        if (peek() != ':') {
          return std::unexpected(
              error_peek(std::string(at_end() ? msg::kEofObject : msg::kExpectedColon)));
        }
        ++pos_;
        if (found == index.npos) {
          members.emplace_back(std::move(key_text), nullptr);
          if (auto r = parse_value_into(members.back().second); !r) return r;
        } else {
          // A repeated key keeps its first place and takes the last value.
          Json v;
          if (auto r = parse_value_into(v); !r) return r;
          members[found].second = std::move(v);
        }
        skip_blanks();
        c = peek();
        if (c == '}') {
          ++pos_;
          leave();
          return {};
        }
        if (c == ',') {
          ++pos_;
          skip_blanks();
          c = peek();
          if (c == '}') return std::unexpected(error_peek(std::string(msg::kTrailingComma)));
          continue;
        }
        if (c < 0) return std::unexpected(error_peek(std::string(msg::kEofObject)));
        return std::unexpected(error_peek(std::string(msg::kExpectedObjectCommaOrEnd)));
      }
    }
    default:
      return std::unexpected(error_no_value());
  }
}

// ---- kept-aside content ----

JsonResult<Content> TextCursor::parse_content() {
  Content out;
  if (auto r = parse_content_into(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

JsonResult<void> TextCursor::parse_content_into(Content& out) {
  skip_blanks();
  switch (peek()) {
    case 'n':
      out.v = std::monostate{};
      return parse_literal("null");
    case 't':
      out.v = true;
      return parse_literal("true");
    case 'f':
      out.v = false;
      return parse_literal("false");
    case '"': {
      auto s = parse_string(scratch_);
      if (!s) return std::unexpected(std::move(s.error()));
      out.v = std::string(*s);
      return {};
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      JsonNumber num;
      if (auto r = scan_number(false, &num); !r) return r;
      std::visit([&](auto x) { out.v = x; }, num.v);
      return {};
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      auto& arr = out.v.emplace<Content::Array>();
      skip_blanks();
      if (peek() == ']') {
        ++pos_;
        leave();
        return {};
      }
      if (at_end()) return std::unexpected(error_peek(std::string(msg::kEofList)));
      for (;;) {
        arr.emplace_back();
        if (auto r = parse_content_into(arr.back()); !r) return r;
        skip_blanks();
        int c = peek();
        if (c == ']') {
          ++pos_;
          leave();
          return {};
        }
        if (c == ',') {
          ++pos_;
          skip_blanks();
          if (peek() == ']') return std::unexpected(error_peek(std::string(msg::kTrailingComma)));
          continue;
        }
        if (c < 0) return std::unexpected(error_peek(std::string(msg::kEofList)));
        return std::unexpected(error_peek(std::string(msg::kExpectedListCommaOrEnd)));
      }
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      auto& obj = out.v.emplace<Content::Object>();
      skip_blanks();
      int c = peek();
      if (c == '}') {
        ++pos_;
        leave();
        return {};
      }
      if (c < 0) return std::unexpected(error_peek(std::string(msg::kEofObject)));
      for (;;) {
        if (c != '"') {
          return std::unexpected(
              error_peek(std::string(c < 0 ? msg::kEofValue : msg::kKeyMustBeString)));
        }
        auto key = parse_string(scratch_);
        if (!key) return std::unexpected(std::move(key.error()));
        std::string key_text(*key);
        skip_blanks();
        if (peek() != ':') {
          return std::unexpected(
              error_peek(std::string(at_end() ? msg::kEofObject : msg::kExpectedColon)));
        }
        ++pos_;
        obj.emplace_back(std::move(key_text), Content{});
        if (auto r = parse_content_into(obj.back().second); !r) return r;
        skip_blanks();
        c = peek();
        if (c == '}') {
          ++pos_;
          leave();
          return {};
        }
        if (c == ',') {
          ++pos_;
          skip_blanks();
          c = peek();
          if (c == '}') return std::unexpected(error_peek(std::string(msg::kTrailingComma)));
          continue;
        }
        if (c < 0) return std::unexpected(error_peek(std::string(msg::kEofObject)));
        return std::unexpected(error_peek(std::string(msg::kExpectedObjectCommaOrEnd)));
      }
    }
    default:
      return std::unexpected(error_no_value());
  }
}

// ---- skipping ----

JsonResult<void> TextCursor::skip_value() {
  // An explicit stack of open brackets: skipped values may nest without
  // limit and must not recurse.
  std::string open;
  for (;;) {
    // A value is due here.
    skip_blanks();
    int c = peek();
    switch (c) {
      case 'n':
        if (auto r = parse_literal("null"); !r) return r;
        break;
      case 't':
        if (auto r = parse_literal("true"); !r) return r;
        break;
      case 'f':
        if (auto r = parse_literal("false"); !r) return r;
        break;
      case '"': {
        auto s = parse_string(scratch_);
        if (!s) return std::unexpected(std::move(s.error()));
        break;
      }
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto r = scan_number(true, nullptr); !r) return r;
        break;
      case '[':
        ++pos_;
        skip_blanks();
        if (peek() == ']') {
          ++pos_;
          break;
        }
        if (at_end()) return std::unexpected(error_peek(std::string(msg::kEofList)));
        open.push_back('[');
        continue;
      case '{': {
        ++pos_;
        skip_blanks();
        c = peek();
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c < 0) return std::unexpected(error_peek(std::string(msg::kEofObject)));
        if (c != '"') return std::unexpected(error_peek(std::string(msg::kKeyMustBeString)));
        auto k = parse_string(scratch_);
        if (!k) return std::unexpected(std::move(k.error()));
        skip_blanks();
        if (peek() != ':') {
          return std::unexpected(
              error_peek(std::string(at_end() ? msg::kEofObject : msg::kExpectedColon)));
        }
        ++pos_;
        open.push_back('{');
        continue;
      }
      default:
        return std::unexpected(error_no_value());
    }
    // A value has ended: close brackets and find the next value.
    for (;;) {
      if (open.empty()) return {};
      skip_blanks();
      c = peek();
      if (open.back() == '[') {
        if (c == ']') {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c == ',') {
          ++pos_;
          skip_blanks();
          if (peek() == ']') return std::unexpected(error_peek(std::string(msg::kTrailingComma)));
          break;
        }
        if (c < 0) return std::unexpected(error_peek(std::string(msg::kEofList)));
        return std::unexpected(error_peek(std::string(msg::kExpectedListCommaOrEnd)));
      }
      if (c == '}') {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c == ',') {
        ++pos_;
        skip_blanks();
        c = peek();
        if (c == '}') return std::unexpected(error_peek(std::string(msg::kTrailingComma)));
        if (c != '"') {
          return std::unexpected(
              error_peek(std::string(c < 0 ? msg::kEofValue : msg::kKeyMustBeString)));
        }
        auto k = parse_string(scratch_);
        if (!k) return std::unexpected(std::move(k.error()));
        skip_blanks();
        if (peek() != ':') {
          return std::unexpected(
              error_peek(std::string(at_end() ? msg::kEofObject : msg::kExpectedColon)));
        }
        ++pos_;
        break;
      }
      if (c < 0) return std::unexpected(error_peek(std::string(msg::kEofObject)));
      return std::unexpected(error_peek(std::string(msg::kExpectedObjectCommaOrEnd)));
    }
  }
}

}  // namespace orvalin
