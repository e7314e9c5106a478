/*
 * Reads a host's reply object into an intent decision, or into no decision.
 */
#include "core-types/model_event.h"

namespace orvalin {

std::optional<IntentControl> intent_control_from_reply(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  // A "skip" that is false or not a boolean falls through to the "result" check.
  if (auto skip = reply.find("skip"); skip != reply.end() && skip->is_boolean() && skip->get<bool>()) {
    return std::optional<IntentControl>(std::in_place, IntentControl::Skip{});
  }
  if (auto result = reply.find("result"); result != reply.end()) {
    return std::optional<IntentControl>(std::in_place, IntentControl::Override{*result});
  }
  return std::nullopt;
}

}  // namespace orvalin
