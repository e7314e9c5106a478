/*
 * Text helpers for messages: the provider-request name of a role, and the plain-text view of a
 * message content.
 */
#include "core-types/message.h"

#include "core-types/input_parts.h"

namespace orvalin {

std::string_view role_text(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  // Reached only for a value outside the four enumerators.
  return "user";
}

std::string MessageContent::text() const {
  if (const auto* t = get_if<Text>()) return t->text.str();
  // The variant holds only Text or Parts, so anything that is not Text is Parts.
  return state::display_input_parts(std::get<Parts>(value).parts);
}

}  // namespace orvalin
