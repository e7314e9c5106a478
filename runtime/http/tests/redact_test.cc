/*
 * Checks that redact cuts the query and fragment from each http or https URL in a text and puts
 * [REDACTED] for every occurrence of the key. Also checks that url_without_query drops only a
 * query.
 */
#include "http/redact.h"

#include <gtest/gtest.h>

namespace orvalin::http {
namespace {

TEST(RedactTest, StripsQueriesAndKey) {
  struct Case {
    const char* text;
    const char* key;
    const char* expected;
  };
  // A bare "://" with no scheme stays as it is. A key as short as "abc" is not replaced, and an
  // empty key replaces nothing. A key inside a query disappears along with the query.
  const Case cases[] = {
      {"no url here ?x", "", "no url here ?x"},
      {"connect to http://h:1/v1?key=abc failed", "", "connect to http://h:1/v1 failed"},
      {"url https://h/p?k=1#frag", "", "url https://h/p"},
      {"\"http://a/?k=1\" and 'https://b/c?d'", "", "\"http://a/\" and 'https://b/c'"},
      {"two http://a/?x http://b/?y end", "", "two http://a/ http://b/ end"},
      {"bare ://x?y stays", "", "bare ://x?y stays"},
      {"fragment only http://a/b#c?d", "", "fragment only http://a/b"},
      {"key sk-12345678 and sk-12345678", "sk-12345678", "key [REDACTED] and [REDACTED]"},
      {"short key abc stays", "abc", "short key abc stays"},
      {"empty key", "", "empty key"},
      {"query key http://h/?key=SECRETKEY1 then SECRETKEY1", "SECRETKEY1", "query key http://h/ then [REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.key), c.expected) << c.text;
}

TEST(RedactTest, UrlWithoutQuery) {
  EXPECT_EQ(url_without_query("http://h/p?key=1"), "http://h/p");
  EXPECT_EQ(url_without_query("http://h/p"), "http://h/p");
}

}  // namespace
}  // namespace orvalin::http
