// The nesting bound of expression and condition readers over sources that
// carry no budget of their own (a parsed `Json`, kept-aside `Content`).
//
// JSON text is read under a budget of 128: 127 arrays and objects may be
// open at once, the 128th fails with "recursion limit exceeded". A parsed
// value or content built by code may nest deeper than any text could, and
// the readers, the conversions between `Json` and `Content`, the deep copy
// and the destruction of a tree all descend once per level; so the entry
// points refuse such a value as a whole, with the same message, before
// reading it. The checks walk the value with an explicit stack.
#pragma once

#include "json/content.h"
#include "json/json.h"
#include "json/json_error.h"

namespace orvalin {

// Arrays and objects open at once that text may hold; the root counts.
inline constexpr int kMaxNesting = 127;

// "recursion limit exceeded" when `v` opens more than `kMaxNesting` arrays
// and objects at once, counting `v` itself; otherwise success.
JsonResult<void> check_nesting(const Json& v);
JsonResult<void> check_nesting(const Content& v);

}  // namespace orvalin
