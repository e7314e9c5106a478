#include "json/value_helpers.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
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

// The value of a container's member, as the container's storage holds it.
Json& value_of(Json& member) { return member; }
Json& value_of(std::pair<const std::string, Json>& member) { return member.second; }

// The first and the last member of a container that has one.
Json& first_member(Json& v) {
  return v.is_array() ? v.get_ref<Json::array_t&>().front() : v.get_ref<Json::object_t&>().front().second;
}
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

// Takes the container that holds members out of `slot`, which receives the
// container's first member in exchange: the first slot of the container
// returned is left null, for the link of the chain below.
Json take_container(Json& slot) {
  Json container(std::move(slot));
  slot = std::move(first_member(container));
  return container;
}

// Lets go of `top`, a container that holds members, and of the containers
// it is chained to. The containers being emptied form a chain kept inside
// the value itself, so the way back up needs no stack: the first member
// of each holds the container it was taken from (null in the first of the
// chain), and its other members are those still to let go, from the last.
//   - A last member that holds nothing (a scalar or an empty container) is
//     removed: its destruction allocates nothing and goes no deeper.
//   - A last member that holds members becomes the top: it leaves its slot,
//     its own first member takes that slot (to be let go later with the
//     members beside it), and the top before takes its first slot.
//   - A top left with its first member alone is done: the container it
//     points back to becomes the top, and the emptied one, which holds a
//     null, is destroyed.
// Each container becomes the top once and each member is moved a few times
// at most, so the cost is linear in the size of the value whatever its
// depth and shape; and a move of a `Json` value never allocates.
void release_chain(Json top) noexcept {
  while (!top.is_null()) {
    if (top.size() == 1) {
      Json below(std::move(first_member(top)));
      top = std::move(below);
      continue;
    }
    Json& last = last_member(top);
    if (!holds_members(last)) {
      remove_last_member(top);
      continue;
    }
    Json inner = take_container(last);
    first_member(inner) = std::move(top);
    top = std::move(inner);
  }
}

// Removes every member of an array's or object's storage, from the last,
// each container among them emptied first by `release_chain`. The
// destructions it causes empty containers that hold scalars and nulls
// alone, so it recurses one level at most.
template <class Members>
void empty_members(Members& members) noexcept {
  while (!members.empty()) {
    Json& last = value_of(members.back());
    if (!holds_members(last)) {
      members.pop_back();
      continue;
    }
    // The first of a chain: its first slot, null, ends the chain.
    release_chain(take_container(last));
  }
}

}  // namespace

void dismantle(Json& value) noexcept {
  if (value.is_array()) {
    empty_members(value.get_ref<Json::array_t&>());
  } else if (value.is_object()) {
    empty_members(static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>()));
  }
}

namespace json_detail {

void release_array(Json::array_t* array) noexcept {
  if (array == nullptr) return;
  empty_members(*array);
  std::allocator<Json::array_t> alloc;
  std::allocator_traits<decltype(alloc)>::destroy(alloc, array);
  std::allocator_traits<decltype(alloc)>::deallocate(alloc, array, 1);
}

void release_object(Json::object_t* object) noexcept {
  if (object == nullptr) return;
  empty_members(static_cast<Json::object_t::Container&>(*object));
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
