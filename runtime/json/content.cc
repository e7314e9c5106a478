/*
 * Converts between Content, which keeps every occurrence of a repeated key, and Json, and
 * describes either kind for "invalid type" messages. The convert template serves both copying and
 * moving callers of to_json from one body, recursing through arrays and objects. content_from_json
 * recurses the other way and folds number kinds to the reader's. The two describe overloads use
 * identical wording, so a message reads the same whichever form held the value.
 */
#include "json/content.h"

#include <cmath>
#include <string_view>

#include "json/internal/key_index.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin {
namespace {

template <class C>
Json convert(C&& c) {
  // When the argument is an rvalue, the caller gave up c, so take moves strings and subtrees out.
  // When it is an lvalue, take yields a const reference and they are copied.
  constexpr bool kMove = !std::is_lvalue_reference_v<C>;
  auto take = [](auto& x) -> decltype(auto) {
    if constexpr (kMove) return std::move(x);
    else return static_cast<const std::remove_reference_t<decltype(x)>&>(x);
  };
  // The cases follow the order of Content::Value: monostate, bool, u64, i64, double, string,
  // Array, Object.
  switch (c.v.index()) {
    case 0: return Json(nullptr);
    case 1: return Json(std::get<bool>(c.v));
    case 2: return Json(std::get<std::uint64_t>(c.v));
    case 3: return Json(std::get<std::int64_t>(c.v));
    case 4: return Json(std::get<double>(c.v));
    case 5: return Json(take(std::get<std::string>(c.v)));
    case 6: {
      Json out = Json::array();
      auto& arr = out.get_ref<Json::array_t&>();
      auto& src = std::get<Content::Array>(c.v);
      arr.reserve(src.size());
      for (auto& e : src) arr.push_back(convert(take(e)));
      return out;
    }
    default: {
      Json out = Json::object();
      // Works on the ordered object's underlying vector, so members are appended and replaced by
      // position without Json's own linear key search.
      auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      auto key_at = [&members](std::size_t i) -> std::string_view { return members[i].first; };
      json_detail::KeyIndex<decltype(key_at)> index(key_at);
      for (auto& [k, v] : std::get<Content::Object>(c.v)) {
        // Past fifteen members KeyIndex hashes the keys, keeping the whole conversion linear. For
        // example, {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
        std::size_t found = index.find(k, members.size());
        // A repeated key keeps its first place and takes the last value.
        if (found == index.npos) members.emplace_back(take(k), convert(take(v)));
        else members[found].second = convert(take(v));
      }
      return out;
    }
  }
}

}  // namespace

Json to_json(const Content& c) { return convert(c); }
Json to_json(Content&& c) { return convert(std::move(c)); }

Content content_from_json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return Content{j.get<bool>()};
    case Json::value_t::number_unsigned:
      return Content{j.get<std::uint64_t>()};
    case Json::value_t::number_integer: {
      std::int64_t v = j.get<std::int64_t>();
      // Json(5) is stored signed, so this gives the same u64 5 that the reader makes for that
      // text.
      if (v >= 0) return Content{static_cast<std::uint64_t>(v)};
      return Content{v};
    }
    case Json::value_t::number_float: {
      double d = j.get<double>();
      // NaN and infinities have no JSON form, so they become null.
      if (!std::isfinite(d)) return Content{};
      return Content{d};
    }
    case Json::value_t::string:
      return Content{j.get_ref<const std::string&>()};
    case Json::value_t::array: {
      Content::Array arr;
      arr.reserve(j.size());
      for (const auto& e : j) arr.push_back(content_from_json(e));
      return Content{std::move(arr)};
    }
    case Json::value_t::object: {
      Content::Object obj;
      obj.reserve(j.size());
      for (const auto& [k, v] : j.items()) obj.emplace_back(k, content_from_json(v));
      return Content{std::move(obj)};
    }
    // Binary and discarded values land here as null.
    default:
      return Content{};
  }
}

std::string describe(const Content& c) {
  switch (c.v.index()) {
    case 0: return "null";
    case 1: return std::get<bool>(c.v) ? "boolean `true`" : "boolean `false`";
    case 2: return "integer `" + std::to_string(std::get<std::uint64_t>(c.v)) + "`";
    case 3: return "integer `" + std::to_string(std::get<std::int64_t>(c.v)) + "`";
    case 4: return "floating point `" + format_float(std::get<double>(c.v)) + "`";
    case 5: return "string " + debug_quote(std::get<std::string>(c.v));
    case 6: return "sequence";
    default: return "map";
  }
}

std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return j.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(j.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quote(j.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Binary and discarded values are described as null.
    default: return "null";
  }
}

}  // namespace orvalin
