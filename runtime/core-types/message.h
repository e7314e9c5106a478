// Provider messages: what a model driver sends for one model call.
//
// A `Message` has a role, a content that is plain text or a list of input
// parts, and the three optional fields of native tool calling. Only the
// session's message builders make messages; the drivers read them.
//
//   role       content                    tool_calls        tool_call_id  name
//   system     text (the system prompt)   -                 -             -
//   user       text, or the input parts   -                 -             -
//   assistant  text                       native calls only -             -
//   tool       text (result as JSON)      -                 optional      present
//
// A text content is a `SharedText`: a message made from a session turn holds
// the turn's own text, not a copy of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core-types/shared_text.h"
#include "json/json.h"

namespace orvalin {

enum class Role : std::uint8_t { System, User, Assistant, Tool };

// "system", "user", "assistant" or "tool": the role's name in provider requests.
std::string_view role_text(Role role);

struct MessageContent {
  struct Text {
    SharedText text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The input parts, unchecked: the list may be empty or hold values that are
  // not input parts; readers skip what they cannot use.
  struct Parts {
    std::vector<Json> parts;
    friend bool operator==(const Parts&, const Parts&) = default;
  };

  using Variant = std::variant<Text, Parts>;
  Variant value;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  MessageContent(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value); }

  // The plain-text view: a text unchanged; a part list as
  // `state::display_input_parts` renders it (each part judged on its own).
  std::string text() const;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct Message {
  Role role = Role::User;
  MessageContent content = MessageContent::Text{};
  // Assistant messages of native tool calling only: entries
  // {"id": text, "type": "function", "function": {"name": text, "arguments": text}}.
  std::optional<std::vector<Json>> tool_calls;
  // Tool messages only: the provider's id of the answered call.
  std::optional<std::string> tool_call_id;
  // Tool messages only: the provider-side name of the called function.
  std::optional<std::string> name;

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace orvalin
