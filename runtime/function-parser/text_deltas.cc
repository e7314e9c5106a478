/*
 * Turns repeated full snapshots of a response text into increments, remembering the last text seen
 * for each agent, intent and segment.
 */
#include "function-parser/text_deltas.h"

namespace orvalin {

std::string PartialIntentState::response_text_delta(std::string_view agent, std::string_view intent,
                                                    std::uint64_t segment, std::string_view text) {
  std::string key;
  // The extra 22 bytes are for the two colons plus up to 20 decimal digits of a 64-bit segment
  // number.
  key.reserve(agent.size() + intent.size() + 22);
  key.append(agent).append(":").append(intent).append(":").append(std::to_string(segment));
  std::string& stored = last_texts_[std::move(key)];
  // When the new text does not extend the stored one, the whole new text is returned as the delta.
  std::string delta = text.starts_with(stored) ? std::string(text.substr(stored.size())) : std::string(text);
  stored.assign(text);
  return delta;
}

}  // namespace orvalin
