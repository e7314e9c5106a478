// Internal to function-parser: reading a body while recording how far into
// it the reading looked, so that a failure can be carried over to longer
// prefixes of the same body without reading them (block_fields.cc).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "function-parser/ast.h"

namespace orvalin::grammar_trace {

// How far a failed reading looked: every reading of the body relies only on
// bytes at offsets <= `reach` (offsets in the text handed in). A value of
// the text's size or more means the reading depended on where the text ends.
struct Trace {
  std::size_t reach = 0;
};

// `parse_block_fields` (block_fields.h) with a trace of its failure.
[[nodiscard]] std::optional<ASTMap> parse_block_fields_traced(std::string_view body, Trace& trace);

}  // namespace orvalin::grammar_trace
