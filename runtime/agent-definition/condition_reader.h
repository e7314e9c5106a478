// Readers of conditions (condition.h) from a parsed `Json`, from kept-aside
// content and from JSON text.
//
// A condition is an object whose key "type" (anywhere in it) names the kind,
// the other keys being the kind's fields (a comparison's "left", "operator"
// and "right" stand beside "type"), or an array [tag, fields in order]. Keys
// a kind does not declare are ignored unread; every field is required.
// Operators are taken as they are. Expressions inside ("left" and "right" of
// a comparison, "value" of a boolean condition) are read as nested
// expression nodes (expression_reader.h), with their messages.
//
// The tag of the outermost condition from a parsed value or from text must
// be a string; a nested condition ("left" and "right" of a logical one) and
// the content entry below also accept an index 0 to 3. Messages:
//   "invalid type: null, expected internally tagged enum ConditionIR"
//   "missing field `type`"
//   "unknown variant `Boolean`, expected one of `comparison`, `boolean`, `contextRef`, `logical`"
//   "invalid type: integer `1`, expected variant identifier"
//   "invalid value: integer `4`, expected variant index 0 <= i < 4"
//   "missing field `value`", "missing field `op`", ...
//   "invalid length 0, expected struct variant ConditionIR::Boolean with 1 element"
//   "invalid length 2, expected struct ComparisonIR with 3 elements"
//   "invalid length 2, expected 1 element in sequence"
//   "invalid type: integer `5`, expected a string"
//   "recursion limit exceeded"
// A nested error is returned unchanged. From text messages end with
// " at line L column C"; otherwise they are the message alone. The evaluator
// adds "Condition parse error: " in front.
//
// Nesting: as for expressions; parsed values and content deeper than 127
// levels are refused as a whole before they are read.
#pragma once

#include <string_view>

#include "agent-definition/condition.h"
#include "agent-definition/expression_reader.h"
#include "json/content.h"
#include "json/json.h"
#include "json/source.h"

namespace orvalin {

// The reader of one condition where `s` stands, on any source.
[[nodiscard]] JsonResult<void> json_read(Source& s, ConditionIR& out);
// The record "struct ComparisonIR": "left", "operator", "right".
[[nodiscard]] JsonResult<void> json_read(Source& s, ComparisonIR& out);

// A parsed value (taken over), as the evaluator reads an `if` condition.
[[nodiscard]] JsonResult<ConditionIR> read_condition_value(Json value);

// Kept-aside content (consumed), read as a nested condition.
[[nodiscard]] JsonResult<ConditionIR> read_condition_content(Content content);

// A whole JSON text holding one condition.
[[nodiscard]] JsonResult<ConditionIR> read_condition_text(std::string_view text);

}  // namespace orvalin
