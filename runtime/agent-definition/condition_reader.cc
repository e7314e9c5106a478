// Condition readers (see condition_reader.h). Like expressions: the tag and
// remainder come from the JSON layer's tagged union reader and the kind's
// fields are read from the remainder as kept-aside content.

#include "agent-definition/condition_reader.h"

#include <string_view>
#include <utility>

#include "agent-definition/nesting_limit.h"

namespace orvalin {
namespace {

using C = ConditionIR;

// The tag key, the kind names in the variant-index order of `Kind`, and the expectation text used
// when the value is neither object nor array. The index `read_tagged` returns is therefore
// directly the index into `Kind`.
constexpr TagSpec kConditionTag{"type", C::kTags, "internally tagged enum ConditionIR"};

// Moves the freshly read kind into `out` only after a successful read. On any error `out` keeps
// whatever it held before, and the error is passed on unchanged.
template <class K>
JsonResult<void> keep(JsonResult<void> r, K& kind, ConditionIR& out) {
  if (!r) return r;
  out = ConditionIR(std::move(kind));
  return {};
}

}  // namespace

// All three keys are required. "operator" fills `operator_`, and the table order left, operator,
// right is also the array form's order.
JsonResult<void> json_read(Source& s, ComparisonIR& out) {
  return s.read_record("struct ComparisonIR", {field("left", out.left),
                                               field("operator", out.operator_),
                                               field("right", out.right)});
}

JsonResult<void> json_read(Source& s, ConditionIR& out) {
  // Splits off the "type" tag, wherever it stands in the object or first in the array, and leaves
  // the remaining members or elements as `rest`.
  JsonResult<Tagged> tagged = s.read_tagged(kConditionTag);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  Source rest = Source::of_content(tagged->rest);
  // The cases follow the order of `Kind` and `kTags`; reordering either one requires reordering
  // these cases.
  switch (tagged->index) {
    case 0: {
      ComparisonIR k;
      // Reuses the plain record reader, so a comparison's messages name "struct ComparisonIR"
      // rather than a struct variant.
      return keep(json_read(rest, k), k, out);
    }
    case 1: {
      C::Boolean k;
      return keep(rest.read_record("struct variant ConditionIR::Boolean", {field("value", k.value)}),
                  k, out);
    }
    case 2: {
      C::ContextRef k;
      return keep(rest.read_record("struct variant ConditionIR::ContextRef",
                                   {field("property", k.property)}),
                  k, out);
    }
    case 3: {
      // `left` and `right` are boxed conditions, read recursively through this same function as
      // nested conditions.
      C::Logical k;
      return keep(rest.read_record("struct variant ConditionIR::Logical",
                                   {field("op", k.op), field("left", k.left), field("right", k.right)}),
                  k, out);
    }
  }
  // read_tagged only returns indexes of `kConditionTag.names`.
  return std::unexpected(JsonError{"invalid value: unknown condition kind"});
}

JsonResult<ConditionIR> read_condition_value(Json value) {
  // The depth check runs over the whole value first, so an over-deep tree fails with "recursion
  // limit exceeded" before any node is built.
  if (auto r = check_nesting(value); !r) return std::unexpected(std::move(r.error()));
  return read_parsed<ConditionIR>(value);
}

JsonResult<ConditionIR> read_condition_content(Content content) {
  if (auto r = check_nesting(content); !r) return std::unexpected(std::move(r.error()));
  return read_content_as<ConditionIR>(content);
}

JsonResult<ConditionIR> read_condition_text(std::string_view text) {
  // Unlike the two readers above, this one makes no `check_nesting` call. Errors from the text
  // reader carry their line and column.
  return read_text<ConditionIR>(text);
}

}  // namespace orvalin
