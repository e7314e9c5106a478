#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/source.h"
#include "json/writer.h"

namespace orvalin {
namespace {

TEST(WriterTest, FloatForms) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {2.0, "2.0"},
      {0.5, "0.5"},
      {1e300, "1e300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float(c.value), c.text);
}

TEST(WriterTest, CompactKeepsKindsOrderAndEscapes) {
  Json j = Json::object();
  j["b"] = std::uint64_t{1};
  j["a"] = std::int64_t{-2};
  j["f"] = 3.0;
  j["s"] = std::string("q\"\\/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9", 14);
  j["n"] = nullptr;
  j["e"] = Json::array();
  j["o"] = Json::object();
  j["i"] = 5;  // a signed value >= 0 is written as a plain integer
  EXPECT_EQ(write_compact(j),
            "{\"b\":1,\"a\":-2,\"f\":3.0,\"s\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\","
            "\"n\":null,\"e\":[],\"o\":{},\"i\":5}");
  std::string with_nul("a\0b", 3);
  EXPECT_EQ(write_compact(Json(with_nul)), "\"a\\u0000b\"");
}

// Strings are skipped a word at a time where nothing needs an escape, and
// a long one is written through room made ahead of it: every byte value
// at every place of a short string longer than two words, and at the
// places of a long one near its ends and word edges, among plain and high
// bytes, and runs of escapes, must come out as a byte-by-byte escaper
// writes it, as long as counted.
TEST(WriterTest, EscapesEveryByteAtEveryPlace) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  std::vector<std::size_t> places;
  for (std::size_t at = 0; at < 37; ++at) places.push_back(at);
  std::vector<std::size_t> long_places;
  for (std::size_t at = 0; at < 300; at = at == 40 ? 240 : at + 1) long_places.push_back(at);
  for (const char filler : {'x', '\xC3'}) {
    for (int byte = 0; byte < 256; ++byte) {
      for (const auto& [length, ats] : {std::pair{std::size_t{37}, &places}, std::pair{std::size_t{300}, &long_places}}) {
        for (const std::size_t at : *ats) {
          std::string s(length, filler);
          s[at] = static_cast<char>(byte);
          std::string out = "head";
          write_json_string(s, out);
          ASSERT_EQ(out, "head" + reference(s)) << "byte " << byte << " at " << at << " of " << length;
          ASSERT_EQ(json_string_size(s), out.size() - 4) << "byte " << byte << " at " << at << " of " << length;
        }
      }
    }
  }
  // Every byte value, three times over, and escapes back to back.
  std::string dense;
  for (int round = 0; round < 3; ++round) {
    for (int byte = 0; byte < 256; ++byte) dense.push_back(static_cast<char>(byte));
  }
  for (const std::string& s : {dense, std::string(1000, '\n'), std::string(517, '"') + std::string(300, '\x01')}) {
    std::string out;
    write_json_string(s, out);
    ASSERT_EQ(out, reference(s));
    ASSERT_EQ(json_string_size(s), out.size());
  }
}

// Strings left out leave holes where `write_compact` writes them, at any
// depth; filled with the literals of any texts, the text is that of the
// value holding those texts.
TEST(WriterTest, CompactWithHolesFilledIsTheValueFilled) {
  const Json values[] = {
      Json::parse(R"({"a":"","n":1,"b":""})"),
      Json::parse(R"({"partial":true,"segment":3,"text":"","raw":"","delta":"","x":[1,{"k":""}]})"),
      Json::parse(R"([["",""],{"":""},""])"),
      Json::parse(R"("")"),
  };
  const std::string fills[] = {"Hello", "a \"q\"\n\x01 \xC3\xA9", "", "\xFF"};
  for (const Json& value : values) {
    // Every string of the value, in text order as the walk finds them.
    std::vector<const std::string*> strings;
    auto walk = [&](auto& self, const Json& j) -> void {
      if (j.is_string()) strings.push_back(&j.get_ref<const std::string&>());
      if (j.is_array() || j.is_object()) {
        for (const Json& e : j) self(self, e);
      }
    };
    walk(walk, value);
    ASSERT_FALSE(strings.empty());
    // Leave out every other string (the last always), one name twice.
    std::vector<const std::string*> left_out;
    for (std::size_t i = strings.size(); i-- > 0;) {
      if ((strings.size() - 1 - i) % 2 == 0) left_out.push_back(strings[i]);
    }
    left_out.push_back(left_out.front());
    std::string out = "prefix";
    std::vector<JsonHole> holes;
    write_compact(value, out, left_out, holes);
    ASSERT_FALSE(holes.empty());
    std::string filled = out.substr(0, holes[0].at);
    Json expected = value;
    for (std::size_t h = 0; h < holes.size(); ++h) {
      ASSERT_LT(holes[h].which, left_out.size() - 1);  // the first of two names
      const std::string& fill = fills[holes[h].which % std::size(fills)];
      write_json_string(fill, filled);
      filled.append(out, holes[h].at, (h + 1 < holes.size() ? holes[h + 1].at : out.size()) - holes[h].at);
    }
    // The expected value: the same strings set to their fills.
    auto set = [&](auto& self, Json& j, std::size_t& index) -> void {
      if (j.is_string()) {
        const std::string* original = strings[index++];
        for (std::size_t w = 0; w + 1 < left_out.size(); ++w) {
          if (left_out[w] == original) j = fills[w % std::size(fills)];
        }
      }
      if (j.is_array() || j.is_object()) {
        for (Json& e : j) self(self, e, index);
      }
    };
    std::size_t index = 0;
    set(set, expected, index);
    EXPECT_EQ(filled, "prefix" + write_compact(expected)) << write_compact(value);
  }
  // Nothing left out: the plain compact text, no hole.
  std::vector<JsonHole> holes;
  std::string out;
  write_compact(values[1], out, {}, holes);
  EXPECT_EQ(out, write_compact(values[1]));
  EXPECT_TRUE(holes.empty());
}

TEST(WriterTest, PrettyIndentsByTwoSpaces) {
  auto j = parse_json(R"({"a":1,"b":[true,{"c":null}],"d":{},"e":[]})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(write_pretty(*j),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": []\n"
            "}");
  EXPECT_EQ(write_pretty(Json(1.0)), "1.0");
}

TEST(WriterTest, NeverThrowsOnInvalidUtf8OrDeepValues) {
  Json bad = std::string("\xFF\xFE");
  EXPECT_EQ(write_compact(bad), "\"\xFF\xFE\"");
  Json deep = Json::array();
  for (int i = 0; i < 130; ++i) deep = Json::array({deep});
  std::string text = write_compact(deep);
  EXPECT_EQ(text.size(), 262u);
  EXPECT_EQ(parse_json(text).error().message, "recursion limit exceeded");
}

TEST(WriterTest, ReadThenWriteIsStable) {
  const char* texts[] = {
      R"([1.0,-0.0,100.0,0.5,1e300])",
      R"({"b":3,"a":2})",
      R"({"x":[1,-1,1.8446744073709552e19,"\u0000\n\"",{"y":{}}]})",
  };
  for (const char* t : texts) {
    auto j = parse_json(t);
    ASSERT_TRUE(j.has_value()) << t;
    EXPECT_EQ(write_compact(*j), t);
  }
}

}  // namespace
}  // namespace orvalin
