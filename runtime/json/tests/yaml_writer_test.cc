#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/source.h"
#include "json/yaml_writer.h"

namespace orvalin {
namespace yaml_writer_test {

Json parse(std::string_view text) {
  JsonResult<Json> v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

struct Case {
  const char* json;
  const char* yaml;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(write_yaml(parse(c.json)), c.yaml) << c.json;
}

// Ordinary values, written as yaml-cpp's emitter wrote them (each reads
// back as the value in YAML 1.1 and 1.2).
TEST(YamlWriterTest, OrdinaryValuesKeepTheirText) {
  expect_cases({
      {R"({"q":"cats"})", "q: cats"},
      {R"({"a":[1,"2"],"b":null})", "a:\n  - 1\n  - \"2\"\nb: null"},
      {R"({"items":[{"id":1,"name":"Alice"},{"id":2,"name":"Bob"}]})",
       "items:\n  - id: 1\n    name: Alice\n  - id: 2\n    name: Bob"},
      {"[[1,2],[3]]", "-\n  - 1\n  - 2\n-\n  - 3"},
      {R"([{"x":1,"y":[2]}])", "- x: 1\n  \"y\":\n    - 2"},
      {R"({"nested":{"deep":{"deeper":[1,{"k":"v"}]}}})", "nested:\n  deep:\n    deeper:\n      - 1\n      - k: v"},
      {R"({"e":[],"o":{},"z":null})", "e: []\no: {}\nz: null"},
      {R"([{"a":[]}, [{}], [[]]])", "- a: []\n-\n  - {}\n-\n  - []"},
      {R"({"status":"ok","count":0,"ratio":0.5,"tags":["a","b"],"meta":{}})",
       "status: ok\ncount: 0\nratio: 0.5\ntags:\n  - a\n  - b\nmeta: {}"},
      {"[true,false,null]", "- true\n- false\n- null"},
      {"[1.5,0.1,100.0,1e15,0.0001,-0.0,2.5]", "- 1.5\n- 0.1\n- 100.0\n- 1000000000000000.0\n- 0.0001\n- -0.0\n- 2.5"},
      {"[9223372036854775807,-9223372036854775808,18446744073709551615,-7]",
       "- 9223372036854775807\n- -9223372036854775808\n- 18446744073709551615\n- -7"},
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"("hello world")", "hello world"},
      {R"(["caf\u00e9","\u65e5\u672c\u8a9e","emoji \ud83d\ude00","helper:writer","a:b","Tom & Jerry"])",
       "- caf\xC3\xA9\n- \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\n- emoji \xF0\x9F\x98\x80\n"
       "- helper:writer\n- a:b\n- Tom & Jerry"},
      {R"(["http://example.com/x?y=1#frag","C:\\Users\\x","it's","quote\"d","comma, here","x]","a[b]","50%"])",
       "- http://example.com/x?y=1#frag\n- C:\\Users\\x\n- it's\n- quote\"d\n- comma, here\n- x]\n- a[b]\n- 50%"},
      {R"(["-flag","--verbose","?x",":x","~/home","=x","<<x","x = y","a#b","a  b"])",
       "- -flag\n- --verbose\n- ?x\n- :x\n- ~/home\n- =x\n- <<x\n- x = y\n- a#b\n- a  b"},
      {R"(["1.2.3","192.168.0.1","3 apples","1st","555-1234","v1.0","2024-2025","+",".",".."])",
       "- 1.2.3\n- 192.168.0.1\n- 3 apples\n- 1st\n- 555-1234\n- v1.0\n- 2024-2025\n- +\n- .\n- .."},
      {R"(["yEs","oFF","nULL","inf","Infinity","NaN","nan","e5","x1","1e"])",
       "- yEs\n- oFF\n- nULL\n- inf\n- Infinity\n- NaN\n- nan\n- e5\n- x1\n- 1e"},
      {R"(["3","1.5","-5","+1",".5","1.","012","0x1F","1e3",".inf","-.inf",".NaN"])",
       "- \"3\"\n- \"1.5\"\n- \"-5\"\n- \"+1\"\n- \".5\"\n- \"1.\"\n- \"012\"\n- \"0x1F\"\n- \"1e3\"\n- \".inf\"\n"
       "- \"-.inf\"\n- \".NaN\""},
      {R"(["true","False","null","NULL","~","y","N","yes","Off","ON",""])",
       "- \"true\"\n- \"False\"\n- \"null\"\n- \"NULL\"\n- \"~\"\n- \"y\"\n- \"N\"\n- \"yes\"\n- \"Off\"\n"
       "- \"ON\"\n- \"\""},
      {R"([" lead","trailing ","a: b","a #b","- x","-","?",":","x:","@at","!tag","&a","*a","|",">","'","\"","%","`"])",
       "- \" lead\"\n- \"trailing \"\n- \"a: b\"\n- \"a #b\"\n- \"- x\"\n- \"-\"\n- \"?\"\n- \":\"\n"
       "- \"x:\"\n- \"@at\"\n"
       "- \"!tag\"\n- \"&a\"\n- \"*a\"\n- \"|\"\n- \">\"\n- \"'\"\n- \"\\\"\"\n- \"%\"\n- \"`\""},
      {R"(["[x]","{x}",",x","#x","'a'","\"a\"","{}","[]"])",
       "- \"[x]\"\n- \"{x}\"\n- \",x\"\n- \"#x\"\n- \"'a'\"\n- \"\\\"a\\\"\"\n- \"{}\"\n- \"[]\""},
      {R"(["line1\nline2","multi\nline\n","tab\there","\r\n","\t","\u0001\u0002","\ufeff"])",
       "- \"line1\\nline2\"\n- \"multi\\nline\\n\"\n- \"tab\\there\"\n- \"\\r\\n\"\n- \"\\t\"\n"
       "- \"\\x01\\x02\"\n- \"\\ufeff\""},
      {R"({"1":"a","true":1,"":1,"a b":1,"x:":1,"- x":1,"line\nbreak":1,"y":1})",
       "\"1\": a\n\"true\": 1\n\"\": 1\na b: 1\n\"x:\": 1\n\"- x\": 1\n\"line\\nbreak\": 1\n\"y\": 1"},
  });
}

// Values whose text yaml-cpp wrote so that it read back as something else
// or not at all; each now reads back as itself in YAML 1.1 and 1.2.
TEST(YamlWriterTest, AwkwardValuesReadBackAsThemselves) {
  expect_cases({
      // Floats: a point and a signed exponent, which YAML 1.1 needs.
      {"[1e300,1e-7,5e-324,1e16,1.7976931348623157e308,18446744073709551616.0]",
       "- 1.0e+300\n- 1.0e-7\n- 5.0e-324\n- 1.0e+16\n- 1.7976931348623157e+308\n- 1.8446744073709552e+19"},
      // Numbers, times and dates of either version.
      {R"(["1_000","12:30:45","1:2","190:20:30.5","1_0.5","0o17","0b101","0x_1","-_","2024-01-01"])",
       "- \"1_000\"\n- \"12:30:45\"\n- \"1:2\"\n- \"190:20:30.5\"\n- \"1_0.5\"\n- \"0o17\"\n- \"0b101\"\n- \"0x_1\"\n"
       "- \"-_\"\n- \"2024-01-01\""},
      {R"(["2001-12-14t21:59:43.10-05:00","2001-12-14 21:59:43.10 -5","2024-1-1T9:00:00Z","2024-01-05 \t10:30:00"])",
       "- \"2001-12-14t21:59:43.10-05:00\"\n- \"2001-12-14 21:59:43.10 -5\"\n- \"2024-1-1T9:00:00Z\"\n"
       "- \"2024-01-05 \\t10:30:00\""},
      // Not quite dates or times: plain, as yaml-cpp wrote them.
      {R"(["2024-01-05 10:30","2024-01-05x","2024-01-05 10:30:00 UTC","2024-001-05","2024-01-05T10:30:00+0200"])",
       "- 2024-01-05 10:30\n- 2024-01-05x\n- 2024-01-05 10:30:00 UTC\n- 2024-001-05\n- 2024-01-05T10:30:00+0200"},
      // PyYAML's value and merge keys.
      {R"(["=","<<"])", "- \"=\"\n- \"<<\""},
      {R"({"<<":{"a":1},"=":2})", "\"<<\":\n  a: 1\n\"=\": 2"},
      // Line breaks of every kind, DEL, C1 controls, Unicode blanks that
      // trimming or a reader would take away.
      {R"(["\r","a\u0085b","a\u2028b","a\u2029b","\u007f","\u0080","x\u00a0","a\u3000","\u2003b"])",
       "- \"\\r\"\n- \"a\\x85b\"\n- \"a\\u2028b\"\n- \"a\\u2029b\"\n- \"\\x7f\"\n- \"\\x80\"\n- \"x\\xa0\"\n"
       "- \"a\xE3\x80\x80\"\n"
       "- \"\xE2\x80\x83" "b\""},
      {R"(["\u0000\b\f\u001b","\ufffe\uffff"])", "- \"\\x00\\b\\f\\x1b\"\n- \"\\ufffe\\uffff\""},
  });
}

TEST(YamlWriterTest, DocumentMarkersOnlyWhereALineStarts) {
  expect_cases({
      {R"("---")", "\"---\""},
      {R"("...")", "\"...\""},
      {R"("--- x")", "\"--- x\""},
      {R"("---x")", "---x"},
      {R"({"...":1,"--- a":2,"---b":3})", "...: 1\n\"--- a\": 2\n---b: 3"},
      {R"({"k":["---","... x"]})", "k:\n  - ---\n  - ... x"},
  });
}

TEST(YamlWriterTest, NonFiniteFloats) {
  EXPECT_EQ(write_yaml(Json::array({std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                    std::nan("")})),
            "- .inf\n- -.inf\n- .nan");
}

TEST(YamlWriterTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(write_yaml(Json(std::string("a\xFF" "b\xC3"))), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
  EXPECT_EQ(write_yaml(Json(std::string("\xED\xA0\x80"))), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// A key longer than 1024 bytes as written is an explicit one; a collection
// after its ':' starts on that line.
TEST(YamlWriterTest, LongKeysAreExplicit) {
  const std::string k1024(1024, 'k');
  const std::string k1025(1025, 'k');
  const std::string quoted(1023, 'q');  // with "\\n" and its quotes: 1027 bytes
  Json v = Json::object();
  v[k1024] = 1;
  v[k1025] = Json::array({1, 2});
  v[quoted + "\n"] = Json::object({{"a", 1}, {"b", 2}});
  EXPECT_EQ(write_yaml(v), k1024 + ": 1\n? " + k1025 + "\n: - 1\n  - 2\n? \"" + quoted +
                               "\\n\"\n: a: 1\n  b: 2");
  EXPECT_EQ(write_yaml(Json::array({Json::object({{k1025, "x"}})})), "- ? " + k1025 + "\n  : x");
}

Json nested(std::size_t levels) {
  Json v = Json::array();
  for (std::size_t i = 1; i < levels; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST(YamlWriterTest, DeepestNesting) {
  // kYamlMaxDepth arrays, the innermost empty: it stands at depth
  // kYamlMaxDepth - 1.
  const JsonResult<std::string> deepest = write_yaml(nested(kYamlMaxDepth));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_TRUE(deepest->ends_with(std::string(2 * (kYamlMaxDepth - 2), ' ') + "- []"));
  std::string out = "kept";
  const JsonResult<void> too_deep = write_yaml(nested(kYamlMaxDepth + 1), out);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), JsonError{"recursion limit exceeded"});
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(write_yaml_member("k", nested(kYamlMaxDepth), out).has_value());
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(write_yaml_member("k", nested(kYamlMaxDepth - 1), out).has_value());
}

// A document written member by member is the object's document.
TEST(YamlWriterTest, MembersMakeTheObjectsDocument) {
  const Json object = parse(R"({"name":"search","args":{"q":"cats"},"--- x":[1,{"a":[]}],"3":"3","e":{}})");
  std::string out;
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) out.push_back('\n');
    first = false;
    ASSERT_TRUE(write_yaml_member(key, value, out).has_value());
  }
  EXPECT_EQ(out, write_yaml(object));
  EXPECT_EQ(out, "name: search\nargs:\n  q: cats\n\"--- x\":\n  - 1\n  - a: []\n\"3\": \"3\"\ne: {}");
}

// What the writer gives for a text: its document and its member "result",
// or the error.
std::string written_of_text(std::string_view text, bool member) {
  std::string out = "kept|";
  const JsonResult<void> r = member ? write_yaml_member_of_text("result", text, out) : write_yaml_of_text(text, out);
  if (!r) return (out == "kept|" ? "error: " : "error, text changed: ") + r.error().text();
  return out;
}

// The same through the parsed value.
std::string written_of_tree(std::string_view text, bool member) {
  std::string out = "kept|";
  const JsonResult<Json> value = parse_json(text);
  if (!value) return "error: " + value.error().text();
  const JsonResult<void> r = member ? write_yaml_member("result", *value, out) : write_yaml(*value, out);
  if (!r) return "error: " + r.error().text();
  return out;
}

// Written from its text, a value is written as its parsed value is, byte
// for byte, and a text that does not parse fails as the parser fails:
// blanks anywhere, escapes in keys and strings, numbers written as they
// stand and numbers converted, keys repeated (the parsed value keeps the
// first place and the last value), nesting at the parser's limit.
TEST(YamlWriterTest, ATextIsWrittenAsItsParsedValue) {
  const std::string deepest = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string wide_repeated = wide + "\"k7\":\"again\"}";
  wide += "\"k40\":40}";
  const std::vector<std::string> texts = {
      R"({"q":"cats"})",
      " \n\t{ \"a\" :\r\n [ 1 , \"2\" ] , \"b\" : null , \"c\" : { } , \"d\" : [ ] , \"e\" : true } \n",
      R"([{"id":1,"name":"item 1","tags":["a","b"],"score":0.5,"note":"a small record"},{"id":2}])",
      R"({"k\u0065y":"v\u00e9\n\"q\"","\ud83d\ude00":"\\","plain":"a: b # c","--- x":"---"})",
      R"("---")", R"("...")", R"("")", R"("true")", R"("1_000")", R"("2024-01-05")", "null", "true", "[]", "{}",
      "[[],{},[[]],{\"a\":{}}]",
      // Numbers: as they stand, or converted.
      "[0,-1,123456789012345678,1234567890123456789,12345678901234567890,18446744073709551616,-9223372036854775808]",
      "[-0,0.0,-0.0,1.0,12.0,1.5,1.50,0.5,0.05,0.0001,0.00001,0.000012,0.000001,0.0000012,100.25,123456789012345.6]",
      "[1234567890123456.0,123456789012345.0,0.123456789012345,0.1234567890123456,9007199254740993.0,1.0000000000000001,12345678.123456789]",
      "[1e5,1E+2,2.5e-3,1.5e300,-1e-400,1e308,0.1e1,5e-324,10.0e0,1.0E2]",
      // Repeated keys: the first place, the last value, at every depth.
      R"({"a":1,"b":2,"a":3})", R"([{"x":{"y":1,"y":[2]}},{"x":1}])", R"({"a":{"b":1},"a":[1,2]})",
      wide, wide_repeated,
      // A key longer than an implicit key may be.
      "{\"" + std::string(1100, 'k') + "\":[1],\"short\":\"" + std::string(1100, 's') + "\"}",
      deepest, too_deep, "{\"a\":" + too_deep + "}",
      // Texts that are not JSON.
      "", "[1 2]", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "nul", "01", "1.", "-", "1e400", "[1e400]", "\"\\x\"",
      "\"a\x01\"", "\"\xC3(\"", "{\"a\":1} x", "[1,{\"b\":tru}]", "[\"\\ud800\"]",
  };
  for (const std::string& text : texts) {
    for (const bool member : {false, true}) {
      EXPECT_EQ(written_of_text(text, member), written_of_tree(text, member))
          << (member ? "member of " : "document of ") << text.substr(0, 200);
    }
  }
}

}  // namespace yaml_writer_test
}  // namespace orvalin
