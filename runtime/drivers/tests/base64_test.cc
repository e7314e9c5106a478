/*
 * Checks `base64_encode` against fixed inputs: the empty input, each padding length, embedded zero
 * bytes, and bytes whose output uses '+' and '/'.
 */
#include "drivers/internal/base64.h"

#include <gtest/gtest.h>

namespace orvalin {
namespace {

TEST(Base64Test, StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
      {"\xFB\xEF", "++8="},
      {"h\xC3\xA9", "aMOp"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.expected) << c.expected;
}

}  // namespace
}  // namespace orvalin
