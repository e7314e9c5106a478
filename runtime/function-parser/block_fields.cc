#include "function-parser/block_fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "function-parser/grammar_trace.h"

namespace orvalin {
namespace {

constexpr std::size_t kPartialWorkFactor = 8;
constexpr std::size_t kPartialWorkFloor = std::size_t{1} << 20;

Json number_to_json(const ASTNumber& n) {
  // Integer literals convert exactly; a double would round those above 2^53.
  const std::string_view t = n.text;
  const bool negative = t.starts_with('-');
  const std::string_view digits = negative ? t.substr(1) : t;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    if (!negative) {
      std::uint64_t u = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), u);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Json(u);
    } else {
      std::int64_t i = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), i);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
        return i == 0 ? Json(std::uint64_t{0}) : Json(i);
      }
    }
  }
  const double x = n.value;
  if (!std::isfinite(x)) return Json(nullptr);
  if (std::trunc(x) != x) return Json(x);
  constexpr double kTwo64 = 18446744073709551616.0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (x >= 0 && x <= kTwo64) {
    if (x == kTwo64) return Json(std::numeric_limits<std::uint64_t>::max());
    return Json(static_cast<std::uint64_t>(x));
  }
  if (x >= -kTwo63 && x < 0) return Json(static_cast<std::int64_t>(x));
  return Json(x);
}

}  // namespace

Json ast_to_json(const ASTValue& value) {
  switch (value.v.index()) {
    case 0:
      return Json(std::get<0>(value.v));
    case 1:
      return number_to_json(std::get<1>(value.v));
    case 2:
      return Json(std::get<2>(value.v));
    case 3: {
      Json arr = Json::array();
      const auto& items = std::get<3>(value.v);
      arr.get_ref<Json::array_t&>().reserve(items.size());
      for (const ASTValue& item : items) arr.push_back(ast_to_json(item));
      return arr;
    }
    case 4:
      return ast_to_json_object(std::get<4>(value.v));
    case 5: {
      const ASTCall& call = std::get<5>(value.v);
      Json out = Json::object();
      out["__kind"] = "call";
      out["name"] = call.name;
      out["args"] = ast_to_json_object(call.args);
      return out;
    }
    default:
      return Json(nullptr);
  }
}

Json ast_to_json_object(const ASTMap& map) {
  Json out = Json::object();
  // Keys of an ASTMap are unique: append without the ordered map's linear
  // search for an equal key.
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(map.size());
  for (const auto& [key, value] : map) members.Container::emplace_back(key, ast_to_json(value));
  return out;
}

std::optional<ASTMap> parse_block_fields(std::string_view body) {
  grammar_trace::Trace trace;
  return grammar_trace::parse_block_fields_traced(body, trace);
}

std::optional<ASTMap> parse_partial_block_fields(std::string_view body) {
  if (auto whole = parse_block_fields(body)) return whole;

  // The lines (one trailing CR removed), joined by line feeds: prefix k is
  // the first `ends[k - 1]` bytes of `joined`.
  std::string joined;
  std::vector<std::size_t> ends;
  for (std::size_t begin = 0; begin <= body.size();) {
    std::size_t end = body.find('\n', begin);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!ends.empty()) joined += '\n';
    joined += line;
    ends.push_back(joined.size());
    begin = end + 1;
  }

  // Longest first: the first prefix that reads is the answer. A failure
  // that only looked at bytes up to line j holds for every prefix of more
  // than j lines, so those are skipped.
  const std::size_t budget = kPartialWorkFactor * body.size() + kPartialWorkFloor;
  std::size_t work = 0;
  std::size_t k = ends.size();
  while (k >= 1) {
    const std::string_view prefix = std::string_view(joined).substr(0, ends[k - 1]);
    work += prefix.size() + 1;
    if (work > budget) break;
    grammar_trace::Trace trace;
    if (auto fields = grammar_trace::parse_block_fields_traced(prefix, trace)) return fields;
    std::size_t lowest_failing = k;  // 1-based line count
    if (trace.reach < prefix.size()) {
      const std::size_t line = static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), trace.reach) - ends.begin());
      lowest_failing = std::min(k, line + 1);
    }
    k = lowest_failing - 1;
  }
  return std::nullopt;
}

}  // namespace orvalin
