#include "json/text_cursor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "json/internal/key_index.h"
#include "json/json_texts.h"
#include "json/utf8.h"
#include "json/value_helpers.h"

namespace orvalin {
namespace {

namespace msg = json_texts;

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

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighs = 0x8080808080808080u;

// The high bit of each byte of the word `w` that is '"' or '\\' (and maybe
// of bytes above one: a borrow runs upward, never downward).
[[gnu::always_inline]] inline std::uint64_t quotes_and_backslashes(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
}

// The end of the run of plain string bytes (class 0) that starts at s[i]
// (i <= n), found eight bytes at a time. A byte is not plain when it is zero
// after the xor with '"' or '\\', below 0x20, or at 0x80 and above; the word
// tests below may also flag bytes above a byte that is not plain (a borrow
// runs upward), never below it, so the lowest flag is the first such byte.
// Inlined: most strings are short keys, where a call would cost as much as
// the scan.
[[gnu::always_inline]] inline std::size_t plain_run_end(const char* s, std::size_t i, std::size_t n) {
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    const std::uint64_t special = quotes_and_backslashes(w) | (((w - kOnes * 0x20) | w) & kHighs);
    if constexpr (std::endian::native == std::endian::little) {
      if (special != 0) return i + static_cast<std::size_t>(std::countr_zero(special)) / 8;
    } else if (special != 0) {
      break;
    }
    i += 8;
  }
  while (i < n && kStringClass[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

// The index of the quote that closes the string whose bytes from `i` on
// are inside it (escapes stepped over), or `n` when none does: where a
// string with escapes ends, found before it is decoded so that room for it
// is made once. Eight bytes at a time, as `plain_run_end`.
std::size_t closing_quote(const char* s, std::size_t i, std::size_t n) {
  for (;;) {
    while (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (quotes_and_backslashes(w) != 0) break;
      i += 8;
    }
    while (i < n && s[i] != '"' && s[i] != '\\') ++i;
    if (i >= n || s[i] == '"') return std::min(i, n);
    i += 2;  // a backslash and the byte it escapes
    if (i >= n) return n;
  }
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

std::unexpected<JsonError> TextCursor::fail_peek(std::string_view message) const {
  return std::unexpected(error_peek(std::string(message)));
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

JsonResult<void> TextCursor::enter() {
  if (--budget_ == 0) {
    ++budget_;
    return fail_peek(msg::kRecursionLimit);
  }
  ++pos_;
  return {};
}

JsonResult<void> TextCursor::finish() {
  skip_blanks();
  if (!at_end()) return fail_peek(msg::kTrailingCharacters);
  return {};
}

// ---- literals ----

JsonResult<void> TextCursor::parse_literal(std::string_view word) {
  ++pos_;  // the first byte was looked at by the caller
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (at_end()) return fail_peek(msg::kEofValue);
    if (text_[pos_] != word[k]) return fail_peek(msg::kExpectedIdent);
    ++pos_;
  }
  return {};
}

// ---- strings ----

JsonResult<std::string_view> TextCursor::parse_string(std::string& scratch) { return read_string<true>(&scratch); }

template <bool Decode>
JsonResult<std::string_view> TextCursor::read_string(std::string* scratch) {
  const std::size_t n = text_.size();
  const char* s = text_.data();
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  // A multi-byte sequence that is not valid UTF-8: cut short by the end of
  // the text, or broken at byte `bad`.
  auto bad_sequence = [&](std::size_t bad) {
    pos_ = std::min(bad, n);
    return fail_peek(bad >= n ? msg::kEofString : msg::kInvalidCodePoint);
  };
  // Fast path: no escapes, the result is a view of the text.
  for (;;) {
    pos_ = plain_run_end(s, pos_, n);
    if (pos_ >= n) return fail_peek(msg::kEofString);
    unsigned char cls = kStringClass[static_cast<unsigned char>(s[pos_])];
    if (cls == 1) {
      std::string_view out(s + start, pos_ - start);
      ++pos_;
      return out;
    }
    if (cls == 3) return fail_peek(msg::kControlCharacter);
    if (cls == 4) {
      std::size_t bad = 0;
      std::size_t len = utf8_sequence(text_, pos_, bad);
      if (len == 0) return bad_sequence(bad);
      pos_ += len;
      continue;
    }
    break;  // backslash: decode into the scratch buffer
  }
  // Checking alone appends nothing: the text is only read on.
  auto put = [&](auto&&... what) {
    if constexpr (Decode) scratch->append(what...);
  };
  auto put_char = [&](char c) {
    if constexpr (Decode) scratch->push_back(c);
  };
  if constexpr (Decode) {
    // The decoded text is never longer than the escaped one.
    scratch->reserve(closing_quote(s, pos_, n) - start);
    scratch->assign(s + start, pos_ - start);
  }
  // The bytes from `run` on go as they are: they are appended in one piece
  // when an escape or the closing quote ends them.
  std::size_t run = pos_;
  for (;;) {
    if (pos_ >= n) return fail_peek(msg::kEofString);
    unsigned char c = static_cast<unsigned char>(s[pos_]);
    unsigned char cls = kStringClass[c];
    if (cls == 0) {
      pos_ = plain_run_end(s, pos_ + 1, n);
      continue;
    }
    if (cls == 1) {
      put(s + run, pos_ - run);
      ++pos_;
      if constexpr (Decode) return std::string_view(*scratch);
      return std::string_view();
    }
    if (cls == 3) return fail_peek(msg::kControlCharacter);
    if (cls == 4) {
      std::size_t bad = 0;
      std::size_t len = utf8_sequence(text_, pos_, bad);
      if (len == 0) return bad_sequence(bad);
      pos_ += len;
      continue;
    }
    // An escape.
    put(s + run, pos_ - run);
    ++pos_;
    if (pos_ >= n) return fail_peek(msg::kEofString);
    char e = s[pos_];
    switch (e) {
      case '"': put_char('"'); break;
      case '\\': put_char('\\'); break;
      case '/': put_char('/'); break;
      case 'b': put_char('\b'); break;
      case 'f': put_char('\f'); break;
      case 'n': put_char('\n'); break;
      case 'r': put_char('\r'); break;
      case 't': put_char('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> JsonResult<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            ++pos_;
            if (pos_ >= n) return fail_peek(msg::kEofString);
            int h = hex_value(static_cast<unsigned char>(s[pos_]));
            if (h < 0) return fail_peek(msg::kInvalidEscape);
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
          if (pos_ >= n) return fail_peek(msg::kEofString);
          if (s[pos_] != '\\') return fail_peek(msg::kUnexpectedEndOfHexEscape);
          ++pos_;
          if (pos_ >= n) return fail_peek(msg::kEofString);
          if (s[pos_] != 'u') return fail_peek(msg::kUnexpectedEndOfHexEscape);
          auto low = hex4();
          if (!low) return std::unexpected(std::move(low.error()));
          if (*low < 0xDC00 || *low > 0xDFFF) {
            ++pos_;
            return std::unexpected(error_consumed(std::string(msg::kLoneLeadingSurrogate)));
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if constexpr (Decode) text::append_utf8(*scratch, code);
        break;
      }
      default:
        return fail_peek(msg::kInvalidEscape);
    }
    ++pos_;
    run = pos_;
  }
}

template JsonResult<std::string_view> TextCursor::read_string<true>(std::string*);
template JsonResult<std::string_view> TextCursor::read_string<false>(std::string*);

// ---- numbers ----

JsonResult<void> TextCursor::scan_number(NumberRead how, JsonNumber* out) {
  const std::size_t n = text_.size();
  const char* s = text_.data();
  const std::size_t start = pos_;
  auto digit = [&](std::size_t i) { return i < n && s[i] >= '0' && s[i] <= '9'; };
  bool negative = false;
  if (s[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= n) return fail_peek(msg::kEofValue);
  }
  if (!digit(pos_)) return fail_peek(msg::kInvalidNumber);
  const std::size_t int_start = pos_;
  if (s[pos_] == '0') {
    ++pos_;
    if (digit(pos_)) return fail_peek(msg::kInvalidNumber);
  } else {
    while (digit(pos_)) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < n && s[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) return fail_peek(msg::kInvalidNumber);
    while (digit(pos_)) ++pos_;
  }
  std::size_t exp_digits = 0;
  if (pos_ < n && (s[pos_] == 'e' || s[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (s[pos_] == '+' || s[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return fail_peek(msg::kInvalidNumber);
    const std::size_t exp_start = pos_;
    while (digit(pos_)) ++pos_;
    exp_digits = pos_ - exp_start;
  }
  if (how == NumberRead::Skip) return {};
  // An integer of up to 19 digits is in range whatever its value, and so
  // is a float below 1e300 by its digits before the point and an exponent
  // of at most two digits (too small a float reads as zero, which is no
  // error); others are converted to be checked.
  JsonNumber checked;
  if (how == NumberRead::Check) {
    if (!is_float && int_end - int_start <= 19) return {};
    if (is_float && int_end - int_start <= 200 && exp_digits <= 2) return {};
    out = &checked;
  }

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
  if (auto r = scan_number(NumberRead::Parse, &num); !r) return std::unexpected(std::move(r.error()));
  return num;
}

// ---- values ----

namespace {

// The two ways `parse_into` builds a value. Each gives the scalar setters, an
// `Elements` that starts an array in a value and places its elements, and a
// `Members` that starts an object: `key` is told each key while its view is
// alive and returns what `value` needs to place the member's value. A
// builder is an object, made once per value read, so that it can keep
// state across the levels of that value.

// A plain `Json`: a repeated key keeps its first place and takes the last
// value, found through a key index so that wide objects stay linear.
//
// The elements and members of the containers being read wait on two stacks
// of the builder, and each container is made when it closes, with room for
// exactly what it holds: growing an array or an object one element at a
// time would move it a few times as it grows, and an object's storage
// (pairs with a const key, whose move may throw) copies every member
// whole, nested values included, each time it grows. A container's entries
// are the top of the stack above where it started; a container left
// unfinished (an error, an exception) takes its entries off as it goes.
class BuildJson {
 public:
  using Value = Json;

  static void set_null(Json& v) { v = nullptr; }
  static void set_bool(Json& v, bool b) { v = b; }
  static void set_string(Json& v, std::string_view s) { v = std::string(s); }
  static void set_number(Json& v, const JsonNumber& n) {
    if (auto* u = std::get_if<std::uint64_t>(&n.v)) v = *u;
    else if (auto* i = std::get_if<std::int64_t>(&n.v)) v = *i;
    else v = std::get<double>(n.v);
  }

  // One value parsed into a `Json` of its own, to be placed on a stack when
  // complete. On an exception the value is let go as in parse_value.
  template <class Parse>
  static JsonResult<Json> parse_alone(Parse&& parse) {
    Json v;
    try {
      if (auto r = parse(v); !r) return std::unexpected(std::move(r.error()));
    } catch (...) {
      dismantle(v);  // see parse_value
      throw;
    }
    return v;
  }

  class Elements {
   public:
    Elements(BuildJson& build, Json& out) : stack_(build.elements_), base_(stack_.size()), out_(out) {}
    Elements(const Elements&) = delete;
    Elements& operator=(const Elements&) = delete;
    ~Elements() { stack_.resize(base_); }

    template <class Parse>
    JsonResult<void> value(Parse&& parse) {
      auto v = parse_alone(parse);
      if (!v) return std::unexpected(std::move(v.error()));
      stack_.push_back(std::move(*v));
      return {};
    }

    // The array, made of the elements read.
    void finish() {
      Json array = Json::array();
      auto& items = array.get_ref<Json::array_t&>();
      items.reserve(stack_.size() - base_);
      std::move(stack_.begin() + static_cast<std::ptrdiff_t>(base_), stack_.end(), std::back_inserter(items));
      stack_.resize(base_);
      out_ = std::move(array);
    }

   private:
    std::vector<Json>& stack_;
    std::size_t base_;
    Json& out_;
  };

  class Members {
    using Stack = std::vector<std::pair<std::string, Json>>;
    struct KeyAt {
      const Stack* stack;
      std::size_t base;
      std::string_view operator()(std::size_t i) const { return (*stack)[base + i].first; }
    };
    using Index = json_detail::KeyIndex<KeyAt>;

   public:
    struct Pending {
      std::size_t found;
      std::string key;  // a new key's text (empty for a repeated one)
    };

    Members(BuildJson& build, Json& out)
        : stack_(build.members_), base_(stack_.size()), out_(out), index_(KeyAt{&stack_, base_}) {}
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;
    ~Members() { stack_.resize(base_); }

    Pending key(std::string_view k) {
      Pending p{index_.find(k, stack_.size() - base_), {}};
      if (p.found == Index::npos) p.key.assign(k.data(), k.size());
      return p;
    }

    template <class Parse>
    JsonResult<void> value(Pending&& p, Parse&& parse) {
      auto v = parse_alone(parse);
      if (!v) return std::unexpected(std::move(v.error()));
      if (p.found == Index::npos) {
        stack_.emplace_back(std::move(p.key), std::move(*v));
      } else {
        stack_[base_ + p.found].second = std::move(*v);
      }
      return {};
    }

    // The object, made of the members read, in their order.
    void finish() {
      Json object = Json::object();
      auto& list = static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>());
      list.reserve(stack_.size() - base_);
      for (auto it = stack_.begin() + static_cast<std::ptrdiff_t>(base_); it != stack_.end(); ++it) {
        list.emplace_back(std::move(it->first), std::move(it->second));
      }
      stack_.resize(base_);
      out_ = std::move(object);
    }

   private:
    Stack& stack_;
    std::size_t base_;
    Json& out_;
    Index index_;
  };

 private:
  std::vector<Json> elements_;
  std::vector<std::pair<std::string, Json>> members_;
};

// Kept-aside `Content`: every member kept, repeated keys included.
class BuildContent {
 public:
  using Value = Content;

  static void set_null(Content& v) { v.v = std::monostate{}; }
  static void set_bool(Content& v, bool b) { v.v = b; }
  static void set_string(Content& v, std::string_view s) { v.v = std::string(s); }
  static void set_number(Content& v, const JsonNumber& n) {
    std::visit([&](auto x) { v.v = x; }, n.v);
  }

  class Elements {
   public:
    Elements(BuildContent&, Content& v) : arr_(v.v.emplace<Content::Array>()) {}

    template <class Parse>
    JsonResult<void> value(Parse&& parse) {
      return parse(arr_.emplace_back());
    }

    void finish() {}

   private:
    Content::Array& arr_;
  };

  class Members {
   public:
    struct Pending {
      std::string key;
    };

    Members(BuildContent&, Content& v) : obj_(v.v.emplace<Content::Object>()) {}

    Pending key(std::string_view k) { return Pending{std::string(k)}; }

    template <class Parse>
    JsonResult<void> value(Pending&& p, Parse&& parse) {
      obj_.emplace_back(std::move(p.key), Content{});
      return parse(obj_.back().second);
    }

    void finish() {}

   private:
    Content::Object& obj_;
  };
};

}  // namespace

template <class Build>
JsonResult<void> TextCursor::parse_into(Build& build, typename Build::Value& out) {
  skip_blanks();
  switch (peek()) {
    case 'n':
      Build::set_null(out);
      return parse_literal("null");
    case 't':
      Build::set_bool(out, true);
      return parse_literal("true");
    case 'f':
      Build::set_bool(out, false);
      return parse_literal("false");
    case '"': {
      auto s = parse_string(scratch_);
      if (!s) return std::unexpected(std::move(s.error()));
      Build::set_string(out, *s);
      return {};
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      JsonNumber num;
      if (auto r = scan_number(NumberRead::Parse, &num); !r) return r;
      Build::set_number(out, num);
      return {};
    }
    case '[': {
      if (auto r = enter(); !r) return r;
      typename Build::Elements elements(build, out);
      auto r = for_each_element(
          [&] { return elements.value([&](typename Build::Value& v) { return parse_into(build, v); }); });
      if (!r) return r;
      elements.finish();
      leave();
      return {};
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      typename Build::Members members(build, out);
      auto r = for_each_member(scratch_, [&](std::string_view key) -> JsonResult<void> {
        // The key's view dies with the value's first string: take it now.
        auto pending = members.key(key);
        if (auto c = expect_colon(); !c) return c;
        return members.value(std::move(pending),
                             [&](typename Build::Value& v) { return parse_into(build, v); });
      });
      if (!r) return r;
      members.finish();
      leave();
      return {};
    }
    default:
      return std::unexpected(error_no_value());
  }
}

JsonResult<Json> TextCursor::parse_value() {
  Json out;
  BuildJson build;
  try {
    if (auto r = parse_into(build, out); !r) return std::unexpected(std::move(r.error()));
  } catch (...) {
    // Out of memory while the value grew: destroyed as it is, the value
    // would ask for more memory in a noexcept destructor and end the
    // process (value_helpers.h); the exception goes on to the caller.
    dismantle(out);
    throw;
  }
  return out;
}

JsonResult<Content> TextCursor::parse_content() {
  Content out;
  BuildContent build;
  if (auto r = parse_into(build, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---- skipping ----

JsonResult<void> TextCursor::skip_value() { return pass_value<false>(); }

JsonResult<void> TextCursor::check_value() { return pass_value<true>(); }

template <bool Check>
JsonResult<void> TextCursor::pass_value() {
  // An explicit stack of open brackets: skipped values may nest without
  // limit and must not recurse. Checking spends the budget at each bracket
  // as `parse_into` does, so the stack stays under 128.
  std::string open;
  // Most strings are plain ASCII to their closing quote: read past here at
  // once; any other goes through `read_string`, from its start.
  auto pass_string = [&]() -> JsonResult<void> {
    const std::size_t end = plain_run_end(text_.data(), pos_ + 1, text_.size());
    if (end < text_.size() && text_[end] == '"') {
      pos_ = end + 1;
      return {};
    }
    auto s = read_string<false>(nullptr);
    if (!s) return std::unexpected(std::move(s.error()));
    return {};
  };
  auto member_key = [&]() -> JsonResult<void> {
    int c = peek();
    if (c != '"') return fail_peek(c < 0 ? msg::kEofValue : msg::kKeyMustBeString);
    if (auto k = pass_string(); !k) return k;
    return expect_colon();
  };
  auto open_bracket = [&]() -> JsonResult<void> {
    if constexpr (Check) return enter();
    ++pos_;
    return {};
  };
  auto close_bracket = [&] {
    if constexpr (Check) leave();
  };
  for (;;) {
    // A value is due here.
    skip_blanks();
    switch (peek()) {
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
        if (auto r = pass_string(); !r) return r;
        break;
      }
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (auto r = scan_number(Check ? NumberRead::Check : NumberRead::Skip, nullptr); !r) return r;
        break;
      case '[': {
        if (auto r = open_bracket(); !r) return r;
        auto empty = open_array();
        if (!empty) return std::unexpected(std::move(empty.error()));
        if (*empty) {
          close_bracket();
          break;
        }
        open.push_back('[');
        continue;
      }
      case '{': {
        if (auto r = open_bracket(); !r) return r;
        auto empty = open_object();
        if (!empty) return std::unexpected(std::move(empty.error()));
        if (*empty) {
          close_bracket();
          break;
        }
        if (auto r = member_key(); !r) return r;
        open.push_back('{');
        continue;
      }
      default:
        return std::unexpected(error_no_value());
    }
    // A value has ended: close brackets and find the next value.
    for (;;) {
      if (open.empty()) return {};
      auto closed = open.back() == '[' ? next_element() : next_member();
      if (!closed) return std::unexpected(std::move(closed.error()));
      if (!*closed) break;
      open.pop_back();
      close_bracket();
    }
    if (open.back() == '{') {
      if (auto r = member_key(); !r) return r;
    }
  }
}

}  // namespace orvalin
