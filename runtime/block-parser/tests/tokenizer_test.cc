/*
 * Checks the Tokenizer by writing each input's tokens as their debug texts, separated by spaces
 * and ending in EOF, and comparing the result with one expected string per case. Further tests
 * cover the CloseBrace added when `close_at_end` is set, and show that EOF keeps coming once the
 * input is used up.
 */
#include "block-parser/internal/tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalin {
namespace {

// Pulls tokens up to and including the first Eof, so every result ends in "EOF". The 64-token cap
// only keeps the loop finite should Eof never come.
std::string tokens(std::string_view text, bool close_at_end = false) {
  Tokenizer t(text, close_at_end);
  std::string out;
  for (int i = 0; i < 64; ++i) {
    const Token tok = t.next_token();
    if (!out.empty()) out += ' ';
    out += token_debug_text(tok);
    if (tok.kind == TokenKind::Eof) break;
  }
  return out;
}

TEST(TokenizerTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  // From the expectations: a word that starts with a digit but is not a plain decimal number
  // ("10items", "1e5", "1.2.3") stays an Identifier. A ":" comes out as Equals. A single quote
  // opens a string only when a closing quote follows on the same line.
  const Case cases[] = {
      {"punctuation", "{a: 1, b = \"x\"}()[]",
       "OpenBrace Identifier(\"a\") Equals NumberLiteral(1.0) Comma Identifier(\"b\") Equals StringLiteral(\"x\") "
       "CloseBrace OpenParen CloseParen OpenBracket CloseBracket EOF"},
      {"empty", "  \n\t", "EOF"},
      {"json_escapes", R"("a\nb\"c\\d\/e\tf\u00e9 \b\f\r")", R"(StringLiteral("a\nb\"c\\d/e\tfé \u{8}\u{c}\r") EOF)"},
      {"other_escapes_kept", R"("C:\dir\q \x")", R"(StringLiteral("C:\\dir\\q \\x") EOF)"},
      {"surrogate_pair", R"("\ud83d\ude00")", "StringLiteral(\"\xF0\x9F\x98\x80\") EOF"},
      {"lone_surrogate_kept", R"("\ud83d x \u12")", R"(StringLiteral("\\ud83d x \\u12") EOF)"},
      {"nul_escape", R"("a\u0000b")", R"(StringLiteral("a\0b") EOF)"},
      {"unterminated", "\"open\nline", R"(StringLiteral("open\nline") EOF)"},
      {"trailing_backslash", "\"end\\", R"(StringLiteral("end") EOF)"},
      {"single_quoted", R"('Ann' 'it\'s' what's '90s)",
       R"(StringLiteral("Ann") StringLiteral("it's") Identifier("what's") Identifier("'90s") EOF)"},
      {"single_quote_other_line", "'a\nb'", R"(Identifier("'a") Identifier("b'") EOF)"},
      {"numbers", "1. .5 -3 007 1.2.3 2024-01-01 - . 10items 1e5",
       "NumberLiteral(1.0) NumberLiteral(0.5) NumberLiteral(-3.0) NumberLiteral(7.0) Identifier(\"1.2.3\") "
       "Identifier(\"2024-01-01\") Identifier(\"-\") Identifier(\".\") Identifier(\"10items\") Identifier(\"1e5\") EOF"},
      {"number_debug_forms", "10000000000000000 0.00001 0.0001 123.456 -0 12345678901234567890",
       "NumberLiteral(1e16) NumberLiteral(1e-5) NumberLiteral(0.0001) NumberLiteral(123.456) NumberLiteral(-0.0) "
       "NumberLiteral(1.2345678901234567e19) EOF"},
      {"huge_number", std::string(400, '9'), "NumberLiteral(inf) EOF"},
      {"tiny_number", "0." + std::string(400, '0') + "1", "NumberLiteral(0.0) EOF"},
      {"literals", "true false null True nullx", "BooleanLiteral(true) BooleanLiteral(false) Null Identifier(\"True\") Identifier(\"nullx\") EOF"},
      {"words_keep_characters", "José a@b.com what? #tag", R"(Identifier("José") Identifier("a@b.com") Identifier("what?") Identifier("#tag") EOF)"},
      {"colon_splits_words", "10:30 http://x", R"(NumberLiteral(10.0) Equals NumberLiteral(30.0) Identifier("http") Equals Identifier("//x") EOF)"},
      {"control_in_debug", "a\x01z", R"(Identifier("a\u{1}z") EOF)"},
      {"unicode_whitespace_separates", "a\xE3\x80\x80" "b", R"(Identifier("a") Identifier("b") EOF)"},
  };
  // Each case runs with `close_at_end` off, so no CloseBrace is added.
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text), c.expected) << c.name;
}

// With `close_at_end` on, a CloseBrace comes just before EOF, even for empty input. An
// unterminated string still ends as its own StringLiteral and does not take the brace into it.
TEST(TokenizerTest, CloseAtEndDoesNotJoinOpenString) {
  EXPECT_EQ(tokens("a \"x", true), R"(Identifier("a") StringLiteral("x") CloseBrace EOF)");
  EXPECT_EQ(tokens("", true), "CloseBrace EOF");
}

// Once the input ends, every further call returns Eof again, so a caller may keep asking past the
// end.
TEST(TokenizerTest, EofRepeats) {
  Tokenizer t("x");
  EXPECT_EQ(t.next_token().kind, TokenKind::Identifier);
  EXPECT_EQ(t.next_token().kind, TokenKind::Eof);
  EXPECT_EQ(t.next_token().kind, TokenKind::Eof);
}

}  // namespace
}  // namespace orvalin
