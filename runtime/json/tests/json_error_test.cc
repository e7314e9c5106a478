/*
 * Checks that JsonError text appends " at line L column C" only when a position was given, even
 * column 0.
 */
#include "json/json_error.h"

#include <gtest/gtest.h>

namespace orvalin {
namespace {

TEST(JsonErrorTest, TextAddsPositionOnlyWhenAttached) {
  EXPECT_EQ(JsonError({"EOF while parsing a value", 1, 0}).text(),
            "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(JsonError({"trailing comma", 3, 12}).text(), "trailing comma at line 3 column 12");
  EXPECT_EQ(JsonError({"invalid type: null, expected a string"}).text(),
            "invalid type: null, expected a string");
}

}  // namespace
}  // namespace orvalin
