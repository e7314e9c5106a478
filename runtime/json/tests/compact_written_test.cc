/*
 * Checks compact_written_json against reading the text back: for each value, written both pretty
 * and compact, it must give a result exactly when parse_json succeeds, and that result must equal
 * the read-back value written compact. The values cover escapes, odd numbers, NaN, broken UTF-8
 * and arrays nested 126 to 128 deep.
 */
#include "json/compact_written.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/source.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// The compact text made from a written document is the text of the value
// read back from it, written compact; none exactly when reading it back
// fails.
TEST(CompactWrittenTest, MatchesReadingBack) {
  // Builds `levels` arrays each holding the next; for example, nested(3) is [[[]]].
  auto nested = [](int levels) {
    Json v = Json::array();
    for (int i = 1; i < levels; ++i) v = Json::array({std::move(v)});
    return v;
  };
  std::vector<Json> values = {
      Json::parse(R"({"a":[1,-2,3.25,1e300,-0.0,0.1,18446744073709551615,-9223372036854775808],"b":{}})"),
      Json::parse(R"({"t":"quote \" back \\ both \\\" end \\","u":"caf\u00e9 \ud83d\ude00 \u2028","c":"\u0001\t\n\r"})"),
      Json::parse(R"([[],{},[{}],"", " ", "  spaced  out  ", true, false, null])"),
      Json("\\"),
      Json("\""),
      Json(std::string("nul\0byte", 8)),
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json(std::string("bad \xFF byte")),
      Json(std::string("cut \xE2\x82")),
      nested(126),
      nested(127),
      nested(128),
      Json::object({{"deep", nested(126)}}),
      Json::object({{"deep", nested(127)}}),
  };
  for (const Json& value : values) {
    // Both layouts go in, so the pretty layout's whitespace is exercised too.
    for (const std::string& text : {write_pretty(value), write_compact(value)}) {
      JsonResult<Json> back = parse_json(text);
      std::optional<std::string> compact = compact_written_json(text);
      // Failures show the first 80 characters of the text.
      EXPECT_EQ(compact.has_value(), back.has_value()) << text.substr(0, 80);
      if (compact && back) {
        EXPECT_EQ(*compact, write_compact(*back)) << text.substr(0, 80);
      }
    }
  }
}

}  // namespace
}  // namespace orvalin
