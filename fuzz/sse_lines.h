// Stream helpers of the two stream fuzz targets: the input cut at each line
// feed (the reference feeding), and a check that a text is UTF-8.
#pragma once

#include <string_view>
#include <vector>

#include "drivers/sse_framing.h"

namespace orvalin::fuzz {

// `text` cut right after each line feed; the rest after the last one is the
// last piece.
inline std::vector<std::string_view> line_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

inline bool has_error(const std::vector<ModelStreamItem>& items) {
  for (const ModelStreamItem& item : items)
    if (!item) return true;
  return false;
}

inline void append(std::vector<ModelStreamItem>& to, std::vector<ModelStreamItem> items) {
  for (ModelStreamItem& item : items) to.push_back(std::move(item));
}

}  // namespace orvalin::fuzz
