#include "json/compact_written.h"

#include <cstring>

#include "json/text_cursor.h"
#include "json/utf8.h"

namespace orvalin {

namespace {

// The compact text into `out`, or with no `out` only whether one is made.
bool compact_into(std::string_view text, std::string* out) {
  if (text::utf8_error(text)) return false;
  if (out != nullptr) out->reserve(text.size());
  const char* s = text.data();
  const std::size_t n = text.size();
  int depth = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    switch (c) {
      case ' ': case '\n': case '\r': case '\t':
        ++i;
        continue;
      case '"': {
        // The whole string as it stands: up to the first quote not escaped
        // by an odd run of backslashes.
        std::size_t end = i + 1;
        for (;;) {
          const void* q = std::memchr(s + end, '"', n - end);
          if (q == nullptr) return false;
          end = static_cast<std::size_t>(static_cast<const char*>(q) - s);
          std::size_t slashes = 0;
          while (end - slashes > i + 1 && s[end - slashes - 1] == '\\') ++slashes;
          if (slashes % 2 == 0) break;
          ++end;
        }
        if (out != nullptr) out->append(s + i, end + 1 - i);
        i = end + 1;
        continue;
      }
      case '[': case '{':
        // The reader refuses the level its budget does not reach.
        if (++depth >= TextCursor::kNestingBudget) return false;
        break;
      case ']': case '}':
        --depth;
        break;
      default:
        break;
    }
    if (out != nullptr) out->push_back(c);
    ++i;
  }
  return true;
}

}  // namespace

std::optional<std::string> compact_written_json(std::string_view text) {
  std::string out;
  if (!compact_into(text, &out)) return std::nullopt;
  return out;
}

bool written_json_compacts(std::string_view text) { return compact_into(text, nullptr); }

}  // namespace orvalin
