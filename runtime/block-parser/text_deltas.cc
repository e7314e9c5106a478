/*
 * Keeps the last text seen for each agent, intent and segment, and reports what a new text adds to
 * it. Every entry point goes through `stored`, which finds or creates the map slot for the key.
 * The view overloads copy their text into a new shared string and forward to the shared overloads.
 * Each delta is taken from the slot's old text before the new text replaces it.
 */
#include "block-parser/text_deltas.h"

#include <charconv>
#include <utility>

namespace orvalin {

// Returns the slot by reference; the reference stays valid across later insertions. A repeat of
// the last key returns the slot without building a key. Otherwise the key is written into `key_`,
// and `try_emplace` adds a null slot only when the key is absent. For example, agent "a", intent
// "response_text" and segment 7 give the key "a:response_text:7".
std::shared_ptr<const std::string>& PartialIntentState::stored(std::string_view agent, std::string_view intent,
                                                               std::uint64_t segment) {
  if (last_ != nullptr && segment == last_segment_ && agent == last_agent_ && intent == last_intent_) return *last_;
  // Twenty bytes hold any 64-bit value in decimal, so `to_chars` cannot run out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, segment).ptr;
  key_.clear();
  key_.append(agent).append(":").append(intent).append(":").append(digits, end);
  // The key is copied only when it is new.
  std::shared_ptr<const std::string>& entry = last_texts_.try_emplace(key_).first->second;
  last_ = nullptr;  // should a copy below fail
  last_agent_.assign(agent);
  last_intent_.assign(intent);
  last_segment_ = segment;
  last_ = &entry;
  return entry;
}

namespace {

// What `text` adds to `stored` (none stored: an empty text).
std::string delta_of(const std::shared_ptr<const std::string>& stored, std::string_view text) {
  // A null slot reads as empty, and every text starts with an empty text, so the first delta is
  // the whole text.
  const std::string_view before = stored ? std::string_view(*stored) : std::string_view();
  // Example: stored "abc", text "ab". The text does not continue the stored one, so the delta is
  // "ab".
  return text.starts_with(before) ? std::string(text.substr(before.size())) : std::string(text);
}

}  // namespace

std::string PartialIntentState::response_text_delta(std::string_view agent, std::string_view intent,
                                                    std::uint64_t segment, std::string_view text) {
  return response_text_delta(agent, intent, segment, std::make_shared<const std::string>(text));
}

void PartialIntentState::store_text(std::string_view agent, std::string_view intent, std::uint64_t segment,
                                    std::string_view text) {
  store_text(agent, intent, segment, std::make_shared<const std::string>(text));
}

std::string PartialIntentState::response_text_delta(std::string_view agent, std::string_view intent,
                                                    std::uint64_t segment, std::shared_ptr<const std::string> text) {
  std::shared_ptr<const std::string>& stored_text = stored(agent, intent, segment);
  std::string delta = delta_of(stored_text, *text);
  // The text before is let go only once the delta is made.
  stored_text = std::move(text);
  return delta;
}

std::size_t PartialIntentState::response_text_delta_size(std::string_view agent, std::string_view intent,
                                                         std::uint64_t segment,
                                                         std::shared_ptr<const std::string> text) {
  std::shared_ptr<const std::string>& stored_text = stored(agent, intent, segment);
  const std::string_view before = stored_text ? std::string_view(*stored_text) : std::string_view();
  const std::string_view now = *text;
  // Same rule as `delta_of`, but counted. Example: stored "Hello", text "Help" gives 4, the whole
  // new length.
  const std::size_t size = now.starts_with(before) ? now.size() - before.size() : now.size();
  stored_text = std::move(text);
  return size;
}

void PartialIntentState::store_text(std::string_view agent, std::string_view intent, std::uint64_t segment,
                                    std::shared_ptr<const std::string> text) {
  // Overwrites the slot, or creates it, without comparing texts.
  stored(agent, intent, segment) = std::move(text);
}

}  // namespace orvalin
