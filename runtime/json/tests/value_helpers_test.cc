/*
 * Tests the value helpers on parsed and built JSON values: equality that tells integers from
 * floats but ignores member order, member lookup by pointer, merging members while handing back
 * replaced values, removal that moves the last member into the gap, debug quoting, a nesting-depth
 * check, and conversion between Content and Json. Most tests run a table of cases in a loop. The
 * wide and deep cases push each helper past small inputs. Texts reach the helpers through
 * `parsed`.
 */
#include <string>

#include <gtest/gtest.h>

#include "json/content.h"
#include "json/source.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// A parse failure marks the test failed but still returns a default-constructed Json, so later
// checks run against it instead of dereferencing an empty result.
Json parsed(std::string_view text) {
  auto r = parse_json(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Json();
}

TEST(ValueHelpersTest, EqualityIsKindAwareAndOrderFree) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // "1" and "1.0" differ because one reads as an integer and the other as a float, while 0.0 and
  // -0.0 are equal floats; objects match in any key order, but array elements must match in order.
  const Case cases[] = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"-1", "-1.0", false},
      {"0.0", "-0.0", true},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1,"b":[1,2]})", R"({"b":[2,1],"a":1})", false},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {R"(["x",null,true])", R"(["x",null,true])", true},
      {R"("1")", "1", false},
      {"null", "false", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
  // A signed value >= 0 built in code equals the reader's unsigned one.
  EXPECT_TRUE(json_equal(Json(5), parsed("5")));
  // Json(5) is a signed integer and matches the parsed integer 5, but not the float 5.0.
  EXPECT_FALSE(json_equal(Json(5), parsed("5.0")));
  // Many keys, reversed order.
  Json a = Json::object(), b = Json::object();
  for (int i = 0; i < 100; ++i) a["k" + std::to_string(i)] = i;
  for (int i = 99; i >= 0; --i) b["k" + std::to_string(i)] = i;
  EXPECT_TRUE(json_equal(a, b));
  // Every key and number stays the same; only member k50 changes from integer to float, and that
  // kind difference alone breaks equality.
  b["k50"] = 50.0;
  EXPECT_FALSE(json_equal(a, b));
}

TEST(ValueHelpersTest, MemberPointsIntoTheObjectOrIsNull) {
  const Json object = parsed(R"({"a":1,"b":null,"":[2]})");
  EXPECT_EQ(json_member(object, "a"), &object.at("a"));
  EXPECT_EQ(json_member(object, "b"), &object.at("b"));  // a null member is there
  EXPECT_EQ(json_member(object, ""), &object.at(""));
  // Lookup is case-sensitive and exact, so "A" does not find "a".
  EXPECT_EQ(json_member(object, "c"), nullptr);
  EXPECT_EQ(json_member(object, "A"), nullptr);
  // Any value that is not an object yields nullptr, including an array holding the string "a".
  for (const char* text : {"null", "[\"a\"]", "\"a\"", "1", "true"}) {
    EXPECT_EQ(json_member(parsed(text), "a"), nullptr) << text;
  }
  // Past the linear scan: found through the key index.
  Json many = Json::object();
  // Keys run from k0 to k39, so k40 is absent.
  for (int i = 0; i < 40; ++i) many["k" + std::to_string(i)] = i;
  ASSERT_NE(json_member(many, "k33"), nullptr);
  EXPECT_EQ(*json_member(many, "k33"), 33);
  EXPECT_EQ(json_member(many, "k40"), nullptr);
}

TEST(ValueHelpersTest, AssignMembersKeepsPlacesAndLeavesTheReplacedValues) {
  struct Case {
    const char* into;
    const char* from;
    const char* into_after;
    const char* from_after;
  };
  // After the call, `from` holds what each of its keys replaced in `into`, or null where the key
  // was new: in the first row, b gets back 2 and c becomes null.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":3,"c":4})", R"({"a":1,"b":3,"c":4})", R"({"b":2,"c":null})"},
      {R"({})", R"({"x":[1]})", R"({"x":[1]})", R"({"x":null})"},
      {R"({"a":1})", R"({})", R"({"a":1})", R"({})"},
      {R"({"a":1})", R"([1])", R"({"a":1})", R"([1])"},  // not an object: nothing
      {R"([1])", R"({"a":1})", R"([1])", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    Json into = parsed(c.into);
    Json from = parsed(c.from);
    assign_members(into, from);
    EXPECT_EQ(write_compact(into), c.into_after) << c.into << " " << c.from;
    EXPECT_EQ(write_compact(from), c.from_after) << c.into << " " << c.from;
  }
  // Wide on both sides, past the linear scan: every other key is new.
  Json into = Json::object();
  Json from = Json::object();
  // Reaching the underlying container lets the loops append members in order without a key lookup
  // for each insert.
  auto members = [](Json& v) -> Json::object_t::Container& {
    return static_cast<Json::object_t::Container&>(v.get_ref<Json::object_t&>());
  };
  // Into holds the even keys k0..k39998, and from holds k0..k19999: 10000 of those keys already
  // exist in into and 10000 are new.
  for (int i = 0; i < 20000; ++i) members(into).emplace_back("k" + std::to_string(2 * i), i);
  for (int i = 0; i < 20000; ++i) members(from).emplace_back("k" + std::to_string(i), -i);
  assign_members(into, from);
  // 20000 existing members plus the 10000 appended odd keys give 30000.
  ASSERT_EQ(into.size(), 30000u);
  EXPECT_EQ(members(into)[1].first, "k2");  // kept its place
  EXPECT_EQ(members(into)[1].second, -2);
  EXPECT_EQ(members(into)[20000].first, "k1");  // appended
  EXPECT_EQ(members(into)[20000].second, -1);
  // Into's k2 was built at i = 1, so that 1 comes back to from's k2.
  EXPECT_EQ(members(from)[2].second, 1);  // what k2 held
  EXPECT_TRUE(members(from)[1].second.is_null());
}

TEST(ValueHelpersTest, SwapRemoveMovesTheLastKeyIntoThePlace) {
  // Removing b moves the last member, d, into its slot; removing c, now last, just drops it.
  Json j = parsed(R"({"a":1,"b":2,"c":3,"d":4})");
  EXPECT_TRUE(json_swap_remove(j, "b"));
  EXPECT_EQ(write_compact(j), R"({"a":1,"d":4,"c":3})");
  EXPECT_TRUE(json_swap_remove(j, "c"));
  EXPECT_EQ(write_compact(j), R"({"a":1,"d":4})");
  EXPECT_FALSE(json_swap_remove(j, "zz"));
  Json arr = Json::array();
  EXPECT_FALSE(json_swap_remove(arr, "a"));
  // After the moves, lookup by key still finds d.
  EXPECT_EQ(j.find("d").value(), 4);
}

TEST(ValueHelpersTest, DebugQuoting) {
  EXPECT_EQ(debug_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(debug_quote(std::string("\t\r\n\0'", 5)), R"("\t\r\n\0'")");
  EXPECT_EQ(debug_quote("\x01\x7f\xC2\xA0\xC2\xAD\xE2\x80\x8B\xEF\xBB\xBF"), R"("\u{1}\u{7f}\u{a0}\u{ad}\u{200b}\u{feff}")");
  // Visible non-ASCII characters and a trailing space stay as raw UTF-8.
  EXPECT_EQ(debug_quote("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 "), "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 \"");
  EXPECT_EQ(debug_quote("e\xCC\x81"), R"("e\u{301}")");
  // Grapheme_Extend, not only the categories Mn and Me: spacing marks such as
  // U+09BE, U+0B3E, U+302E and U+1D165 are escaped; U+0903 (a spacing mark
  // without the property) is not.
  struct Case {
    const char* text;
    const char* quoted;
  };
  const Case cases[] = {
      {"\u09be", R"("\u{9be}")"},     {"\u0b3e", R"("\u{b3e}")"},       {"\u302e", R"("\u{302e}")"},
      {"\U0001d165", R"("\u{1d165}")"}, {"\u0903", "\"\u0903\""},         {"\u200c", R"("\u{200c}")"},
      {"\u0488", R"("\u{488}")"},     {"\U000e0100", R"("\u{e0100}")"}, {"\u3000", R"("\u{3000}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.text;
}

TEST(ValueHelpersTest, NestingWithin) {
  struct Case {
    const char* text;
    std::size_t deepest;  // levels it opens; within that, not within one less
  };
  const Case cases[] = {
      {"1", 0},
      {"\"s\"", 0},
      {"[]", 1},
      {"{}", 1},
      {"[1,2,3]", 1},
      {"[[1]]", 2},
      {R"({"a":[{"b":[]}],"c":1})", 4},
      {R"([1,[2,[3]],{"x":{}},[[[[]]]]])", 5},
      {R"([[[[[]]]],{"x":{}}])", 5},
  };
  for (const Case& c : cases) {
    const Json v = parsed(c.text);
    EXPECT_TRUE(nesting_within(v, c.deepest)) << c.text;
    EXPECT_TRUE(nesting_within(v, c.deepest + 1)) << c.text;
    // The guard keeps deepest - 1 from wrapping around for a size_t of 0.
    if (c.deepest > 0) {
      EXPECT_FALSE(nesting_within(v, c.deepest - 1)) << c.text;
    }
  }
  // Far deeper than any text may be: the walk stops without recursing.
  Json deep = Json::array();
  // One starting array plus 200000 wrappings give 200001 levels; moving each inner value avoids
  // copying the whole chain.
  for (int i = 0; i < 200000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_FALSE(nesting_within(deep, 127));
  EXPECT_TRUE(nesting_within(deep, 200001));
}

TEST(ValueHelpersTest, ContentConversions) {
  // Content keeps the repeated "b" as a third member, but to_json keeps the first place of "b" and
  // its last value.
  auto c = read_text<Content>(R"({"b":1,"a":-2,"b":[1.0,null,"x"]})");
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->is_object());
  EXPECT_EQ(std::get<Content::Object>(c->v).size(), 3u);  // the repeated key is kept
  EXPECT_EQ(write_compact(to_json(*c)), R"({"b":[1.0,null,"x"],"a":-2})");
  // A non-negative integer becomes uint64 in Content and a negative one becomes int64.
  Content back = content_from_json(Json{{"k", 5}, {"m", -5}});
  const auto& obj = std::get<Content::Object>(back.v);
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(obj[0].second.v));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(obj[1].second.v));
  EXPECT_EQ(describe(Content{2.0}), "floating point `2.0`");
  EXPECT_EQ(describe(parsed("[1]")), "sequence");
  EXPECT_EQ(describe(Json(std::int64_t{-1})), "integer `-1`");
}

}  // namespace
}  // namespace orvalin
