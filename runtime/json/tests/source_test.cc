/*
 * Tests typed reading through `Source`. Each test type has a `json_read` overload that either
 * lists its members with `field(...)` for `read_record` or dispatches on a tag found by
 * `read_tagged`. `read_text`, `read_content_as` and `read_parsed` drive those overloads from raw
 * text, from an intermediate `Content`, or from a parsed `Json`. A record is accepted as an object
 * or as an array whose elements follow the order of the fields. Errors read from text carry a line
 * and column, while the cases read from content expect none.
 */
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_value.h"
#include "json/source.h"
#include "json/text_cursor.h"
#include "json/writer.h"

namespace orvalin {
namespace source_test {

// ---- test records ----

struct Pair {
  std::string user;
  std::string assistant;
};

// The name given here is the one shown in messages ("expected struct ExamplePairIR"). The field
// order fixes the array form, so ["Hi","Hey"] fills `user` and then `assistant`.
JsonResult<void> json_read(Source& s, Pair& out) {
  return s.read_record("struct ExamplePairIR", {field("user", out.user), field("assistant", out.assistant)});
}

// Declared ahead because the `Nested` alternative points back to `TestNode`.
struct TestNode;
using NodePtr = std::shared_ptr<TestNode>;
// The alternatives are in the same order as `kNodeNames`, so tag index i selects alternative i in
// `json_read`.
struct TestNode {
  struct PairV { std::string user, assistant; };
  struct Empty {};
  struct Nested { NodePtr child; };
  std::variant<PairV, Empty, Nested> v;
};

// Tag names by index: "pair" is 0, "empty" is 1 and "nested" is 2. The three-entry size gives the
// "0 <= i < 3" range in messages.
constexpr std::string_view kNodeNames[] = {"pair", "empty", "nested"};
// The tag member is "type", and the last string is the expectation shown when a value is not a
// tagged object or array.
constexpr TagSpec kNodeTag{"type", kNodeNames, "internally tagged enum TestNode"};

// `read_tagged` finds the tag, which is a member anywhere in an object or the first element in the
// array form. It yields the variant index and the remaining content, which is then read as that
// variant's record. The cases show that a nested tag may also be an integer index.
JsonResult<void> json_read(Source& s, TestNode& out) {
  auto t = s.read_tagged(kNodeTag);
  if (!t) return std::unexpected(t.error());
  // The content left after the tag gets its own `Source`, so each variant reads its members as a
  // separate record.
  Source rest = Source::of_content(t->rest);
  switch (t->index) {
    case 0: {
      TestNode::PairV p;
      if (auto r = rest.read_record("struct variant TestNode::Pair",
                                    {field("user", p.user), field("assistant", p.assistant)});
          !r)
        return r;
      out.v = std::move(p);
      return {};
    }
    case 1:
      out.v = TestNode::Empty{};
      // A record with no fields ignores extra object members ({"type":"empty","anything":...} is
      // accepted). An extra array element fails with "invalid length 1, expected 0 elements in
      // sequence".
      return rest.read_record("struct variant TestNode::Empty", {});
    default: {
      // The child is filled before `out.v` is set, so a failed read of the child leaves `out`
      // unchanged.
      auto child = std::make_shared<TestNode>();
      if (auto r = rest.read_record("struct variant TestNode::Nested", {field("child", *child)}); !r) return r;
      out.v = TestNode::Nested{child};
      return {};
    }
  }
}

struct Holder {
  std::string name;
  std::vector<TestNode> nodes;
  std::optional<TestNode> node;
  JsonValue extra;
  std::map<std::string, std::uint64_t> counts;
};

// `or_default` members may be absent from an object, and in the array form they may be cut off at
// the end. An optional without it may not: ["x"] passes `nodes` but fails at `node`, reporting
// length 2 against 5 fields. ["x",[],null] succeeds because `extra` and `counts` default.
JsonResult<void> json_read(Source& s, Holder& out) {
  return s.read_record("struct Holder", {
                                            field("name", out.name),
                                            field("nodes", out.nodes).or_default(),
                                            field("node", out.node),
                                            field("extra", out.extra).or_default(),
                                            field("counts", out.counts).or_default(),
                                        });
}

// A record whose middle member may be missing at the end of the array form.
struct Turn {
  std::string input;
  std::optional<std::vector<std::string>> parts;
  std::string response;
  std::optional<std::uint64_t> index;
};

// In the array form the reported length counts the fields passed over: ["in"] passes `input` and
// the end-tolerant `parts`, then fails at `response` with length 2. ["in",null,"out"] fails at
// `index` with 3, because `index` is optional but not end-tolerant.
JsonResult<void> json_read(Source& s, Turn& out) {
  return s.read_record("struct Turn", {field("input", out.input), field("parts", out.parts).array_end_ok(),
                                       field("response", out.response), field("index", out.index)});
}

// Gives "ok" or the error text, for reading a T straight from the text.
template <class T>
std::string text_result(std::string_view text) {
  auto r = read_text<T>(text);
  return r ? "ok" : r.error().text();
}

// Reads `text` into content first, then T from that content.
template <class T>
std::string content_result(std::string_view text) {
  // A failure here comes from the test text itself rather than from T's reader, so it is labelled
  // separately.
  auto c = read_text<Content>(text);
  if (!c) return "bad test text: " + c.error().text();
  auto r = read_content_as<T>(*c);
  return r ? "ok" : r.error().text();
}

struct Case {
  const char* text;
  const char* expected;
};

// Unknown members are skipped without range checks, so 1e999 inside "note" is accepted. Keys are
// matched after unescaping and with their case kept. A missing field is reported at the closing
// brace, and a wrongly typed scalar at its last byte, while a sequence or map is reported at its
// opening bracket. An array with one element too many fails as trailing characters.
TEST(RecordTest, TwoFieldRecordFromText) {
  const Case cases[] = {
      {R"({"user":"Hi","assistant":"Hey"})", "ok"},
      {R"(["Hi","Hey"])", "ok"},
      {R"({"assistant":"Hey","note":[1,{"x":1e999}],"user":"Hi"})", "ok"},
      {R"({"us\u0065r":"Hi","assistant":"Hey"})", "ok"},
      {R"({})", "missing field `user` at line 1 column 2"},
      {R"({"user":"a"})", "missing field `assistant` at line 1 column 12"},
      {R"({"User":"a","assistant":"b"})", "missing field `user` at line 1 column 28"},
      {R"({"user":"a","user":"b"})", "duplicate field `user` at line 1 column 18"},
      {R"({"user":"a", "user" : 5})", "duplicate field `user` at line 1 column 20"},
      {R"({"user":null,"assistant":"x"})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"user":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"user":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"user":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"user":1.5e3})", "invalid type: floating point `1500.0`, expected a string at line 1 column 13"},
      {R"([])", "invalid length 0, expected struct ExamplePairIR with 2 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct ExamplePairIR with 2 elements at line 1 column 5"},
      {R"([ "a" ,
 "b" , "c"])", "trailing characters at line 2 column 8"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
      {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
      {R"(["a",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {R"(5)", "invalid type: integer `5`, expected struct ExamplePairIR at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct ExamplePairIR at line 1 column 4"},
      {R"(  true)", "invalid type: boolean `true`, expected struct ExamplePairIR at line 1 column 6"},
      {R"("x")", "invalid type: string \"x\", expected struct ExamplePairIR at line 1 column 3"},
      {R"({"user":"a","assistant":"b"} x)", "trailing characters at line 1 column 30"},
      {R"({"user":"a","assistant":"b",})", "trailing comma at line 1 column 29"},
      {R"({"user":"a","x":[1,]})", "trailing comma at line 1 column 20"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_result<Pair>(c.text), c.expected) << "text: " << c.text;
}

TEST(RecordTest, TwoFieldRecordFromContent) {
  const Case cases[] = {
      {R"({"user":"Hi","assistant":"Hey","note":[1,2]})", "ok"},
      {R"(["Hi","Hey"])", "ok"},
      {R"({})", "missing field `user`"},
      {R"({"assistant":"Hey"})", "missing field `user`"},
      {R"({"user":"Hi"})", "missing field `assistant`"},
      {R"({"user":"Hi","user":5})", "duplicate field `user`"},
      {R"({"user":null,"assistant":"x"})", "invalid type: null, expected a string"},
      {R"(["Hi"])", "invalid length 1, expected struct ExamplePairIR with 2 elements"},
      {R"([])", "invalid length 0, expected struct ExamplePairIR with 2 elements"},
      {R"(["a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(true)", "invalid type: boolean `true`, expected struct ExamplePairIR"},
      {R"("a\tb\u00ad\u0000é")", R"(invalid type: string "a\tb\u{ad}\0é", expected struct ExamplePairIR)"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_result<Pair>(c.text), c.expected) << "text: " << c.text;
}

// The tag may come anywhere in an object and is unescaped before matching. A string tag must name
// a variant; an integer tag must be a non-negative index below 3. A float or a negative tag is a
// wrong type, while 3 is an out-of-range value. An empty array reports the tag as missing.
TEST(RecordTest, TaggedUnionsFromText) {
  const Case cases[] = {
      {R"({"user":"a","type":"pair","assistant":"b"})", "ok"},
      {R"(["pair","a","b"])", "ok"},
      {R"({"type":"empty","anything":[1,2,{"a":null}]})", "ok"},
      {R"({"type":"nested","child":{"type":1}})", "ok"},
      {R"({"type":"nested","child":[2,[1]]})", "ok"},
      {R"({"type":"lit\u0065ral"})", "unknown variant `literal`, expected one of `pair`, `empty`, `nested` at line 1 column 22"},
      {R"({"type":"pear"})", "unknown variant `pear`, expected one of `pair`, `empty`, `nested` at line 1 column 14"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier at line 1 column 11"},
      {R"({"type":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {R"({"type":"empty","type":"empty"})", "duplicate field `type` at line 1 column 22"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum TestNode at line 1 column 1"},
      {R"(["pair","a"])", "invalid length 1, expected struct variant TestNode::Pair with 2 elements at line 1 column 12"},
      {R"(["pair","a","b","c"])", "invalid length 3, expected 2 elements in sequence at line 1 column 20"},
      {R"(["empty",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 11"},
      {R"({"type":"nested","child":{"type":3}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 36"},
      {R"({"type":"nested","child":{"type":-1}})",
       "invalid type: integer `-1`, expected variant identifier at line 1 column 37"},
      {R"({"type":"nested","child":null})",
       "invalid type: null, expected internally tagged enum TestNode at line 1 column 30"},
      {R"({"type":"pair","user":"a","assistant":"b","user":"c"})", "duplicate field `user` at line 1 column 53"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_result<TestNode>(c.text), c.expected) << "text: " << c.text;
}

// A missing field in kept-aside content has no position of its own, so it takes the holder's
// position at the time the error surfaces. Errors found while reading the text keep their own
// place.
TEST(RecordTest, ContentErrorsArePlacedByTheHolder) {
  const Case cases[] = {
      // Last element of a list: after the list's closing bracket.
      {R"({"name":"x","nodes":[{"type":"pair","user":"a"}]})", "missing field `assistant` at line 1 column 48"},
      // Not the last: after the comma and the blanks behind it.
      {R"({"name":"x","nodes":[{"type":"pair","user":"a"},  {"type":"empty"}]})",
       "missing field `assistant` at line 1 column 50"},
      // A member of an object: just before the next comma.
      {R"({"node":{"type":"pair"} ,"name":"x"})", "missing field `user` at line 1 column 24"},
      // The last member: after the object's closing brace.
      {R"({"name":"x","node":{"type":"pair"} })", "missing field `user` at line 1 column 36"},
      // Errors raised in the text itself keep their own position.
      {R"({"name":"x","nodes":[{"type":"pear"}]})", "unknown variant `pear`, expected one of `pair`, `empty`, `nested` at line 1 column 35"},
      {R"({"name":"x","nodes":null})", "invalid type: null, expected a sequence at line 1 column 24"},
      {R"({"name":"x","node":null,"extra":{"b":1,"a":2,"b":3}})", "ok"},
      {R"({"name":"x","counts":{"a":1,"a":2,"b":-1}})", "invalid value: integer `-1`, expected usize at line 1 column 40"},
      {R"({"name":"x","counts":{"a":2.0}})", "invalid type: floating point `2.0`, expected usize at line 1 column 29"},
      {R"({"name":"x","counts":[]})", "invalid type: sequence, expected a map at line 1 column 21"},
      {R"(["x"])", "invalid length 2, expected struct Holder with 5 elements at line 1 column 5"},
      {R"(["x",[],null])", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_result<Holder>(c.text), c.expected) << "text: " << c.text;
}

// Both object and array forms are checked against `Turn`'s mix of end-tolerant and optional
// fields.
TEST(RecordTest, ArrayEndDefaultsAndInvalidLength) {
  const Case cases[] = {
      {R"(["in",null,"out",null])", "ok"},
      {R"(["in"])", "invalid length 2, expected struct Turn with 4 elements at line 1 column 6"},
      {R"(["in",null,"out"])", "invalid length 3, expected struct Turn with 4 elements at line 1 column 17"},
      {R"({"input":"in","response":"out"})", "ok"},
      {R"({"input":"in","response":"out","index":18446744073709551615})", "ok"},
      {R"({"input":"in","response":"out","index":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 59"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_result<Turn>(c.text), c.expected) << "text: " << c.text;
}

// The cases check that the last repeated key "k" wins in a map, that `extra` keeps member order
// and the float kind of 1.0, and that an absent optional stays empty.
TEST(RecordTest, ReadsValuesOfEveryField) {
  auto h = read_text<Holder>(
      R"({"extra":{"b":1,"a":[1.0,-1]},"name":"n","nodes":[["pair","u","a"],{"type":"nested","child":["empty"]}],"counts":{"k":1,"k":2}})");
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(h->name, "n");
  ASSERT_EQ(h->nodes.size(), 2u);
  EXPECT_EQ(std::get<TestNode::PairV>(h->nodes[0].v).assistant, "a");
  EXPECT_TRUE(std::holds_alternative<TestNode::Empty>(std::get<TestNode::Nested>(h->nodes[1].v).child->v));
  EXPECT_EQ(write_compact(h->extra.value), R"({"b":1,"a":[1.0,-1]})");
  EXPECT_EQ(h->counts.at("k"), 2u);
  EXPECT_FALSE(h->node.has_value());
}

// From a parsed `Json`, a top-level tag must be a string, yet a nested child's integer tag is
// still accepted. Errors carry no position.
TEST(RecordTest, ParsedValuesNeedStringTagsAtTheTop) {
  auto top = read_parsed<TestNode>(Json{{"type", 1}});
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().text(), "invalid type: integer `1`, expected variant identifier");
  auto nested = read_parsed<TestNode>(Json::parse(R"({"type":"nested","child":{"type":1}})"));
  EXPECT_TRUE(nested.has_value());
  auto missing = read_parsed<TestNode>(Json::parse(R"({"type":"pair","user":"a"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "missing field `assistant`");
  auto bad = read_parsed<TestNode>(Json("literal"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid type: string \"literal\", expected internally tagged enum TestNode");
}

// One name gives "expected `a`" and two give "`a` or `b`"; the three-name form "expected one of"
// appears in the tagged cases.
TEST(RecordTest, UnknownVariantListForms) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"a", "b"};
  EXPECT_EQ(unknown_variant_message("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant_message("x", two), "unknown variant `x`, expected `a` or `b`");
}

// Skipped unknown members spend no budget, so 200 levels pass. The root record is level 1, so 126
// brackets reach 127 and pass, while the 127th bracket would open level 128. The prefix is 20
// bytes, so that bracket sits at column 20 + 127 = 147.
TEST(RecordTest, NestingBudgetCoversRecordsButNotSkippedValues) {
  std::string deep_unknown = R"({"name":"x","unknown":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(text_result<Holder>(deep_unknown), "ok");
  // Root record is level 1; the JSON value member opens levels 2..
  std::string ok = R"({"name":"x","extra":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(text_result<Holder>(ok), "ok");
  std::string deep = R"({"name":"x","extra":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(text_result<Holder>(deep), "recursion limit exceeded at line 1 column 147");
  // Kept-aside content spends budget too.
  std::string deep_rest = R"({"type":"empty","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(text_result<TestNode>(deep_rest), "recursion limit exceeded at line 1 column 147");
}

TEST(RecordTest, DocumentErrorsAlwaysCarryAPosition) {
  EXPECT_EQ(text_result<Pair>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(text_result<Pair>("  \n "), "EOF while parsing a value at line 2 column 1");
  EXPECT_EQ(text_result<TestNode>(R"({"type":"pair","user":"a"} )"), "missing field `assistant` at line 1 column 26");
}

// Integers that overflow the target are an invalid value named by the target type. A double
// accepts integer text. An optional string reads null from content.
TEST(RecordTest, ScalarReaders) {
  EXPECT_EQ(text_result<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(text_result<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(text_result<double>("3"), "ok");
  EXPECT_EQ(text_result<bool>("nul"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(text_result<std::vector<bool>>("[true,fals]"), "expected ident at line 1 column 11");
  EXPECT_EQ(content_result<std::optional<std::string>>("null"), "ok");
}

}  // namespace source_test
}  // namespace orvalin
