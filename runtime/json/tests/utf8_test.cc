/*
 * Tests the UTF-8 helpers: trimming Unicode white space, decoding one code point or a single
 * invalid byte, encoding each sequence length and decoding it back, and `utf8_error`'s description
 * of the first bad sequence in a text.
 */
#include "json/utf8.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvalin::text {
namespace {

// Only whole, well-formed white-space characters are trimmed, such as NBSP, U+3000, U+2029, NEL,
// VT, FF, U+1680 and U+200A. Lone continuation bytes are not characters, so they stop the trim.
TEST(Utf8Test, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9\xC2\x85", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {" \xC3\xA9 ", "\xC3\xA9"},
      {"\x0B\x0C", ""},
      {"", ""},
      {"\xA0 x \x85", "\xA0 x \x85"},  // lone continuation bytes are not white space
      {" \xE1\x9A\x80x\xE2\x80\x8A ", "x"},  // U+1680, U+200A
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_EQ(trim_start("  x  "), "x  ");
  EXPECT_EQ(trim_end("  x  "), "  x");
}

// Any malformed, overlong, surrogate, out-of-range or truncated sequence yields `kInvalidChar`
// with size 1, so a caller steps over one byte and resumes.
TEST(Utf8Test, DecodesOneCharacterOrOneInvalidByte) {
  struct Case {
    const char* in;
    char32_t cp;
    std::size_t size;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC0\x80", kInvalidChar, 1},          // overlong lead
      {"\xE0\x80\x80", kInvalidChar, 1},      // overlong
      {"\xED\xA0\x80", kInvalidChar, 1},      // surrogate
      {"\xF4\x90\x80\x80", kInvalidChar, 1},  // past U+10FFFF
      {"\xE4\xB8", kInvalidChar, 1},          // truncated
      {"\xC3x", kInvalidChar, 1},             // missing continuation
      {"\x80", kInvalidChar, 1},
  };
  for (const Case& c : cases) {
    const Char got = decode_char(c.in, 0);
    EXPECT_EQ(got.cp, c.cp) << c.in;
    EXPECT_EQ(got.size, c.size) << c.in;
  }
}

// Each case is the lowest or highest code point of a sequence length. The "<" prefix checks that
// appending leaves earlier text alone and that decoding works at a nonzero offset.
TEST(Utf8Test, EncodesEachLengthAndDecodesBack) {
  using namespace std::string_view_literals;
  struct Case {
    char32_t cp;
    std::string_view out;
  };
  const Case cases[] = {
      {0x0, "\0"sv},
      {0x7F, "\x7F"sv},
      {0x80, "\xC2\x80"sv},
      {0x7FF, "\xDF\xBF"sv},
      {0x800, "\xE0\xA0\x80"sv},
      {0xFFFF, "\xEF\xBF\xBF"sv},
      {0x10000, "\xF0\x90\x80\x80"sv},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"sv},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    append_utf8(out, c.cp);
    EXPECT_EQ(out.substr(1), c.out) << static_cast<unsigned>(c.cp);
    const Char back = decode_char(out, 1);
    EXPECT_EQ(back.cp, c.cp);
    EXPECT_EQ(back.size, c.out.size());
  }
}

// A valid text gives no error. For a bad one, the count is the valid prefix of the failing
// sequence, so F0 9F 98 followed by a space gives 3 bytes. A text that ends mid-sequence is
// reported as incomplete instead.
TEST(Utf8ErrorTest, Descriptions) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"ascii", "plain text\n", std::nullopt},
      {"all_widths", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"lone_continuation", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"overlong_two_byte", "\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong_three_byte", "\xE0\x9F\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"above_max", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"byte_f5", "\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"four_byte_cut_after_three", "\xF0\x9F\x98 \n", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"after_long_ascii_run", "0123456789abcdef\xFF", "invalid utf-8 sequence of 1 bytes from index 16"},
      {"ends_inside_sequence", "a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.expected) << c.name;
}

}  // namespace
}  // namespace orvalin::text
