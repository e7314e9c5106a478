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
#include <string>
#include <string_view>
#include <variant>

#include "json/content.h"
#include "json/json.h"
#include "json/json_error.h"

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
  void skip_blanks();

  // Errors with positions.
  JsonError error_consumed(std::string message) const;  // C
  JsonError error_peek(std::string message) const;      // P
  // Attaches C to `e` when it has no position yet.
  void attach_consumed(JsonError& e) const;

  // Nesting. `enter` is called with the cursor on `[` or `{`: it spends one
  // unit (or fails with "recursion limit exceeded") and consumes the bracket.
  [[nodiscard]] JsonResult<void> enter();
  void leave() { ++budget_; }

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

  // After the root value: blanks, then the end ("trailing characters").
  [[nodiscard]] JsonResult<void> finish();

  // "EOF while parsing a value" or "expected value" for the current byte.
  JsonError error_no_value() const;

 private:
  JsonResult<void> parse_value_into(Json& out);
  JsonResult<void> parse_content_into(Content& out);
  JsonResult<void> scan_number(bool skipping, JsonNumber* out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
  std::string scratch_;
};

}  // namespace orvalin
