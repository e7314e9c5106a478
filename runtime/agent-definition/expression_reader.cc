// Expression readers (see expression_reader.h).
//
// The tag and the remainder of a node come from the JSON layer's tagged
// union reader; the kind's fields are then read from the remainder, which is
// kept-aside content, so every nested node follows the content rules.

#include "agent-definition/expression_reader.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agent-definition/nesting_limit.h"
#include "json/json_value.h"

namespace orvalin {
namespace {

using E = ExpressionIR;

// The tag is read from the key "type" and matched against E::kTags. The third text is the name the
// messages use, as in "invalid type: null, expected internally tagged enum ExpressionIR".
constexpr TagSpec kTag{"type", E::kTags, "internally tagged enum ExpressionIR"};

// The record name of each kind in the readers' messages, by variant index.
constexpr std::array<std::string_view, E::kKindCount> kExpected = {
    "struct variant ExpressionIR::Literal",
    "struct variant ExpressionIR::VarRef",
    "struct variant ExpressionIR::MemberAccess",
    "struct variant ExpressionIR::IndexAccess",
    "struct variant ExpressionIR::Parts",
    "struct variant ExpressionIR::Template",
    "struct variant ExpressionIR::Object",
    "struct variant ExpressionIR::Array",
    "struct variant ExpressionIR::InlinePrompt",
    "struct variant ExpressionIR::PromptRef",
    "struct variant ExpressionIR::PromptExamples",
    "struct variant ExpressionIR::SchemaDirective",
    "struct variant ExpressionIR::InlineIf",
    "struct variant ExpressionIR::If",
    "struct variant ExpressionIR::Return",
    "struct variant ExpressionIR::VariableDeclaration",
    "struct variant ExpressionIR::Assign",
    "struct variant ExpressionIR::Parallel",
    "struct variant ExpressionIR::Transfer",
    "struct variant ExpressionIR::FunctionCall",
    "struct variant ExpressionIR::HelperCall",
    "struct variant ExpressionIR::PromptCall",
    "struct variant ExpressionIR::ContextRef",
    "struct variant ExpressionIR::BinaryOp",
    "struct variant ExpressionIR::Expression",
};

// The map of the `Object` kind: every value is read (so its errors come in
// document order), then a repeated key replaces the earlier value in place.
JsonResult<void> read_map_field(Source& s, E::Map& out) {
  // `slot` maps each key to its position in `map`, so a repeated key keeps the position of its
  // first occurrence but takes its last value. Example: {"a": X, "b": Y, "a": Z} gives [("a", Z),
  // ("b", Y)].
  E::Map map;
  std::unordered_map<std::string, std::size_t> slot;
  // try_emplace stores its own copy of `key` in `slot`, so moving `key` into `map` afterwards
  // leaves the slot's key intact.
  auto r = s.read_map("a map", [&](std::string&& key, Source& v) -> JsonResult<void> {
    ExpressionIR e;
    // The value is read before its key is looked up. A value that fails to read stops the whole
    // map with that value's error, whether or not the key repeats.
    if (auto er = json_read(v, e); !er) return er;
    auto [it, fresh] = slot.try_emplace(key, map.size());
    if (fresh) {
      map.emplace_back(std::move(key), std::move(e));
    } else {
      map[it->second].second = std::move(e);
    }
    return {};
  });
  // On failure `out` is left as it was; it is replaced only after every entry has been read.
  if (!r) return r;
  out = std::move(map);
  return {};
}

// Moves the filled kind into `out` only when its record read succeeded. On failure `out` keeps its
// earlier value and the partly read kind is dropped.
template <class K>
JsonResult<void> keep(JsonResult<void> r, K& kind, ExpressionIR& out) {
  if (!r) return r;
  out = ExpressionIR(std::move(kind));
  return {};
}

// The fields of the kind `index` from the remainder `rest`.
JsonResult<void> read_kind(std::size_t index, Source& rest, ExpressionIR& out) {
  // The case numbers follow the variant order, so for each index the case, the kExpected entry and
  // the kind type must agree. An index of kKindCount or more would read past kExpected.
  const std::string_view expected = kExpected[index];
  switch (index) {
    case 0: {
      E::Literal k;
      return keep(rest.read_record(expected, {field("value", k.value)}), k, out);
    }
    case 1: {
      E::VarRef k;
      return keep(rest.read_record(expected, {field("value", k.value)}), k, out);
    }
    case 2: {
      E::MemberAccess k;
      return keep(rest.read_record(expected, {field("object", k.object),
                                              field("properties", k.properties)}),
                  k, out);
    }
    case 3: {
      E::IndexAccess k;
      return keep(rest.read_record(expected, {field("object", k.object), field("index", k.index)}),
                  k, out);
    }
    case 4: {
      E::Parts k;
      return keep(rest.read_record(expected, {field("value", k.value)}), k, out);
    }
    case 5: {
      E::Template k;
      return keep(rest.read_record(expected, {field("value", k.value)}), k, out);
    }
    case 6: {
      E::Object k;
      // The Object kind's map is read by read_map_field instead of the default reader for its
      // type, so repeated keys are merged in place.
      return keep(rest.read_record(expected, {field("value", k.value, read_map_field)}), k, out);
    }
    case 7: {
      E::Array k;
      return keep(rest.read_record(expected, {field("value", k.value)}), k, out);
    }
    case 8: {
      E::InlinePrompt k;
      return keep(rest.read_record(expected, {field("parts", k.parts)}), k, out);
    }
    case 9: {
      E::PromptRef k;
      return keep(rest.read_record(expected, {field("name", k.name), field("params", k.params),
                                              field("args", k.args), field("value", k.value)}),
                  k, out);
    }
    case 10: {
      E::PromptExamples k;
      return keep(rest.read_record(expected, {field("examples", k.examples)}), k, out);
    }
    case 11: {
      E::SchemaDirective k;
      return keep(rest.read_record(expected, {field("path", k.path)}), k, out);
    }
    case 12: {
      E::InlineIf k;
      // Only "else" has or_default, so an absent "else" leaves else_block default-constructed
      // (empty). Any other missing field fails with "missing field".
      return keep(rest.read_record(expected, {field("condition", k.condition), field("then", k.then),
                                              field("else", k.else_block).or_default()}),
                  k, out);
    }
    case 13: {
      E::If k;
      return keep(rest.read_record(expected, {field("condition", k.condition), field("then", k.then),
                                              field("else", k.else_block).or_default()}),
                  k, out);
    }
    case 14: {
      E::Return k;
      return keep(rest.read_record(expected, {field("value", k.value)}), k, out);
    }
    case 15: {
      E::VariableDeclaration k;
      return keep(rest.read_record(expected, {field("name", k.name), field("value", k.value)}), k,
                  out);
    }
    case 16: {
      E::Assign k;
      return keep(rest.read_record(expected, {field("variable", k.variable), field("value", k.value)}),
                  k, out);
    }
    case 17: {
      E::Parallel k;
      return keep(rest.read_record(expected, {field("body", k.body)}), k, out);
    }
    case 18: {
      E::Transfer k;
      return keep(rest.read_record(expected, {field("target", k.target), field("mode", k.mode)}), k,
                  out);
    }
    case 19: {
      E::FunctionCall k;
      return keep(rest.read_record(expected, {field("value", k.value), field("args", k.args)}), k,
                  out);
    }
    case 20: {
      E::HelperCall k;
      return keep(rest.read_record(expected, {field("value", k.value), field("args", k.args)}), k,
                  out);
    }
    case 21: {
      E::PromptCall k;
      return keep(rest.read_record(expected, {field("value", k.value), field("args", k.args)}), k,
                  out);
    }
    case 22: {
      E::ContextRef k;
      return keep(rest.read_record(expected, {field("property", k.property)}), k, out);
    }
    case 23: {
      E::BinaryOp k;
      return keep(rest.read_record(expected, {field("left", k.left), field("op", k.op),
                                              field("right", k.right)}),
                  k, out);
    }
    case 24: {
      E::Expression k;
      return keep(rest.read_record(expected, {field("value", k.value)}), k, out);
    }
  }
  // read_tagged only returns indexes of `kTag.names`.
  return std::unexpected(JsonError{"invalid value: unknown expression kind"});
}

}  // namespace

// Reads the tag and keeps the other fields aside, then reads the kind's fields from them. Because
// `rest` is a content source, nested nodes accept index tags even when the outer node came from
// text.
JsonResult<void> json_read(Source& s, ExpressionIR& out) {
  JsonResult<Tagged> tagged = s.read_tagged(kTag);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // `rest` reads from tagged->rest, which stays alive until read_kind returns because `tagged`
  // lives to the end of this function.
  Source rest = Source::of_content(tagged->rest);
  return read_kind(tagged->index, rest, out);
}

// Text is not depth-checked up front; every array and object spends the text source's own nesting
// budget as it is read.
JsonResult<ExpressionIR> read_expression_text(std::string_view text) {
  return read_text<ExpressionIR>(text);
}

JsonResult<ExpressionIR> read_expression_content(Content content) {
  // The depth check walks the whole content first, so a too-deep value fails with "recursion limit
  // exceeded" before any field is read.
  if (auto r = check_nesting(content); !r) return std::unexpected(std::move(r.error()));
  return read_content_as<ExpressionIR>(content);
}

// The value is taken over and depth-checked like content. Only its outermost tag must be a string;
// nested nodes accept indexes.
JsonResult<ExpressionIR> read_expression_value(Json value) {
  if (auto r = check_nesting(value); !r) return std::unexpected(std::move(r.error()));
  return read_parsed<ExpressionIR>(value);
}

}  // namespace orvalin
