#include "block-parser/text_deltas.h"

#include <charconv>

namespace orvalin {

std::string& PartialIntentState::stored(std::string_view agent, std::string_view intent, std::uint64_t segment) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, segment).ptr;
  key_.clear();
  key_.append(agent).append(":").append(intent).append(":").append(digits, end);
  // The key is copied only when it is new.
  return last_texts_.try_emplace(key_).first->second;
}

std::string PartialIntentState::response_text_delta(std::string_view agent, std::string_view intent,
                                                    std::uint64_t segment, std::string_view text) {
  std::string& stored_text = stored(agent, intent, segment);
  std::string delta = text.starts_with(stored_text) ? std::string(text.substr(stored_text.size())) : std::string(text);
  stored_text.assign(text);
  return delta;
}

void PartialIntentState::store_text(std::string_view agent, std::string_view intent, std::uint64_t segment,
                                    std::string_view text) {
  stored(agent, intent, segment).assign(text);
}

}  // namespace orvalin
