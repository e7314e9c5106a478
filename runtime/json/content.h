// Kept-aside content: a JSON value held exactly as it was read.
//
// Unlike `Json`, `Content` keeps repeated object keys (every occurrence, in
// order) and never merges anything. Tagged unions hold the members beside
// their tag as `Content` until the variant is known; the variant's fields are
// then read from it through `Source` (json/source.h).
//
// Number kinds are those of the reader: u64 for non-negative integers, i64
// for negative integers only, f64 for everything else.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.h"

namespace orvalin {

struct Content {
  // One object member: its key and its value. A struct of its own rather
  // than std::pair, whose traits would ask whether `Content` can be built
  // while `Content` is still being defined.
  struct Member;
  using Array = std::vector<Content>;
  using Object = std::vector<Member>;  // repeated keys kept, document order
  using Value = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                             std::string, Array, Object>;

  Value v;

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_object() const { return std::holds_alternative<Object>(v); }

  // Defined below the struct: comparing the values needs `Content` and
  // `Member` complete.
  friend bool operator==(const Content& a, const Content& b);
};

struct Content::Member {
  std::string first;  // the key
  Content second;     // the value
};

// Equal kinds and equal values, member order and repeated keys included.
inline bool operator==(const Content::Member& a, const Content::Member& b) {
  return a.first == b.first && a.second == b.second;
}
inline bool operator==(const Content& a, const Content& b) { return a.v == b.v; }

// The plain value of `c`. A repeated key keeps the place of its first
// occurrence and the value of its last. Never fails. Linear in the size of
// `c`, also for objects with many keys.
Json to_json(const Content& c);
Json to_json(Content&& c);  // moves strings and subtrees out of `c`

// The content of a parsed value: a signed integer >= 0 becomes u64;
// non-finite floats, binary and discarded values become null.
Content content_from_json(const Json& j);

// The description of a found value used in "invalid type" and
// "invalid value" messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"a\\tb\"" (debug quoted), "sequence", "map".
std::string describe(const Content& c);
std::string describe(const Json& j);

}  // namespace orvalin
