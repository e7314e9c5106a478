/*
 * Tests the JSON text reader: `parse_json` turns text into a `Json` value or an error that carries
 * a message and a line and column, and `write_compact` renders successes so each outcome compares
 * as one string. Table cases pin the message and position of each syntax error. They also check
 * that `TextCursor::check_value` and `check_json` stop or fail exactly where `parse_value` and
 * `parse_json` do. Other cases check that the word-at-a-time string scan finds special bytes at
 * every offset, that nesting stops at 127 levels, how number kinds and floats round-trip, that
 * repeated keys keep their first place with their last value, and that containers are allocated to
 * their exact size.
 */
#include <string>

#include <gtest/gtest.h>

#include "json/source.h"
#include "json/text_cursor.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// Prefixes a success with "ok: " so that a text which unexpectedly parses can never equal an
// expected error message.
std::string error_of(std::string_view text) {
  auto r = parse_json(text);
  if (r) return "ok: " + write_compact(*r);
  return r.error().text();
}

// The mirror of `error_of`: a failure is prefixed with "error: " so that it cannot pass for an
// expected compact rendering.
std::string round_trip(std::string_view text) {
  auto r = parse_json(text);
  if (!r) return "error: " + r.error().text();
  return write_compact(*r);
}

// One input text with the full string that `error_of` or `round_trip` must return for it.
struct Case {
  const char* text;
  const char* expected;
};

// Columns count bytes on the current line, and the column is that of the last byte read, or 0 when
// none was read. For example, in "[1 2]" the reader stops at '2', the fourth byte, so it reports
// column 4. In "\"\xC3\xA9\" x" the two bytes of the é push `x` to column 6. A BOM, form feed,
// leading '+' or '.', and single quotes are all rejected as values.
TEST(ReaderTest, SyntaxErrorsAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"'x'", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"\"\xC3\xA9\" x", "trailing characters at line 1 column 6"},
  };
  // The text is streamed only when a case fails, so that the case can be identified.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << "text: " << c.text;
}

// A value read past by `check_value` ends or fails where `parse_value` does,
// with the same error; `skip_value` too, except for the budget and ranges.
TEST(ReaderTest, CheckingAValueFailsWhereParsingFails) {
  // The list mixes failing texts with valid ones so that the stop position of a success is
  // compared too. The bracket runs sit at and one past the 127-level limit, both directly nested
  // and under an object. The long digit runs exercise float ranges.
  const std::string texts[] = {
      "", "[1 2]", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "{1:2}", "{,}", "{\"a\":1", "\"ab", "nulx", "tru", "-",
      "01", "1.x", "1e+", "\"\\x\"", "\"\\u12g4\"", "\"\\u12", "\"\\", "\"a\x01\"", "\"\\uDC00\"",
      "\"\\uD800\\u0041\"", "\"\\uD800x\"", "\"\\uD800\\n\"", "\"a\xFF\"", "\"\xC3(\"",
      "\"\xED\xA0\x80\"", "\"long text then \xC3", "\"long text then \\", "\"long text, no end",
      "{\"key that is long\\q\":1}", "{\"a\":{\"b\":[1,{\"c\":\"\\u00e9\\ud83d\\ude00\"}]},\"d\":[]} x",
      "[null,true,false,-0,1.5e3,\"\\\"\\/\\b\\f\\n\\r\\t\"] ", "1e400", "[-1e400]",
      "18446744073709551616", std::string(400, '9'), "0." + std::string(400, '0') + "1e-400",
      std::string(127, '[') + std::string(127, ']'), std::string(128, '['),
      "[{\"a\":" + std::string(125, '[') + std::string(125, ']') + "}]",
      "[{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}]",
      // Floats in range by their digits alone, and those converted to tell.
      std::string(200, '9') + "e99", "-" + std::string(200, '9') + ".9e+99", std::string(201, '9') + "e99",
      "1" + std::string(200, '0') + ".5e99", "1" + std::string(300, '0') + ".0", "1" + std::string(309, '0') + ".0",
      "1e308", "1e309", "1.7976931348623157e308", "1.8e308", "1e99", "1e-400", "[0.5,1e-99,2.5E+10]",
  };
  // With `parse` false this runs only `check_value`; with `parse` true it runs only `parse_value`.
  // Either way the result is the error text or "ok at N" with the bytes consumed, so a success
  // must also end at the same byte.
  auto result = [](std::string_view text, bool parse) -> std::string {
    TextCursor c(text);
    // When parsing, `r` starts out successful, and the block below overwrites it only if
    // `parse_value` fails.
    JsonResult<void> r = parse ? JsonResult<void>() : c.check_value();
    if (parse) {
      if (auto v = c.parse_value(); !v) r = std::unexpected(v.error());
    }
    if (!r) return r.error().text();
    return "ok at " + std::to_string(c.consumed());
  };
  // Each text must give the same string in check mode and in parse mode.
  for (const std::string& t : texts) EXPECT_EQ(result(t, false), result(t, true)) << "text: " << t;
  // A whole text: `check_json` fails as `parse_json` does.
  for (const std::string& t : texts) {
    // Both calls get the same text with a trailing space, so only their agreement is checked, not
    // any fixed message.
    const JsonResult<void> checked = check_json(t + " ");
    const JsonResult<Json> parsed = parse_json(t + " ");
    EXPECT_EQ(checked ? "ok" : checked.error().text(), parsed ? "ok" : parsed.error().text()) << "text: " << t;
  }
}

// Strings are scanned eight bytes at a time: each byte that is not plain
// text, at every place in and around a word, is found there.
TEST(ReaderTest, StringBytesAreFoundAtEveryOffset) {
  // `error` says whether parsing must fail. When it is true, `decoded` is the expected start of
  // the error text rather than decoded content.
  struct Special {
    std::string text;      // as written in the JSON string
    std::string decoded;   // what it decodes to, or the error
    bool error;
  };
  const Special specials[] = {
      {"\\n", "\n", false},  {"\\u0041", "A", false}, {"\xC3\xA9", "\xC3\xA9", false},
      {"\x7F", "\x7F", false}, {" ", " ", false},          {"\x1F", "control character", true},
      {"\xFF", "invalid unicode code point", true},      {"\x80", "invalid unicode code point", true},
  };
  for (const Special& sp : specials) {
    // k runs from 0 to 17, which places the special byte at every offset across more than two
    // eight-byte words. The nine trailing 'b's make sure more text follows the special in the same
    // scan.
    for (std::size_t k = 0; k < 18; ++k) {
      const std::string text = "\"" + std::string(k, 'a') + sp.text + std::string(9, 'b') + "\"";
      auto v = parse_json(text);
      if (sp.error) {
        ASSERT_FALSE(v.has_value()) << k << ": " << text;
        EXPECT_EQ(v.error().text().substr(0, sp.decoded.size()), sp.decoded);
        // The opening quote is column 1 and the k 'a's fill columns 2 to k+1, so the bad byte is
        // at k+2. For example, k = 0 gives column 2.
        EXPECT_EQ(v.error().column, k + 2) << text;
        continue;
      }
      // gtest evaluates the streamed message only on failure, so `v.error()` is called only when
      // `v` holds no value.
      ASSERT_TRUE(v.has_value()) << k << ": " << text << ": " << v.error().text();
      EXPECT_EQ(v->get<std::string>(), std::string(k, 'a') + sp.decoded + std::string(9, 'b')) << text;
    }
  }
  // The end quote at every place.
  for (std::size_t k = 0; k < 18; ++k) {
    // The following ,"b" element shows that the scan stops at the first closing quote and does not
    // run on into the next string.
    auto v = parse_json("[\"" + std::string(k, 'a') + "\",\"b\"]");
    ASSERT_TRUE(v.has_value()) << k;
    EXPECT_EQ((*v)[0].get<std::string>(), std::string(k, 'a'));
  }
}

// 127 nested arrays parse; the 128th '[' is rejected at its own column. Each "{\"a\":[" is 6 bytes
// and opens two levels, so 64 copies reach 128 levels, and the opener that exceeds the limit is
// the '[' at byte 64 × 6 = 384.
TEST(ReaderTest, NestingLimitIs127) {
  std::string deep(127, '[');
  deep += std::string(127, ']');
  EXPECT_TRUE(parse_json(deep).has_value());
  std::string too_deep(128, '[');
  too_deep += std::string(128, ']');
  EXPECT_EQ(error_of(too_deep), "recursion limit exceeded at line 1 column 128");
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(error_of(mixed), "recursion limit exceeded at line 1 column 384");
}

TEST(ReaderTest, NumberKindsAndFloatsRoundTrip) {
  const Case cases[] = {
      {"[1.0,-0,1e2,0.5,1e300]", "[1.0,-0.0,100.0,0.5,1e300]"},
      {"[1,-1,18446744073709551615,18446744073709551616]",
       "[1,-1,18446744073709551615,1.8446744073709552e19]"},
      {"[-9223372036854775808,-9223372036854775809]", "[-9223372036854775808,-9.223372036854776e18]"},
      {"[0,-0.0,0.0,1e-400,-1e-400,2.5E+3]", "[0,-0.0,0.0,0.0,-0.0,2500.0]"},
      {"[1e15,1e16,1e-5,1e-6,0.1,123.456]", "[1000000000000000.0,1e16,0.00001,1e-6,0.1,123.456]"},
      {"{\"b\":1,\"a\":2,\"b\":3}", "{\"b\":3,\"a\":2}"},
      {" {\"a\" : [ true , false , null ] } ", "{\"a\":[true,false,null]}"},
      {"\"\\u00e9\\ud83d\\ude00\\u0000\\/\"", "\"\xC3\xA9\xF0\x9F\x98\x80\\u0000/\""},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.text), c.expected) << "text: " << c.text;
}

// Round trips must come back byte for byte at every depth, apart from repeated keys.
TEST(ReaderTest, NestedContainersKeepTheirMembersAtEveryLevel) {
  const Case cases[] = {
      {"[[1,[2,[3]],4],[],[[]],5]", "[[1,[2,[3]],4],[],[[]],5]"},
      {"{\"a\":{\"b\":{\"c\":1},\"d\":[{\"e\":2},{}]},\"f\":{}}",
       "{\"a\":{\"b\":{\"c\":1},\"d\":[{\"e\":2},{}]},\"f\":{}}"},
      // A repeated key whose values are containers: the last one, at the
      // first place, and the members read after it unchanged.
      {"{\"a\":{\"x\":[1,{\"y\":2}]},\"b\":[[],{}],\"a\":{\"z\":[3]},\"c\":{\"a\":0,\"a\":[4]}}",
       "{\"a\":{\"z\":[3]},\"b\":[[],{}],\"c\":{\"a\":[4]}}"},
      {"[{\"k\":[{\"k\":[{\"k\":1}]}],\"j\":2},{\"k\":3}]", "[{\"k\":[{\"k\":[{\"k\":1}]}],\"j\":2},{\"k\":3}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.text), c.expected) << "text: " << c.text;
}

// Each array and object is made with room for exactly what it holds, not
// grown one member at a time (the memory a large parsed value keeps).
TEST(ReaderTest, ContainersAreMadeToSize) {
  // The three members of `outer` and the 5, 5 and 3 members of the inner containers fix each
  // expected capacity below.
  auto v = parse_json(R"([{"a":1,"b":2,"c":3,"d":4,"e":5},[1,2,3,4,5],{"x":[6,7,8]}])");
  ASSERT_TRUE(v.has_value());
  const auto& outer = v->get_ref<const Json::array_t&>();
  EXPECT_EQ(outer.capacity(), 3u);
  // The object's capacity is read through its `Container` type, since the checks need the
  // container's `capacity()`.
  const auto& object = static_cast<const Json::object_t::Container&>((*v)[0].get_ref<const Json::object_t&>());
  EXPECT_EQ(object.capacity(), 5u);
  EXPECT_EQ((*v)[1].get_ref<const Json::array_t&>().capacity(), 5u);
  EXPECT_EQ((*v)[2]["x"].get_ref<const Json::array_t&>().capacity(), 3u);
}

// 1 reads as unsigned and -1 as I64. 1.0, 2^64 and -0 all read as floats.
TEST(ReaderTest, KindsAreKept) {
  auto v = parse_json("[1,-1,1.0,18446744073709551616,-0]");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_EQ(number_kind((*v)[1]), NumberKind::I64);
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_float());
}

// 1000 keys are written, then every even one is repeated with "x", then "last", so 1001 keys
// remain. k0 keeps first place but takes "x", while k1 is never repeated and keeps 1.
TEST(ReaderTest, ManyRepeatedKeysKeepFirstPlaceAndLastValue) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (int i = 0; i < 1000; i += 2) text += "\"k" + std::to_string(i) + "\":\"x\",";
  text += "\"last\":0}";
  auto v = parse_json(text);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 1001u);
  auto it = v->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(*it, "x");
  ++it;
  EXPECT_EQ(it.key(), "k1");
  EXPECT_EQ(*it, 1);
}

}  // namespace
}  // namespace orvalin
