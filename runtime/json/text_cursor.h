// The cursor over one JSON text: position, nesting budget and the lexical
// layer (blanks, strings, numbers, literals, skipping). Typed readers use it
// through `Source` (json/source.h); most code never touches it directly.
//
// Positions. An error is placed at a byte index i, turned into a line (1 +
// line feeds before i's line) and a column (bytes between that line's start
// and i). Two indexes are used:
//   - consumed (C): i = bytes consumed; errors about kinds and shapes;
//   - peek (P): i = min(length, consumed + 1), naming the byte looked at;
//     syntax errors.
//
// Syntax messages (all P unless noted):
//   "EOF while parsing a value" / "a list" / "an object" / "a string"
//   "expected `:`", "expected `,` or `]`", "expected `,` or `}`"
//   "expected ident" (misspelt null/true/false, at the wrong byte)
//   "expected value" (a byte that starts no value; a BOM or form feed too)
//   "invalid escape", "lone leading surrogate in hex escape",
//   "unexpected end of hex escape",
//   "control character (\u0000-\u001F) found while parsing a string",
//   "invalid unicode code point" (a string byte that is not valid UTF-8)
//   "invalid number", "number out of range" (C, after the number)
//   "key must be a string", "trailing comma", "trailing characters"
//   "recursion limit exceeded" (at the bracket that would open level 128)
//
// Blanks are space, tab, line feed and carriage return only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "json/content.h"
#include "json/json.h"
#include "json/json_error.h"
#include "json/json_texts.h"

namespace orvalin {

// A JSON number with its kind.
struct JsonNumber {
  std::variant<std::uint64_t, std::int64_t, double> v;
};

class TextCursor {
 public:
  static constexpr int kNestingBudget = 128;

  explicit TextCursor(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t consumed() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte, or -1 at the end of the text.
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  void advance(std::size_t n = 1) { pos_ += n; }
  [[gnu::always_inline]] void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }

  // Errors with positions.
  JsonError error_consumed(std::string message) const;  // C
  JsonError error_peek(std::string message) const;      // P
  // Attaches C to `e` when it has no position yet.
  void attach_consumed(JsonError& e) const;

  // Nesting. `enter` is called with the cursor on `[` or `{`: it spends one
  // unit (or fails with "recursion limit exceeded") and consumes the bracket.
  [[nodiscard]] JsonResult<void> enter();
  void leave() { ++budget_; }

  // Structure: the syntax of arrays and objects, shared by every reader of
  // text (values, content, skipping, typed records). Each step skips the
  // blanks in front of what it looks at; its errors are P.
  //
  // Just inside an array's `[`: true when `]` follows (consumed), false when
  // an element is due. "EOF while parsing a list" at the end of the text.
  [[nodiscard]] JsonResult<bool> open_array();
  // After an element: true when `]` follows (consumed), false after a `,`
  // and the blanks behind it. "trailing comma" when `]` follows the comma;
  // "EOF while parsing a list"; "expected `,` or `]`".
  [[nodiscard]] JsonResult<bool> next_element();
  // Just inside an object's `{`: true when `}` follows (consumed), false when
  // a key is due (the cursor on it). "EOF while parsing an object".
  [[nodiscard]] JsonResult<bool> open_object();
  // After a member's value: true when `}` follows (consumed), false after a
  // `,` and the blanks behind it. "trailing comma" when `}` follows the
  // comma; "EOF while parsing an object"; "expected `,` or `}`".
  [[nodiscard]] JsonResult<bool> next_member();
  // A member's key, the cursor on its first byte: "key must be a string", or
  // "EOF while parsing a value" at the end of the text. The view is as
  // `parse_string`'s.
  [[nodiscard]] JsonResult<std::string_view> parse_key(std::string& scratch);
  // Blanks, then the `:` after a key (consumed). "expected `:`", or "EOF
  // while parsing an object" at the end of the text.
  [[nodiscard]] JsonResult<void> expect_colon();

  // The elements of an array just inside its `[`: `element()` reads one,
  // returning JsonResult<void>. The `]` is consumed; the budget is the
  // caller's (`enter` before, `leave` after). The first error ends the loop.
  template <class Element>
  [[nodiscard]] JsonResult<void> for_each_element(Element&& element);
  // The members of an object just inside its `{`: `member(key)` is called
  // with the cursor just after the key (the view dies with the next string
  // read into `scratch`) and reads the colon (`expect_colon`) and the value.
  // The `}` is consumed; the budget is the caller's.
  template <class Member>
  [[nodiscard]] JsonResult<void> for_each_member(std::string& scratch, Member&& member);

  // Lexical reads; each expects the cursor on the value's first byte (after
  // blanks).
  // A string (cursor on `"`); the decoded text is valid UTF-8. The result
  // points into the text when there were no escapes, else into `scratch`.
  [[nodiscard]] JsonResult<std::string_view> parse_string(std::string& scratch);
  [[nodiscard]] JsonResult<JsonNumber> parse_number();
  // `null`, `true` or `false` (cursor on its first byte).
  [[nodiscard]] JsonResult<void> parse_literal(std::string_view word);

  // Values. Blanks before the value are skipped.
  [[nodiscard]] JsonResult<Json> parse_value();
  [[nodiscard]] JsonResult<Content> parse_content();
  // Well-formedness check without building or spending budget; iterative.
  [[nodiscard]] JsonResult<void> skip_value();
  // Reads past one value as `parse_value` reads it, without building it:
  // the same budget spent, numbers checked for range, so it fails exactly
  // where `parse_value` fails, with the same error. Iterative, no
  // allocation below 16 levels.
  [[nodiscard]] JsonResult<void> check_value();

  // After the root value: blanks, then the end ("trailing characters").
  [[nodiscard]] JsonResult<void> finish();

  // "EOF while parsing a value" or "expected value" for the current byte.
  JsonError error_no_value() const;

 private:
  // One value built by `build` (a plain `Json` or kept-aside `Content`; see
  // text_cursor.cc), which keeps its state across the value's levels.
  static bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  template <class Build>
  JsonResult<void> parse_into(Build& build, typename Build::Value& out);
  // Skip: the syntax only. Check: also whether the value is in range, where
  // it could be out of it. Parse: the value into `out`.
  enum class NumberRead { Skip, Check, Parse };
  JsonResult<void> scan_number(NumberRead how, JsonNumber* out);
  // A string with the cursor on its `"`: decoded into `scratch` as
  // `parse_string` does, or (Decode false) only checked, with the same
  // errors (the view is then not to be used).
  template <bool Decode>
  JsonResult<std::string_view> read_string(std::string* scratch);
  // skip_value (Check false) and check_value (true).
  template <bool Check>
  JsonResult<void> pass_value();
  // The steps behind open_array/open_object and next_element/next_member.
  template <char Close>
  JsonResult<bool> open_group();
  template <char Close>
  JsonResult<bool> next_in_group();
  // A P error as a failed result; out of line and cold, the rare path of
  // every step and lexical read.
  [[gnu::cold]] std::unexpected<JsonError> fail_peek(std::string_view message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
  std::string scratch_;
};

// ---- structure (inline: the value parsers spend most of their time here) ----
// Forced inline: in a reader with many call sites (a record reader, the
// direct reading of a stream document) the compiler otherwise keeps some of
// these few-instruction steps as calls.

// Arrays and objects follow one rule, told apart by their closing bracket
// and the messages naming them.
template <char Close>
[[gnu::always_inline]] inline JsonResult<bool> TextCursor::open_group() {
  skip_blanks();
  int c = peek();
  if (c == Close) {
    ++pos_;
    return true;
  }
  if (c < 0) return fail_peek(Close == ']' ? json_texts::kEofList : json_texts::kEofObject);
  return false;
}

template <char Close>
[[gnu::always_inline]] inline JsonResult<bool> TextCursor::next_in_group() {
  skip_blanks();
  int c = peek();
  if (c == Close) {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    skip_blanks();
    if (peek() == Close) return fail_peek(json_texts::kTrailingComma);
    return false;
  }
  if (c < 0) return fail_peek(Close == ']' ? json_texts::kEofList : json_texts::kEofObject);
  return fail_peek(Close == ']' ? json_texts::kExpectedListCommaOrEnd : json_texts::kExpectedObjectCommaOrEnd);
}

[[gnu::always_inline]] inline JsonResult<bool> TextCursor::open_array() { return open_group<']'>(); }
[[gnu::always_inline]] inline JsonResult<bool> TextCursor::next_element() { return next_in_group<']'>(); }
[[gnu::always_inline]] inline JsonResult<bool> TextCursor::open_object() { return open_group<'}'>(); }
[[gnu::always_inline]] inline JsonResult<bool> TextCursor::next_member() { return next_in_group<'}'>(); }

[[gnu::always_inline]] inline JsonResult<std::string_view> TextCursor::parse_key(std::string& scratch) {
  int c = peek();
  if (c != '"') return fail_peek(c < 0 ? json_texts::kEofValue : json_texts::kKeyMustBeString);
  return parse_string(scratch);
}

[[gnu::always_inline]] inline JsonResult<void> TextCursor::expect_colon() {
  skip_blanks();
  if (peek() != ':') return fail_peek(at_end() ? json_texts::kEofObject : json_texts::kExpectedColon);
  ++pos_;
  return {};
}

template <class Element>
JsonResult<void> TextCursor::for_each_element(Element&& element) {
  if (auto empty = open_array(); !empty || *empty) {
    if (!empty) return std::unexpected(std::move(empty.error()));
    return {};
  }
  for (;;) {
    if (auto r = element(); !r) return r;
    auto closed = next_element();
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed) return {};
  }
}

template <class Member>
JsonResult<void> TextCursor::for_each_member(std::string& scratch, Member&& member) {
  if (auto empty = open_object(); !empty || *empty) {
    if (!empty) return std::unexpected(std::move(empty.error()));
    return {};
  }
  for (;;) {
    auto key = parse_key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto r = member(*key); !r) return r;
    auto closed = next_member();
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed) return {};
  }
}

}  // namespace orvalin
