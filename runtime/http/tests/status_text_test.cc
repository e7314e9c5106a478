/*
 * Checks that status_text gives the code, a blank, then its reason phrase, or "<unknown status
 * code>" when the code has none.
 */
#include "http/status_text.h"

#include <gtest/gtest.h>

namespace orvalin::http {
namespace {

TEST(StatusTextTest, CodeBlankReason) {
  struct Case {
    int code;
    const char* expected;
  };
  // 299 and 599 fall in known classes yet count as unknown, so phrases are matched per code, not
  // per class.
  const Case cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {416, "416 Range Not Satisfiable"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.expected);
}

}  // namespace
}  // namespace orvalin::http
