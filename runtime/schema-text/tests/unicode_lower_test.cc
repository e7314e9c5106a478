/*
 * Table of to_lower_unicode inputs covering ASCII, several scripts, the dotted capital I, the
 * contextual sigma forms, four-byte sequences and bytes that cannot be decoded.
 */
#include "schema-text/unicode_lower.h"

#include <gtest/gtest.h>

namespace orvalin {
namespace {

struct Case {
  const char* name;
  const char* in;
  const char* out;
};

// Capital sigma takes the final form only when a cased letter precedes it and none follows, after
// skipping case-ignorable characters such as the apostrophe. Invalid and truncated bytes are
// copied unchanged.
TEST(ToLowerUnicode, Cases) {
  const Case cases[] = {
      {"ascii", "Int FLOAT", "int float"},
      {"empty", "", ""},
      {"latin1", "ÄRGER", "ärger"},
      {"stride two", "ĀĂ", "āă"},
      {"cyrillic", "ДОМ", "дом"},
      {"dotted capital i grows", "İ", "i\xcc\x87"},
      {"final sigma", "ΟΔΟΣ", "οδος"},
      {"sigma before letter", "ΣΑ", "σα"},
      {"sigma alone", "Σ", "σ"},
      {"sigma after apostrophe", "Α'Σ", "α'ς"},
      {"sigma then apostrophe then letter", "ΑΣ'Α", "ασ'α"},
      {"deseret, four bytes", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},
      {"invalid byte kept", "A\xffZ", "a\xffz"},
      {"truncated sequence kept", "\xc3", "\xc3"},
      {"already lower", "string", "string"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace orvalin
