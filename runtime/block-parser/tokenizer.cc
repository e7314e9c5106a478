/*
 * Turns a body text into tokens one at a time. Whitespace is skipped, punctuation becomes its own
 * kind (':' and '=' both become Equals), quoted strings are decoded with JSON-style escapes, and
 * any other run is read as a word and classified as a boolean, null, decimal number or identifier.
 * `pos_` is the read position and `furthest_` the furthest offset any step looked at, look-ahead
 * included, so callers can tell how much of a growing text a reading depended on. A word that runs
 * into the end of the text is kept as an open word, and a word span given through
 * `known_begin_`/`known_end_` is not scanned again.
 */
#include "block-parser/internal/tokenizer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "json/utf8.h"

namespace orvalin {
namespace {

// Characters that end a word. The double quote is among them so a string right after a word starts
// a new token, but the apostrophe is not, so "it's" stays one word.
bool is_delimiter(char c) {
  switch (c) {
    case '(': case ')': case '{': case '}': case '[': case ']':
    case ',': case ':': case '=': case '"':
      return true;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p`, or -1.
long hex4(std::string_view s, std::size_t p) {
  if (p + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int h = hex_value(s[p + i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool is_decimal(std::string_view w) {
  // An optional leading '-', then only digits and points: "1." and ".5" pass, while "-", ".",
  // "1.2.3" and exponents such as "1e5" do not.
  std::size_t i = (!w.empty() && w[0] == '-') ? 1 : 0;
  std::size_t digits = 0, points = 0;
  for (; i < w.size(); ++i) {
    if (w[i] >= '0' && w[i] <= '9') {
      ++digits;
    } else if (w[i] == '.') {
      ++points;
    } else {
      return false;
    }
  }
  return digits > 0 && points <= 1;
}

// Correctly rounded value of a decimal word; +-infinity when too large.
double decimal_value(std::string_view w) {
  // Precondition: `w` passed `is_decimal`, so at least one character follows any '-'.
  const bool negative = w[0] == '-';
  const std::size_t digits_at = negative ? 1 : 0;
  std::string s(w.substr(0, digits_at));
  // Pads a missing digit on either side of the point, e.g. "-.5" becomes "-0.5" and "3." becomes
  // "3.0".
  if (w[digits_at] == '.') s += '0';
  s += w.substr(digits_at);
  if (s.back() == '.') s += '0';
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // On a range error `from_chars` leaves `v` untouched, so the result is chosen here from the
  // digits before the point.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow when a non-zero digit stands before the point, else underflow.
    const std::size_t point = s.find('.');
    const std::string_view whole(s.data() + digits_at, (point == std::string::npos ? s.size() : point) - digits_at);
    const bool big = whole.find_first_not_of('0') != std::string_view::npos;
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
    // The sign is kept, so a negative underflow gives -0.0.
    if (negative) v = -v;
  }
  return v;
}

}  // namespace

Token Tokenizer::next_token() {
  Token t;
  while (std::size_t n = text::whitespace_at(text_, pos_)) pos_ += n;
  if (pos_ >= text_.size()) {
    t.begin = t.end = text_.size();
    t.kind = TokenKind::Eof;
    // A pending close turns the first end of text into one CloseBrace, so a body without braces
    // ends as an object would; later calls give Eof.
    if (close_pending_) {
      close_pending_ = false;
      t.kind = TokenKind::CloseBrace;
    }
    furthest_ = text_.size();
    return t;
  }
  const char c = text_[pos_];
  t.begin = pos_;
  switch (c) {
    case '"':
      t = string_literal('"', std::string_view::npos);
      break;
    case '\'': {
      const std::size_t close = closing_apostrophe(pos_ + 1);
      // An apostrophe opens a string only when a closing one follows on the same line; otherwise
      // it begins a word, as in "'tis".
      t = close == std::string_view::npos ? word() : string_literal('\'', close + 1);
      break;
    }
    case '(': t.kind = TokenKind::OpenParen; ++pos_; break;
    case ')': t.kind = TokenKind::CloseParen; ++pos_; break;
    case '{': t.kind = TokenKind::OpenBrace; ++pos_; break;
    case '}': t.kind = TokenKind::CloseBrace; ++pos_; break;
    case '[': t.kind = TokenKind::OpenBracket; ++pos_; break;
    case ']': t.kind = TokenKind::CloseBracket; ++pos_; break;
    case ',': t.kind = TokenKind::Comma; ++pos_; break;
    case ':':
    case '=': t.kind = TokenKind::Equals; ++pos_; break;
    default:
      t = word();
      break;
  }
  t.end = pos_;
  // Only moves forward, since `closing_apostrophe` or a restored state may already have looked
  // further.
  if (pos_ > furthest_) furthest_ = pos_;
  return t;
}

// Position of the apostrophe that closes one opened just before `from`, on
// the same line; npos when there is none. The look-ahead counts as read.
std::size_t Tokenizer::closing_apostrophe(std::size_t from) {
  std::size_t i = from;
  std::size_t found = std::string_view::npos;
  for (; i < text_.size(); ++i) {
    const char c = text_[i];
    // The search never crosses a line break, and a backslash right before a break ends it too.
    if (c == '\n' || c == '\r') break;
    if (c == '\\') {
      if (i + 1 < text_.size() && (text_[i + 1] == '\n' || text_[i + 1] == '\r')) break;
      // A backslash hides the character after it, so an escaped apostrophe does not close.
      ++i;
    } else if (c == '\'') {
      found = i;
      break;
    }
  }
  // Marks every character examined as read, capped at the text's end, because the answer depends
  // on those bytes even when no apostrophe was found.
  if (i + 1 > furthest_) furthest_ = std::min(i + 1, text_.size());
  return found;
}

// Appends the decoded characters from `i` up to the closing `quote` or `stop`. It returns the
// index where it stopped, which is the closing quote when `closed` is set.
std::size_t decode_string_units(std::string_view text, std::size_t i, std::size_t stop, char quote, std::string& out,
                                bool& closed) {
  closed = false;
  const std::size_t limit = text.size();
  while (i < stop) {
    const char c = text[i];
    if (c == quote) {
      closed = true;
      break;
    }
    if (c != '\\') {
      // Copies a whole run up to the next quote of this kind or backslash in one append.
      const std::size_t next = text.find_first_of(quote == '"' ? std::string_view("\"\\") : std::string_view("'\\"), i);
      const std::size_t run_end = next == std::string_view::npos ? limit : next;
      out.append(text.substr(i, run_end - i));
      i = run_end;
      continue;
    }
    // A lone backslash at the very end is dropped.
    if (i + 1 >= limit) {  // trailing lone backslash
      i = limit;
      break;
    }
    const char e = text[i + 1];
    switch (e) {
      case '"': out += '"'; i += 2; continue;
      case '\\': out += '\\'; i += 2; continue;
      case '/': out += '/'; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'u': {
        const long hi = hex4(text, i + 2);
        if (hi < 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) break;
        if (hi >= 0xD800 && hi <= 0xDBFF) {
          const long lo = (i + 7 < limit && text[i + 6] == '\\' && text[i + 7] == 'u') ? hex4(text, i + 8) : -1;
          if (lo < 0xDC00 || lo > 0xDFFF) break;
          text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(hi) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00));
          i += 12;
          continue;
        }
        text::append_utf8(out, static_cast<char32_t>(hi));
        i += 6;
        continue;
      }
      default:
        // `\'` is decoded only inside apostrophe strings. In a double-quoted string it falls
        // through and is kept as both characters.
        if (e == '\'' && quote == '\'') {
          out += '\'';
          i += 2;
          continue;
        }
        break;
    }
    // Not an escape this grammar translates: keep the pair as written.
    out += '\\';
    out += e;
    i += 2;
  }
  return i;
}

Token Tokenizer::string_literal(char quote, std::size_t end) {
  Token t;
  t.kind = TokenKind::StringLiteral;
  t.begin = pos_;
  // `end`: one past the closing quote when it is known, else the text's end.
  const std::size_t limit = end == std::string_view::npos ? text_.size() : end;
  bool closed = false;
  // Decoding starts after the opening quote and sees nothing past `limit`.
  const std::size_t i = decode_string_units(text_.substr(0, limit), pos_ + 1, limit, quote, t.text, closed);
  // An unclosed string still yields a StringLiteral that runs to `limit`. For a double quote, that
  // is the end of the text across any lines.
  pos_ = i < limit ? i + 1 : limit;  // past the closing quote, if any
  return t;
}

Token Tokenizer::word() {
  Token t;
  t.begin = pos_;
  std::size_t i = pos_;
  // When this word's span is already known, scanning resumes at its known end instead of its
  // start.
  if (pos_ == known_begin_ && known_end_ <= text_.size()) i = known_end_;
  std::size_t last = i;  // where the last character read begins
  while (i < text_.size() && !is_delimiter(text_[i]) && !text::whitespace_at(text_, i)) {
    last = i;
    // Steps by whole UTF-8 characters, so a multi-byte letter is never split.
    i += text::decode_char(text_, i).size;
  }
  // The last character may still be cut by the end of the text.
  if (i >= text_.size()) open_word_ = OpenWord{pos_, last};
  const std::string_view w = text_.substr(pos_, i - pos_);
  pos_ = i;
  if (w == "true" || w == "false") {
    t.kind = TokenKind::BooleanLiteral;
    t.boolean = w == "true";
  } else if (w == "null") {
    t.kind = TokenKind::Null;
  } else if (is_decimal(w)) {
    t.kind = TokenKind::NumberLiteral;
    t.number = decimal_value(w);
    // The source spelling is kept beside the value, e.g. "1.50" stays "1.50".
    t.text = std::string(w);
  } else {
    t.kind = TokenKind::Identifier;
    t.text = std::string(w);
  }
  return t;
}

}  // namespace orvalin
