// The events of a model stream and the host's decision on an intent.
//
// `ModelEvent` is the one vocabulary in which every provider's streamed answer
// reaches the engine. A stream yields `ModelStreamItem`s: an event, or the
// driver's error text. `IntentControl` is the host's decision on one intent
// before the engine executes it; no decision (an empty optional) means the
// intent is executed normally.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core-types/usage.h"

namespace orvalin {

struct ModelEvent {
  // The next piece of the model's answer.
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  // The call's token counts; replaces earlier ones.
  struct Usage {
    TokenUsage usage;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  // The call's finish reason; replaces an earlier one.
  struct Finish {
    FinishReason reason;
    friend bool operator==(const Finish&, const Finish&) = default;
  };
  // Replaces both the usage and the finish reason; an absent reason clears it.
  struct FinishWithUsage {
    std::optional<FinishReason> finish_reason;
    TokenUsage usage;
    friend bool operator==(const FinishWithUsage&, const FinishWithUsage&) = default;
  };
  // One complete native function call.
  struct ToolCall {
    std::string name;               // provider-side name of the function
    std::optional<std::string> id;  // the provider's call id
    Json arguments;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  // A provider-native structured answer.
  struct StructuredOutput {
    Json value;
    friend bool operator==(const StructuredOutput&, const StructuredOutput&) = default;
  };

  // Declared in this order; `value.index()` is the variant's number.
  using Variant = std::variant<TextDelta, Usage, Finish, FinishWithUsage, ToolCall, StructuredOutput>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  ModelEvent(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value); }

  friend bool operator==(const ModelEvent&, const ModelEvent&) = default;
};

// One item of a model stream: an event or the driver's error text.
using ModelStreamItem = std::expected<ModelEvent, std::string>;

// The host's decision on one intent.
struct IntentControl {
  // Do not execute the intent.
  struct Skip {
    friend bool operator==(Skip, Skip) = default;
  };
  // Do not execute the intent; `result` stands as its result.
  struct Override {
    Json result;
    friend bool operator==(const Override&, const Override&) = default;
  };

  using Variant = std::variant<Skip, Override>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  IntentControl(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value); }

  friend bool operator==(const IntentControl&, const IntentControl&) = default;
};

// The decision carried by a reply object:
//   - "skip" holding the JSON boolean true          -> Skip (even beside "result");
//   - otherwise a member "result", whatever its value -> Override with a copy
//     of it (null included);
//   - anything else (neither member, or a reply that is not an object)
//     -> no decision.
std::optional<IntentControl> intent_control_from_reply(const Json& reply);

}  // namespace orvalin
