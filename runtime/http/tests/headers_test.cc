/*
 * Checks the header helpers. caller_headers turns only a JSON object into a header list, kept in
 * member order. header_error names the header whose name or value is invalid. curl_header_line
 * formats one header as a line for libcurl, and same_header_name compares two names ignoring case.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

namespace orvalin::http {
namespace {

TEST(HeadersTest, CallerHeaderRule) {
  struct Case {
    const char* name;
    std::optional<Json> headers;
    HeaderList expected;
  };
  // Absent, array and string input all give no headers. Object members keep their order, and any
  // value that is not a string (number, array, null) is sent with an empty value.
  const Case cases[] = {
      {"absent", std::nullopt, {}},
      {"array", Json::parse("[1]"), {}},
      {"string", Json("x"), {}},
      {"members_in_order",
       Json::parse(R"({"X-A":"1","X-B":2,"X-C":[1],"X-D":null,"X-E":""})"),
       {{"X-A", "1"}, {"X-B", ""}, {"X-C", ""}, {"X-D", ""}, {"X-E", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(caller_headers(c.headers), c.expected) << c.name;
}

TEST(HeadersTest, Validation) {
  struct Case {
    Header header;
    std::optional<std::string> expected;
  };
  // Names may hold any token character, and a control byte in a name is escaped in the message (as
  // \x0A). Values may hold tabs and UTF-8 bytes, but not CR/LF, NUL or DEL.
  const Case cases[] = {
      {{"X-A", "1"}, std::nullopt},
      {{"!#$%&'*+-.^_`|~09az", "tab\tand \xC3\xA9"}, std::nullopt},
      {{"X-A", ""}, std::nullopt},
      {{"bad name", "1"}, "invalid HTTP header name \"bad name\""},
      {{"", "1"}, "invalid HTTP header name \"\""},
      {{"a:b", "1"}, "invalid HTTP header name \"a:b\""},
      {{"X\n", "1"}, "invalid HTTP header name \"X\\x0A\""},
      {{"X-A", "a\r\nX-Evil: 1"}, "invalid value for HTTP header \"X-A\""},
      {{"X-A", std::string("a\0b", 3)}, "invalid value for HTTP header \"X-A\""},
      {{"X-A", "a\x7F"}, "invalid value for HTTP header \"X-A\""},
  };
  // The valid header placed before each case shows the error names the bad header even when it is
  // not first.
  for (const auto& c : cases) EXPECT_EQ(header_error({{"ok", "v"}, c.header}), c.expected) << c.header.name;
}

TEST(HeadersTest, CurlLines) {
  EXPECT_EQ(curl_header_line({"X-A", "1"}), "X-A: 1");
  // An empty value is written as "Name;", libcurl's form for sending a header with no value.
  EXPECT_EQ(curl_header_line({"X-B", ""}), "X-B;");
  EXPECT_TRUE(same_header_name("Authorization", "aUTHORIZATION"));
  EXPECT_FALSE(same_header_name("Authorization", "Authorisation"));
}

}  // namespace
}  // namespace orvalin::http
