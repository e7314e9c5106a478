#include "json/value_helpers.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "json/internal/key_index.h"
#include "json/internal/unicode_tables.h"
#include "json/utf8.h"

namespace orvalin {
namespace {

bool non_printable(char32_t cp) {
  const json_detail::CodeRange* begin = json_detail::kNonPrintable;
  const json_detail::CodeRange* end = begin + json_detail::kNonPrintableCount;
  auto it = std::upper_bound(begin, end, cp,
                             [](char32_t v, const json_detail::CodeRange& r) { return v < r.first; });
  if (it == begin) return false;
  --it;
  return cp <= it->last;
}

bool equal_numbers(const Json& a, const Json& b) {
  NumberKind ka = number_kind(a), kb = number_kind(b);
  if (ka != kb) return false;
  switch (ka) {
    case NumberKind::F64:
      return a.get<double>() == b.get<double>();
    case NumberKind::I64:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    default:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && equal_numbers(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case Json::value_t::object: {
      const auto& x = static_cast<const Json::object_t::Container&>(a.get_ref<const Json::object_t&>());
      const auto& y = static_cast<const Json::object_t::Container&>(b.get_ref<const Json::object_t&>());
      if (x.size() != y.size()) return false;
      auto key_at = [&y](std::size_t i) -> std::string_view { return y[i].first; };
      json_detail::KeyIndex<decltype(key_at)> index(key_at);
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Same position first: the common case of equal order costs nothing.
        if (x[i].first == y[i].first) {
          if (!json_equal(x[i].second, y[i].second)) return false;
          continue;
        }
        std::size_t j = index.find(x[i].first, y.size());
        if (j == index.npos || !json_equal(x[i].second, y[j].second)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool nesting_within(const Json& v, std::size_t levels) {
  if (!v.is_structured()) return true;
  if (levels == 0) return false;
  // One frame per open container: where its walk stands and where it ends.
  struct Frame {
    Json::const_iterator next, end;
  };
  std::vector<Frame> stack;
  stack.push_back({v.cbegin(), v.cend()});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      stack.pop_back();
      continue;
    }
    const Json& child = *top.next;
    ++top.next;
    if (!child.is_structured()) continue;
    if (stack.size() == levels) return false;
    stack.push_back({child.cbegin(), child.cend()});
  }
  return true;
}

namespace {

bool holds_members(const Json& v) { return (v.is_array() || v.is_object()) && !v.empty(); }

// The last member of a container that has one.
Json& last_member(Json& v) {
  return v.is_array() ? v.get_ref<Json::array_t&>().back() : v.get_ref<Json::object_t&>().back().second;
}

void remove_last_member(Json& v) {
  if (v.is_array()) {
    v.get_ref<Json::array_t&>().pop_back();
  } else {
    v.get_ref<Json::object_t&>().pop_back();
  }
}

// How many containers the walk of `empty_members` remembers on its way
// down: 1 KiB of the caller's stack. A value the reader built opens at most
// 128 at once, so its walk never forgets one.
constexpr std::size_t kPathLength = 128;

// Empties `root` from its innermost members out. The walk goes down the
// last members, keeping the containers it passed in a fixed array, and
// removes from the end of each container the members that hold nothing more
// (their destruction allocates nothing: an empty container or a scalar). A
// container below the root whose last member is its only one takes that
// member's place (a move, which allocates nothing either), so a chain of
// single members costs no room on the path. When the path is full its upper
// half is forgotten, and the walk starts again from `root` once it has
// climbed back to where it forgot: linear in the size of the value while
// it branches at most 128 levels deep, and correct at any depth.
void empty_members(Json& root) noexcept {
  Json* path[kPathLength];
  std::size_t depth = 0;
  while (true) {
    if (depth == 0) {
      if (!holds_members(root)) return;
      path[depth++] = &root;
    }
    Json& node = *path[depth - 1];
    if (node.empty()) {
      --depth;  // removed by its container on the next look
      continue;
    }
    Json& last = last_member(node);
    if (!holds_members(last)) {
      remove_last_member(node);
      continue;
    }
    if (&node != &root && node.size() == 1) {
      Json inner(std::move(last));
      // What `node` held ([null] or {"key": null}) goes without a walk.
      node = std::move(inner);
      continue;
    }
    if (depth == kPathLength) {
      std::copy(path + kPathLength / 2, path + kPathLength, path);
      depth -= kPathLength / 2;
    }
    path[depth++] = &last;
  }
}

}  // namespace

void dismantle(Json& value) noexcept { empty_members(value); }

namespace json_detail {

void release_array(Json::array_t* array) noexcept {
  if (array == nullptr) return;
  while (!array->empty()) {
    empty_members(array->back());
    array->pop_back();
  }
  std::allocator<Json::array_t> alloc;
  std::allocator_traits<decltype(alloc)>::destroy(alloc, array);
  std::allocator_traits<decltype(alloc)>::deallocate(alloc, array, 1);
}

void release_object(Json::object_t* object) noexcept {
  if (object == nullptr) return;
  while (!object->empty()) {
    empty_members(object->back().second);
    object->pop_back();
  }
  std::allocator<Json::object_t> alloc;
  std::allocator_traits<decltype(alloc)>::destroy(alloc, object);
  std::allocator_traits<decltype(alloc)>::deallocate(alloc, object, 1);
}

}  // namespace json_detail

void assign_members(Json& into, Json& from) {
  if (!into.is_object() || !from.is_object()) return;
  auto& target = static_cast<Json::object_t::Container&>(into.get_ref<Json::object_t&>());
  auto& source = static_cast<Json::object_t::Container&>(from.get_ref<Json::object_t&>());
  auto key_at = [&target](std::size_t i) -> std::string_view { return target[i].first; };
  json_detail::KeyIndex<decltype(key_at)> index(key_at);
  for (auto& [key, value] : source) {
    std::size_t at = index.find(key, target.size());
    if (at != index.npos) {
      target[at].second.swap(value);
    } else {
      target.emplace_back(key, std::move(value));
    }
  }
}

bool json_swap_remove(Json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto& members = static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    std::size_t last = members.size() - 1;
    if (i != last) {
      // The pair's key is const: rebuild the slot from the last member.
      auto* slot = &members[i];
      std::destroy_at(slot);
      std::construct_at(slot, members[last].first, std::move(members[last].second));
    }
    members.pop_back();
    return true;
  }
  return false;
}

std::string debug_quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const text::Char c = text::decode_char(s, i);
    const char32_t cp = c.cp;
    const std::size_t len = c.size;
    if (cp == text::kInvalidChar) {
      out += "\\u{fffd}";
      i += len;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (non_printable(cp)) {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            unsigned d = (cp >> shift) & 0xF;
            if (d || started || shift == 0) {
              out.push_back(kHex[d]);
              started = true;
            }
          }
          out.push_back('}');
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace orvalin
