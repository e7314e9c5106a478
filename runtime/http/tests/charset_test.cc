/*
 * Checks body decoding against a table of cases: a charset named in the content type, in any case
 * and quoted or not, decodes to UTF-8, while a missing or unknown one reads the bytes as UTF-8,
 * with invalid bytes becoming U+FFFD. It also checks how the charset parameter is found.
 */
#include "http/internal/charset.h"

#include <gtest/gtest.h>

namespace orvalin::http {
namespace {

TEST(CharsetTest, DecodesBodies) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> content_type;
    std::string expected;
  };
  // A truncated three-byte sequence yields one replacement, while the three surrogate bytes yield
  // three.
  const Case cases[] = {
      {"latin1", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"quoted_name_any_case", "\xE9", "text/plain; CharSet=\"iso-8859-1\"", "\xC3\xA9"},
      {"utf8_default", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"invalid_utf8_default", "a\xFFz", std::nullopt, "a\xEF\xBF\xBDz"},
      {"invalid_utf8_named", "a\xFFz", "text/plain;charset=utf-8", "a\xEF\xBF\xBDz"},
      {"unknown_charset_reads_as_utf8", "a\xC3\xA9\xFF", "text/plain; charset=no-such-set", "a\xC3\xA9\xEF\xBF\xBD"},
      {"no_charset_param", "x", "application/json", "x"},
      {"utf16le", std::string("h\0i\0", 4), "text/plain; charset=utf-16le", "hi"},
      {"invalid_in_charset", "a\x80z", "text/plain; charset=us-ascii", "a\xEF\xBF\xBDz"},
      {"truncated_sequence_one_replacement", "a\xE2\x82", std::nullopt, "a\xEF\xBF\xBD"},
      {"surrogate_bytes", "\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // Streaming the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.bytes, c.content_type), c.expected) << c.name;
}

TEST(CharsetTest, CharsetParameter) {
  EXPECT_EQ(charset_of("text/html; q=1; charset=UTF-8"), "UTF-8");
  EXPECT_EQ(charset_of("text/html"), std::nullopt);
  // An empty value counts as no charset.
  EXPECT_EQ(charset_of("text/html; charset="), std::nullopt);
}

}  // namespace
}  // namespace orvalin::http
