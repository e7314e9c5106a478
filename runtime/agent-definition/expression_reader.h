// Readers of expressions (expression.h) from JSON text, from kept-aside
// content and from a parsed `Json`.
//
// An expression is an object whose key "type" (anywhere in the object) names
// its kind by tag text, the other keys being the kind's fields; or an array
// [tag, fields in declaration order]. Keys are compared exactly; keys a kind
// does not declare are ignored unread. Every field is required except "else"
// of "inlineIf" and "if" (an empty list when absent). The `value` of a
// literal and the `condition` of the conditional kinds keep any JSON as read;
// the pieces of "template", "inlinePrompt" and "promptRef" too.
//
// The tag of a node read straight from text or from the top of a parsed
// value must be a string; a node read from content (every node nested in
// another, and the content entry below) may also name its kind by index
// 0 to 24. Messages, all from the JSON layer's typed readers:
//   "missing field `type`" ({} or [])
//   "duplicate field `type`", "duplicate field `value`" (repeated keys, text)
//   "unknown variant `Literal`, expected one of `literal`, `varRef`, ..."
//   "invalid type: integer `0`, expected variant identifier"
//   "invalid value: integer `25`, expected variant index 0 <= i < 25"
//   "invalid type: null, expected internally tagged enum ExpressionIR"
//   "missing field `value`"
//   "invalid length 1, expected struct variant ExpressionIR::If with 3 elements"
//   "invalid length 2, expected 1 element in sequence"
//   "invalid type: map, expected a string" / "a sequence" / "a map"
//   the example-pair messages of example_pair.h
//   "recursion limit exceeded"
// From text they end with " at line L column C"; from content and from a
// parsed value they are the message alone.
//
// Nesting: from text every array and object spends the document's budget
// (127 open at once). Content and parsed values deeper than that are refused
// as a whole with "recursion limit exceeded" before they are read.
#pragma once

#include <string_view>

#include "agent-definition/box.h"
#include "agent-definition/expression.h"
#include "json/content.h"
#include "json/json.h"
#include "json/source.h"

namespace orvalin {

// The reader of one expression where `s` stands, on any source; nested
// readers share a text source's cursor, positions and budget. This is what
// a record with expression fields uses (`field("body", out.body)` for a
// `std::vector<ExpressionIR>`). It adds no nesting check of its own.
[[nodiscard]] JsonResult<void> json_read(Source& s, ExpressionIR& out);

// A boxed child is read as the value it holds.
template <class T>
[[nodiscard]] JsonResult<void> json_read(Source& s, Box<T>& out) {
  return json_read(s, *out);
}

// A whole JSON text holding one expression (blanks around it allowed).
[[nodiscard]] JsonResult<ExpressionIR> read_expression_text(std::string_view text);

// Kept-aside content (consumed), read as a nested node: the tag may also be
// an index.
[[nodiscard]] JsonResult<ExpressionIR> read_expression_content(Content content);

// A parsed value (taken over): the outermost tag must be a string, nested
// nodes follow the content rules.
[[nodiscard]] JsonResult<ExpressionIR> read_expression_value(Json value);

}  // namespace orvalin
