/*
 * Checks, without recursion, how many arrays and objects a parsed `Json` or a `Content` tree opens
 * at once. A single template walk serves both trees through overloaded `child_count`, `child` and
 * `is_container` helpers. Scalar children are never pushed, so only containers count toward the
 * depth, and a scalar root passes at once.
 */
#include "agent-definition/nesting_limit.h"

#include <cstddef>
#include <vector>

namespace orvalin {
namespace {

JsonError too_deep() { return JsonError{"recursion limit exceeded"}; }

// Children of a value, for the walk below.
std::size_t child_count(const Json& v) { return v.is_structured() ? v.size() : 0; }
const Json& child(const Json& v, std::size_t i) {
  if (v.is_array()) return v[i];
  return (v.get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second;
}
std::size_t child_count(const Content& v) {
  if (const auto* a = std::get_if<Content::Array>(&v.v)) return a->size();
  if (const auto* o = std::get_if<Content::Object>(&v.v)) return o->size();
  return 0;
}
const Content& child(const Content& v, std::size_t i) {
  if (const auto* a = std::get_if<Content::Array>(&v.v)) return (*a)[i];
  return std::get<Content::Object>(v.v)[i].second;
}
bool is_container(const Json& v) { return v.is_structured(); }
bool is_container(const Content& v) { return v.is_array() || v.is_object(); }

template <class V>
JsonResult<void> check(const V& root) {
  if (!is_container(root)) return {};
  struct Frame {
    const V* value;
    std::size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == child_count(*top.value)) {
      stack.pop_back();
      continue;
    }
    const V& c = child(*top.value, top.next++);
    if (!is_container(c)) continue;
    // The stack holds one frame per open container, the root included, so at 127 frames a further
    // container child would be the 128th open: a chain of 127 nested objects passes and a chain of
    // 128 fails.
    if (stack.size() == static_cast<std::size_t>(kMaxNesting)) return std::unexpected(too_deep());
    stack.push_back({&c, 0});
  }
  return {};
}

}  // namespace

JsonResult<void> check_nesting(const Json& v) { return check(v); }
JsonResult<void> check_nesting(const Content& v) { return check(v); }

}  // namespace orvalin
