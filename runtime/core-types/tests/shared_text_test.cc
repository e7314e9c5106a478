/*
 * Tests SharedText: moving a string in keeps its buffer, copies share it and outlive reassignment
 * of the original, the empty and equality rules, stream output, and reading from JSON.
 */
#include "core-types/shared_text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvalin {
namespace {

// Address of the held bytes, used to show that no copy was made.
const char* bytes_of(const SharedText& t) { return std::string_view(t).data(); }

TEST(SharedTextTest, TakesTheTextAndCopiesShareIt) {
  // A 65536-byte string lives on the heap, so its data pointer survives the move only if the
  // buffer itself is taken over.
  std::string long_text(1 << 16, 'x');
  const char* at = long_text.data();
  SharedText held = std::move(long_text);
  EXPECT_EQ(bytes_of(held), at);
  const SharedText copy = held;
  EXPECT_EQ(bytes_of(copy), at);
  // Reassigning held replaces only its own pointer, and copy still points at the first bytes.
  held = "other";
  EXPECT_EQ(held, "other");
  EXPECT_EQ(bytes_of(copy), at);
  EXPECT_EQ(copy.size(), std::size_t{1} << 16);
}

TEST(SharedTextTest, EmptyAndEquality) {
  const SharedText none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.str(), "");
  // An empty string stores nothing, so it equals a default instance.
  EXPECT_EQ(SharedText(""), none);
  EXPECT_TRUE(SharedText(std::string()).empty());
  const SharedText a = "a\nb";
  EXPECT_EQ(a, SharedText(std::string_view("a\nb")));
  EXPECT_EQ(a, std::string("a\nb"));
  EXPECT_EQ(a, std::string_view("a\nb"));
  EXPECT_NE(a, "a");
  EXPECT_NE(a, none);
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "a\nb");
}

TEST(SharedTextTest, ReadsAJsonString) {
  struct Case {
    const char* text;
    const char* value;  // null: the reading fails with `error`
    const char* error;
  };
  // A number fails with the same message and position that reading a std::string would give.
  const Case cases[] = {
      {R"("a\nb")", "a\nb", nullptr},
      {R"("")", "", nullptr},
      {"1", nullptr, "invalid type: integer `1`, expected a string at line 1 column 1"},
  };
  for (const Case& c : cases) {
    JsonResult<SharedText> r = read_text<SharedText>(c.text);
    if (c.value != nullptr) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvalin
