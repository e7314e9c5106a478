/*
 * Writes token counts, finish reasons and run metadata as JSON objects built member by member in a
 * fixed key order, and sums a run's counts with saturating addition; RunMetadata::record feeds
 * each turn's usage into the aggregate, and to_text writes the whole record compactly.
 */
#include "core-types/usage.h"

#include <limits>

#include "json/writer.h"

namespace orvalin {
namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Comparing b against the room left avoids a sum that wraps: a = 4294967290 and b = 10 leave
  // room 5, and 10 > 5, so the result is 4294967295.
  return b > kMax - a ? kMax : a + b;
}

// An empty object with room for `members`: the members are then appended
// without moving the ones before them, which copies each key.
Json object_with_room(std::size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// Counters are stored as unsigned integers so that they are written as such.
template <class U>
Json usage_json(const U& u) {
  Json out = object_with_room(5);
  out["prompt_tokens"] = static_cast<std::uint64_t>(u.prompt_tokens);
  out["completion_tokens"] = static_cast<std::uint64_t>(u.completion_tokens);
  out["total_tokens"] = static_cast<std::uint64_t>(u.total_tokens);
  out["reasoning_tokens"] = static_cast<std::uint64_t>(u.reasoning_tokens);
  out["cached_tokens"] = static_cast<std::uint64_t>(u.cached_tokens);
  return out;
}

struct ReasonJson {
  Json operator()(const FinishReason::Stop&) const { return "stop"; }
  Json operator()(const FinishReason::Length&) const { return "length"; }
  Json operator()(const FinishReason::ToolCalls&) const { return "tool_calls"; }
  Json operator()(const FinishReason::ContentFilter&) const { return "content_filter"; }
  // Only a provider's own reason becomes an object, so a reader can tell it from the four fixed
  // strings even when its text is one of them, e.g. {"other":"stop"} against "stop".
  Json operator()(const FinishReason::Other& o) const {
    Json out = Json::object();
    out["other"] = o.reason;
    return out;
  }
};

}  // namespace

Json TokenUsage::to_json() const { return usage_json(*this); }

Json AggregateUsage::to_json() const { return usage_json(*this); }

void AggregateUsage::add(const TokenUsage& usage) {
  prompt_tokens = saturating_add(prompt_tokens, usage.prompt_tokens);
  completion_tokens = saturating_add(completion_tokens, usage.completion_tokens);
  total_tokens = saturating_add(total_tokens, usage.total_tokens);
  reasoning_tokens = saturating_add(reasoning_tokens, usage.reasoning_tokens);
  cached_tokens = saturating_add(cached_tokens, usage.cached_tokens);
}

Json FinishReason::to_json() const { return std::visit(ReasonJson{}, value); }

Json finish_reason_to_json(const std::optional<FinishReason>& reason) {
  // An absent reason is still written, as a null member, so every turn object has all four keys.
  return reason ? reason->to_json() : Json(nullptr);
}

Json TurnMetadata::to_json() const {
  Json out = object_with_room(4);
  out["turn_index"] = turn_index;
  out["usage"] = usage.to_json();
  out["finish_reason"] = finish_reason_to_json(finish_reason);
  out["model"] = model;
  return out;
}

void RunMetadata::record(TurnMetadata turn) {
  // The counts are added before the turn is moved into the list, and each counter saturates on its
  // own.
  aggregate.add(turn.usage);
  turns.push_back(std::move(turn));
}

Json RunMetadata::to_json() const {
  Json list = Json::array();
  // Reserving the turn count keeps the array from growing step by step as each turn's object is
  // appended.
  list.get_ref<Json::array_t&>().reserve(turns.size());
  for (const auto& t : turns) list.push_back(t.to_json());
  Json out = object_with_room(2);
  out["aggregate"] = aggregate.to_json();
  out["turns"] = std::move(list);
  return out;
}

std::string RunMetadata::to_text() const { return write_compact(to_json()); }

}  // namespace orvalin
