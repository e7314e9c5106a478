// Tokenizer of block bodies.
//
// Whitespace (Unicode White_Space) separates tokens and is skipped. By the
// first character:
//   "      a string literal up to the next unescaped double quote, line breaks
//          included. The JSON escapes \" \\ \/ \b \f \n \r \t \uXXXX (with
//          surrogate pairs) are translated; any other backslash pair, a lone
//          surrogate escape and a short \u escape stay as written. The end of
//          the text ends an open literal (a trailing lone backslash is
//          dropped): a body still being streamed reads as far as it goes.
//   '      a string literal when a closing apostrophe follows on the same line
//          (same escapes, plus \'); otherwise the apostrophe starts a word.
//   ( ) { } [ ] ,   OpenParen ... Comma;  ":" and "=" both give Equals.
//   other  a word: the longest run of characters that are neither whitespace
//          nor one of ( ) { } [ ] , : = ". "true" and "false" give
//          BooleanLiteral, "null" gives Null, a decimal number (optional "-",
//          digits with at most one ".", at least one digit: "1.", ".5", "-3")
//          gives NumberLiteral (out of range: +-infinity), anything else an
//          Identifier holding the word exactly ("what's", "José", "a@b.com",
//          "2024-01-01").
// At the end the token is EOF, again on every later call. A tokenizer made
// with `close_at_end` gives one CloseBrace at the end before EOF: it reads a
// text as if a "}" followed it, without that "}" joining an open literal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "block-parser/ast.h"

namespace orvalin {

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text, bool close_at_end = false)
      : text_(text), close_pending_(close_at_end) {}

  Token next_token();

  // Saved position, for one token of lookahead.
  struct State {
    std::size_t pos;
    bool close_pending;
  };
  State state() const { return {pos_, close_pending_}; }
  void restore(State s) {
    pos_ = s.pos;
    close_pending_ = s.close_pending;
  }
  // Restores a position saved from a tokenizer of a text that begins with
  // this one's bytes up to `furthest` (its `furthest()` then): the tokens
  // from there are those that tokenizer would give.
  void resume(State s, std::size_t furthest) {
    restore(s);
    furthest_ = furthest;
  }

  // A word known to begin at `begin` with the bytes before `end` (whole
  // characters, none whitespace or a delimiter), as a tokenizer of a text
  // that began with the same bytes found it (`open_word`): a word read at
  // `begin` is scanned from `end` on.
  void known_word(std::size_t begin, std::size_t end) {
    known_begin_ = begin;
    known_end_ = end;
  }
  // The last word whose scan reached the end of the text: where it begins
  // and where its last character begins. The bytes between read as part of
  // the word in every text that begins with them, so a word that grows at
  // the end of a growing text is scanned once (`known_word`).
  struct OpenWord {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::optional<OpenWord> open_word() const { return open_word_; }

  std::string_view text() const { return text_; }
  // One past the furthest byte any token has reached so far; a value of
  // `text().size()` means the end of the text was seen.
  std::size_t furthest() const { return furthest_; }

 private:
  Token string_literal(char quote, std::size_t end);
  Token word();
  std::size_t closing_apostrophe(std::size_t from);

  std::string_view text_;
  std::size_t pos_ = 0;
  bool close_pending_;
  std::size_t furthest_ = 0;
  std::size_t known_begin_ = std::string_view::npos;
  std::size_t known_end_ = 0;
  std::optional<OpenWord> open_word_;
};

// The inside of a string literal opened by `quote`, decoded as `next_token`
// decodes it, from `i` (just past the opening quote, or where an earlier
// call stopped) while the next unit (a run of plain bytes, an escape, a
// surrogate pair) starts before `stop`; the end of `text` ends the literal.
// Appends to `out` and returns where it stopped: at or past `stop`, at the
// end, or at the closing quote (`closed` tells which). A unit that starts 12
// bytes or more before the end of `text` reads no byte past it, so it
// decodes alike in every text that begins with `text`: a literal that grows
// is decoded up to 12 bytes before its end once, and its last bytes again
// on each read.
//   decode_string_units(R"("a\u00e9b)", 1, 9, '"', out, closed)  // "aéb", 9
[[nodiscard]] std::size_t decode_string_units(std::string_view text, std::size_t i, std::size_t stop, char quote,
                                              std::string& out, bool& closed);

}  // namespace orvalin
