// Response text deltas: what is new in a growing response text.
//
// `PartialIntentState` remembers, per agent, intent and segment, the last
// text reported, under the key "AGENT:INTENT:SEGMENT" (segment in decimal).
// `response_text_delta` compares the new text with the stored one, byte-wise:
// when the new text begins with the stored text, the delta is the rest
// (empty when both are equal); otherwise (shorter, or different within the
// stored length) it is the whole new text. The new text is then stored.
//   stored "Hel", text "Hello" -> "lo";  then "Hello" -> "";  then "Help" -> "Help"
//
// `store_text` stores the text exactly as `response_text_delta` does,
// without making the delta, for an owner that has no use for it.
//
// Both take the text either as a view, which is copied, or as a shared
// text, which is kept as it is: an owner that holds the text shared anyway
// (an engine's partials waiting for their handler) so holds a long answer
// once, not once more here.
//   auto text = std::make_shared<const std::string>("Hello");
//   state.response_text_delta("a", "response_text", 0, text);  // "Hello", kept
//
// A run of lookups under one key (an answer's open segment, piece after
// piece) finds its entry without writing and hashing the key again: the
// last key looked up is remembered as its parts, with its entry.
//
// `clear` forgets every stored text, so that the first delta of each key is
// the whole text again (for an owner that starts over, e.g. for a new answer
// whose segments count from 0 again). Nothing here clears it on its own.
//
// Not synchronized: the owner guards it (the engine keeps it behind a lock
// of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvalin {

class PartialIntentState {
 public:
  std::string response_text_delta(std::string_view agent, std::string_view intent, std::uint64_t segment,
                                  std::string_view text);
  void store_text(std::string_view agent, std::string_view intent, std::uint64_t segment, std::string_view text);
  // The same, keeping `text` itself (not null).
  std::string response_text_delta(std::string_view agent, std::string_view intent, std::uint64_t segment,
                                  std::shared_ptr<const std::string> text);
  void store_text(std::string_view agent, std::string_view intent, std::uint64_t segment,
                  std::shared_ptr<const std::string> text);
  // `response_text_delta` with `text` kept, giving only the delta's length
  // (for a caller that reads the delta from the text itself: no copy).
  std::size_t response_text_delta_size(std::string_view agent, std::string_view intent, std::uint64_t segment,
                                       std::shared_ptr<const std::string> text);

  void clear() {
    last_texts_.clear();
    last_ = nullptr;
  }

  // Number of stored texts.
  std::size_t size() const { return last_texts_.size(); }

 private:
  std::shared_ptr<const std::string>& stored(std::string_view agent, std::string_view intent,
                                             std::uint64_t segment);

  // Null until a text is stored under the key.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> last_texts_;
  // The key being looked up, kept so that its room is reused.
  std::string key_;
  // The parts of the last key looked up and its entry (null when none):
  // entries of an unordered map stay where they are as others are added.
  std::string last_agent_;
  std::string last_intent_;
  std::uint64_t last_segment_ = 0;
  std::shared_ptr<const std::string>* last_ = nullptr;
};

}  // namespace orvalin
