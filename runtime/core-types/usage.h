// Token usage, finish reasons and the metadata of a run.
//
// A driver reports each model call's counts and finish reason; the engine
// keeps one `TurnMetadata` per recorded call and the run's totals in a
// `RunMetadata`. These records are only written, never read back.
//
// JSON forms (keys always in this order):
//   TokenUsage / AggregateUsage
//       {"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,
//        "reasoning_tokens":0,"cached_tokens":0}
//   FinishReason   "stop" | "length" | "tool_calls" | "content_filter" | {"other":"<text>"}
//   TurnMetadata   {"turn_index":n,"usage":{...},"finish_reason":<reason or null>,"model":"..."}
//   RunMetadata    {"aggregate":{...},"turns":[<TurnMetadata>...]}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.h"

namespace orvalin {

// The token counts of one model call; 0 where the provider reported nothing.
struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;

  Json to_json() const;

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// The token totals of a run: the same five counters and JSON form as
// `TokenUsage`, all 0 at the start of a run.
struct AggregateUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_tokens = 0;

  // Adds each counter of `usage` to the matching total. A total that would
  // pass 4294967295 stays at 4294967295: a long run must never wrap around to
  // a small count.
  void add(const TokenUsage& usage);

  Json to_json() const;

  friend bool operator==(const AggregateUsage&, const AggregateUsage&) = default;
};

// Why a model call ended.
struct FinishReason {
  struct Stop {
    friend bool operator==(Stop, Stop) = default;
  };
  struct Length {
    friend bool operator==(Length, Length) = default;
  };
  struct ToolCalls {
    friend bool operator==(ToolCalls, ToolCalls) = default;
  };
  struct ContentFilter {
    friend bool operator==(ContentFilter, ContentFilter) = default;
  };
  // The provider's own reason, kept as given.
  struct Other {
    std::string reason;
    friend bool operator==(const Other&, const Other&) = default;
  };

  // Declared in this order; `value.index()` is the variant's number.
  using Variant = std::variant<Stop, Length, ToolCalls, ContentFilter, Other>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  FinishReason(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }

  // "stop", "length", "tool_calls", "content_filter", or {"other": reason}.
  Json to_json() const;

  friend bool operator==(const FinishReason&, const FinishReason&) = default;
};

// An absent reason is JSON null.
Json finish_reason_to_json(const std::optional<FinishReason>& reason);

// One recorded model call.
struct TurnMetadata {
  std::uint64_t turn_index = 0;  // turn-loop pass of the run, from 0
  TokenUsage usage;
  std::optional<FinishReason> finish_reason;
  std::string model;

  Json to_json() const;

  friend bool operator==(const TurnMetadata&, const TurnMetadata&) = default;
};

// The metadata of one run. A new value has no turns and all counters 0.
struct RunMetadata {
  AggregateUsage aggregate;
  std::vector<TurnMetadata> turns;

  // Records one call: adds its counts to `aggregate` and appends it to `turns`.
  void record(TurnMetadata turn);

  Json to_json() const;

  // The compact JSON text, without any whitespace, e.g. for a new value:
  // {"aggregate":{"prompt_tokens":0,...,"cached_tokens":0},"turns":[]}
  std::string to_text() const;

  friend bool operator==(const RunMetadata&, const RunMetadata&) = default;
};

}  // namespace orvalin
