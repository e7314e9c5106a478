// Reading a text as a float for the ordered comparison.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluator/internal/numeric_text.h"

namespace orvalin::eval_detail {
namespace {

// Each case must parse, equal the wanted double and carry the same sign bit. The sign check is
// what separates "-0" from 0, because -0.0 == 0.0 compares true. Overflow such as "1e400" reads as
// infinity and underflow such as "1e-400" reads as zero; neither is refused.
TEST(NumericText, Accepted) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"10", 10},       {"+.5", 0.5},       {"1.", 1},          {"-1e3", -1000},    {"2E+2", 200},
      {"1.5e-1", 0.15}, {"007", 7},         {"-0", -0.0},       {"inf", kInf},      {"-Infinity", -kInf},
      {"INF", kInf},    {"1e400", kInf},    {"-1e400", -kInf},  {"1e-400", 0},      {"1e-310", 1e-310},
      {"0.0000000000000000000000000000001e400", kInf},          {"100000e-329", 0},
      {"1234567890123456789012345678901234567890", 1234567890123456789012345678901234567890.0},
  };
  for (const Case& c : cases) {
    auto r = read_float_text(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
    EXPECT_EQ(std::signbit(*r), std::signbit(c.want)) << c.text;
  }
  // NaN never compares equal to itself, so these spellings (any letter case, with or without a
  // sign) are checked with isnan instead of EXPECT_EQ.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto r = read_float_text(nan);
    ASSERT_TRUE(r.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*r)) << nan;
  }
}

// A valid prefix is not enough: the whole text must be a number. Surrounding spaces, hex, digit
// separators, partial or overlong words and doubled dots or signs are all refused.
TEST(NumericText, Refused) {
  for (const char* text : {"", "+", "-", ".", "1e", "1e+", "e5", ".e5", " 1", "1 ", "0x10", "nan(1)", "1_0",
                           "infinit", "infinityy", "--1", "+-1", "1.2.3", "1e5.0", "١"}) {
    EXPECT_FALSE(read_float_text(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace orvalin::eval_detail
