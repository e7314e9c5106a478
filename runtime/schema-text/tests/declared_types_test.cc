// Declared types ("typeRef") across flattening and type text, including
// types that refer to themselves.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <string>

#include "json/source.h"
#include "schema-text/declared_types.h"
#include "schema-text/flatten.h"
#include "schema-text/internal/type_text.h"
#include "schema-text/schema_text.h"
#include "schema-text/tests/test_json.h"

namespace orvalin {
namespace {

using testing::J;

// A parse failure fails the test with the reader's error text but still returns empty types, so
// the rest of the test runs.
DeclaredTypes types_from(const char* text) {
  JsonResult<DeclaredTypes> r = read_text<DeclaredTypes>(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : DeclaredTypes{};
}

// Address: a plain type. Node: refers to itself. A and B: refer to each other.
const char* const kTypes = R"({
  "Address": {"isOutput": false, "properties": {
    "zip": {"type": "string", "optional": true, "description": "Postal code"},
    "city": {"type": "String", "optional": false}}},
  "Node": {"isOutput": false, "properties": {
    "value": {"type": "int", "optional": false},
    "next": {"type": {"type": "typeRef", "name": "Node"}, "optional": true}}},
  "A": {"isOutput": false, "properties": {"b": {"type": {"type": "typeRef", "name": "B"}, "optional": false}}},
  "B": {"isOutput": false, "properties": {
    "a": {"type": {"type": "typeRef", "name": "A"}, "optional": false},
    "n": {"type": "bool", "optional": false}}},
  "Empty": {"isOutput": true, "properties": {}}
})";

FlatFieldSpec spec(std::string name, std::vector<std::string> path, std::string type_text,
                   std::optional<std::string> description = std::nullopt, bool optional = false) {
  return FlatFieldSpec{std::move(name), std::move(path), std::move(type_text), std::move(description), optional};
}

TEST(DeclaredTypeFields, WrittenSortedByName) {
  const DeclaredTypes types = types_from(kTypes);
  EXPECT_EQ(declared_type_fields(nullptr, "Address"), std::nullopt);
  EXPECT_EQ(declared_type_fields(&types, "Missing"), std::nullopt);
  const std::optional<Json> fields = declared_type_fields(&types, "Address");
  ASSERT_TRUE(fields.has_value());
  // The expected dump shows members in name order and a null "description" where the source had
  // none.
  EXPECT_EQ(fields->dump(),
            R"({"city":{"type":"String","optional":false,"description":null},)"
            R"("zip":{"type":"string","optional":true,"description":"Postal code"}})");
  // A declared type with no properties gives an empty object, not nullopt, so flattening it yields
  // no specs at all.
  EXPECT_EQ(declared_type_fields(&types, "Empty"), Json::object());
  EXPECT_EQ(declared_types_of(std::optional<DeclaredTypes>()), nullptr);
}

TEST(DeclaredTypeText, Cases) {
  const DeclaredTypes types = types_from(kTypes);
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"expanded, sorted", R"({"type": "typeRef", "name": "Address"})", "{ city: string, zip: string }"},
      {"inside a type object", R"({"type": {"type": "typeRef", "name": "Address"}})", "{ city: string, zip: string }"},
      {"self reference stops at the inner one", R"({"type": "typeRef", "name": "Node"})", "{ next: Node, value: number }"},
      {"mutual reference", R"({"type": "typeRef", "name": "A"})", "{ b: { a: A, n: boolean } }"},
      {"array of a recursive type", R"({"type": {"type": "array", "items": {"type": "typeRef", "name": "B"}}})",
       "{ a: { b: B }, n: boolean }[]"},
      {"no properties", R"({"type": "typeRef", "name": "Empty"})", "{  }"},
      {"unknown keeps its case", R"({"type": "typeRef", "name": "Nope"})", "Nope"},
  };
  for (const Case& c : cases) EXPECT_EQ(format::format_type_value(J(c.in), &types), c.out) << c.name;
  EXPECT_EQ(format::format_schema(J(R"({"home": {"type": "typeRef", "name": "Address", "optional": true}})"), &types),
            "schema: { home?:{ city: string, zip: string } }");
}

TEST(DeclaredTypeFlattening, Cases) {
  const DeclaredTypes types = types_from(kTypes);
  struct Case {
    const char* name;
    const char* fields;
    FlatFieldSpecs specs;
  };
  const Case cases[] = {
      {"expanded with optional inherited",
       R"({"home": {"type": "typeRef", "name": "Address", "optional": true}, "id": "int"})",
       {spec("home_city", {"home", "city"}, "string", std::nullopt, true),
        spec("home_zip", {"home", "zip"}, "string", "Postal code", true), spec("id", {"id"}, "number")}},
      {"type object form", R"({"home": {"type": {"type": "typeRef", "name": "Address"}}})",
       {spec("home_city", {"home", "city"}, "string"), spec("home_zip", {"home", "zip"}, "string", "Postal code", true)}},
      // The inner Node is already being expanded: it stays a leaf.
      {"self reference", R"({"n": {"type": "typeRef", "name": "Node"}})",
       {spec("n_next", {"n", "next"}, "{ next: Node, value: number }", std::nullopt, true),
        spec("n_value", {"n", "value"}, "number")}},
      {"mutual reference", R"({"x": {"type": "typeRef", "name": "A"}})",
       {spec("x_b_a", {"x", "b", "a"}, "{ b: { a: A, n: boolean } }"), spec("x_b_n", {"x", "b", "n"}, "boolean")}},
      {"siblings expand each", R"({"p": {"type": "typeRef", "name": "Node"}, "q": {"type": "typeRef", "name": "Node"}})",
       {spec("p_next", {"p", "next"}, "{ next: Node, value: number }", std::nullopt, true),
        spec("p_value", {"p", "value"}, "number"),
        spec("q_next", {"q", "next"}, "{ next: Node, value: number }", std::nullopt, true),
        spec("q_value", {"q", "value"}, "number")}},
      {"type without properties yields nothing", R"({"e": {"type": "typeRef", "name": "Empty"}})", {}},
      {"unknown type is a leaf", R"({"e": {"type": "typeRef", "name": "Nope"}})", {spec("e", {"e"}, "Nope")}},
  };
  for (const Case& c : cases) EXPECT_EQ(flat::flatten_named_field_specs(J(c.fields), &types), c.specs) << c.name;
}

TEST(DeclaredTypeFlattening, HelperInputAndOutput) {
  const DeclaredTypes types = types_from(kTypes);
  // The direct input's nested fields are flattened unprefixed, and Node is already open, so "next"
  // stays a leaf.
  const Json direct = J(R"({"kind": "direct", "type": {"type": "typeRef", "name": "Node"}})");
  EXPECT_EQ(flat::flatten_helper_input_specs(&direct, &types),
            (FlatFieldSpecs{spec("next", {"next"}, "{ next: Node, value: number }", std::nullopt, true),
                            spec("value", {"value"}, "number")}));
  // A bare field schema as input uses rule 4 of flatten_helper_input_specs.
  const Json typed = J(R"({"type": "typeRef", "name": "Address"})");
  EXPECT_EQ(flat::flatten_helper_input_specs(&typed, &types),
            (FlatFieldSpecs{spec("city", {"city"}, "string"), spec("zip", {"zip"}, "string", "Postal code", true)}));
  // The variant "N" becomes its own group; head_next inherits nothing here and is optional by
  // Node's own flag.
  EXPECT_EQ(format::format_output_schema_blocks(J(R"({"__variants": {"N": {"head": {"type": "typeRef", "name": "Node"}}}})"),
                                                &types),
            "[schema: N]\nhead_next?: { next: Node, value: number }\nhead_value: number\n[/schema]");
}


// T0 .. T(n-1), each with one member "p" of the next type; the last has a
// string member "v" instead.
std::string type_chain(std::size_t n) {
  // type_chain(2) gives {"T0": {"isOutput": false, "properties": {"p": typeRef T1}}, "T1": {...
  // {"v": string}}}.
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "\"T" + std::to_string(i) + "\": {\"isOutput\": false, \"properties\": {";
    if (i + 1 < n) {
      out += "\"p\": {\"type\": {\"type\": \"typeRef\", \"name\": \"T" + std::to_string(i + 1) +
             "\"}, \"optional\": false}";
    } else {
      out += "\"v\": {\"type\": \"string\", \"optional\": false}";
    }
    out += "}}";
  }
  return out + "}";
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Runs `f` on a thread with a 1 MiB stack, the size of many worker threads.
template <class F>
void on_small_stack(F f) {
  // 1 << 20 is 1,048,576 bytes. The lambda `run` captures nothing, so it converts to the function
  // pointer pthread_create needs; `f` lives on this frame until the join.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{1} << 20), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

TEST(DeclaredTypeFlattening, ChainsStopAtTheDepthBound) {
  struct Case {
    std::size_t chain;
    std::size_t path;  // keys of the one spec
  };
  // A chain of n types needs n + 1 keys: x, n - 1 "p" keys and v. Chains of 5 and 127 fit, giving
  // 6 and 128 keys. Chains of 128 and 8000 stop at a 128-key leaf.
  for (const Case c : {Case{5, 6}, Case{127, 128}, Case{128, 128}, Case{8000, 128}}) {
    const DeclaredTypes types = types_from(type_chain(c.chain).c_str());
    FlatFieldSpecs specs;
    on_small_stack([&] { specs = flat::flatten_named_field_specs(J(R"({"x": {"type": "typeRef", "name": "T0"}})"), &types); });
    ASSERT_EQ(specs.size(), 1u) << c.chain;
    const FlatFieldSpec& leaf = specs.front();
    EXPECT_EQ(leaf.path.size(), c.path) << c.chain;
    // 128 keys means x plus 127 "p" keys when the chain is cut, but x, 126 "p" keys and v when the
    // chain of 127 fits exactly.
    EXPECT_EQ(leaf.name, "x" + repeated("_p", c.path - 2) + (c.chain + 1 == c.path ? "_v" : "_p")) << c.chain;
    if (c.chain + 1 == c.path) {
      EXPECT_EQ(leaf.type_text, "string") << c.chain;
    } else {
      // The leaf names T(path - 1); its type text opens 128 levels of the
      // chain, or what is left of it.
      const std::size_t first = c.path - 1;
      // For chain 128, first is 127 and open is min(128, 1) = 1, so the text is "{ v: string }".
      // For chain 8000, open is 128 and the text ends at the bare name "T255".
      const std::size_t open = std::min<std::size_t>(128, c.chain - first);
      const std::string inner = first + open < c.chain ? "T" + std::to_string(first + open) : "string";
      EXPECT_EQ(leaf.type_text,
                repeated("{ p: ", open - (first + open < c.chain ? 0 : 1)) +
                    (first + open < c.chain ? inner : "{ v: string") + repeated(" }", open))
          << c.chain;
    }
  }
}

TEST(DeclaredTypeText, ChainsOpenAtMost128Levels) {
  const DeclaredTypes types = types_from(type_chain(8000).c_str());
  std::string text;
  on_small_stack([&] { text = format::format_type_value(J(R"({"type": "typeRef", "name": "T0"})"), &types); });
  // T0 through T127 open, 128 levels, and T128 renders as its bare name.
  EXPECT_EQ(text, repeated("{ p: ", 128) + "T128" + repeated(" }", 128));
  const DeclaredTypes short_chain = types_from(type_chain(3).c_str());
  // A short chain opens fully down to the string member.
  EXPECT_EQ(format::format_type_value(J(R"({"type": "typeRef", "name": "T0"})"), &short_chain),
            "{ p: { p: { v: string } } }");
}

}  // namespace
}  // namespace orvalin
