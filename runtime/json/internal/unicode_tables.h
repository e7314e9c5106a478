// Unicode data used by the JSON layer (internal).
#pragma once

#include <cstddef>

namespace orvalin::json_detail {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Sorted, disjoint ranges of code points that debug quoting escapes.
extern const CodeRange kNonPrintable[];
extern const std::size_t kNonPrintableCount;

}  // namespace orvalin::json_detail
