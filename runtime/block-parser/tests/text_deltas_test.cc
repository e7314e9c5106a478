#include "block-parser/text_deltas.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orvalin {
namespace {

// One text handed to the state and the delta it must give.
struct DeltaStep {
  const char* agent;
  const char* intent;
  std::uint64_t segment;
  const char* text;
  const char* delta;
};

TEST(TextDeltasTest, Sequence) {
  const DeltaStep steps[] = {
      {"triage", "response_text", 0, "Hel", "Hel"},         // first text of a key
      {"triage", "response_text", 0, "Hello", "lo"},        // extension
      {"triage", "response_text", 0, "Hello", ""},          // unchanged
      {"triage", "response_text", 0, "Help", "Help"},       // differs within the stored length
      {"triage", "response_text", 0, "He", "He"},           // shorter prefix: the whole text
      {"triage", "response_text", 1, "He", "He"},           // other segment
      {"triage", "other", 0, "He", "He"},                   // other intent
      {"planner", "response_text", 0, "He", "He"},          // other agent
      {"triage", "response_text", 2, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"triage", "response_text", 2, "caf\xC3\xA9\xE2\x82\xAC", "\xE2\x82\xAC"},  // one more multi-byte character
  };
  PartialIntentState state;
  for (const DeltaStep& s : steps) {
    EXPECT_EQ(state.response_text_delta(s.agent, s.intent, s.segment, s.text), s.delta) << s.text;
  }
  EXPECT_EQ(state.size(), 5u);
}

// Storing a text without its delta leaves the state as making the delta does.
TEST(TextDeltasTest, StoreTextAsDelta) {
  struct Step {
    bool store;  // store_text instead of response_text_delta
    std::uint64_t segment;
    const char* text;
  };
  const Step steps[] = {
      {true, 0, "Hel"},     {false, 0, "Hello"},  {true, 0, "Hello"}, {false, 0, "Hello"},
      {true, 0, "Help"},    {false, 0, "Help me"}, {true, 1, "x"},     {false, 1, "xy"},
      {true, 1, ""},        {false, 1, "z"},      {true, 10, "ab"},   {false, 10, "abc"},
  };
  PartialIntentState stored;
  PartialIntentState deltas;
  for (const Step& s : steps) {
    const std::string expected = deltas.response_text_delta("a", "response_text", s.segment, s.text);
    if (s.store) {
      stored.store_text("a", "response_text", s.segment, s.text);
    } else {
      EXPECT_EQ(stored.response_text_delta("a", "response_text", s.segment, s.text), expected) << s.text;
    }
  }
  EXPECT_EQ(stored.size(), deltas.size());
}

// A shared text gives the delta a copy of it gives, and is kept itself, not
// copied: the owner and the state hold one text between them.
TEST(TextDeltasTest, ASharedTextIsKeptAsItIs) {
  const char* texts[] = {"Hel", "Hello", "Hello", "Help", "He", "", "caf\xC3\xA9"};
  PartialIntentState copied;
  PartialIntentState shared;
  std::shared_ptr<const std::string> last;
  for (const char* t : texts) {
    auto text = std::make_shared<const std::string>(t);
    EXPECT_EQ(shared.response_text_delta("a", "response_text", 0, text),
              copied.response_text_delta("a", "response_text", 0, t))
        << t;
    EXPECT_EQ(text.use_count(), 2) << t;  // here and in the state
    if (last) {
      EXPECT_EQ(last.use_count(), 1) << t;  // the one before let go
    }
    last = text;
  }
  auto stored = std::make_shared<const std::string>("Hello");
  shared.store_text("a", "response_text", 1, stored);
  EXPECT_EQ(stored.use_count(), 2);
  EXPECT_EQ(shared.response_text_delta("a", "response_text", 1, "Hello!"), "!");
  EXPECT_EQ(stored.use_count(), 1);
}

// The delta's length alone is that of the delta, and the text is stored the
// same way.
TEST(TextDeltasTest, TheDeltaSizeIsTheDeltasLength) {
  const char* texts[] = {"Hel", "Hello", "Hello", "Help", "He", "", "caf\xC3\xA9", "caf\xC3\xA9 au lait, long enough"};
  PartialIntentState whole;
  PartialIntentState sized;
  for (const char* t : texts) {
    auto text = std::make_shared<const std::string>(t);
    EXPECT_EQ(sized.response_text_delta_size("a", "response_text", 0, text),
              whole.response_text_delta("a", "response_text", 0, t).size())
        << t;
    EXPECT_EQ(text.use_count(), 2) << t;  // here and in the state
  }
}

// Going back to a key after others, or to one whose parts join into the
// same text, finds the text stored under it, as a state that has looked
// up nothing else since does.
TEST(TextDeltasTest, KeysRevisitedAfterOthers) {
  const DeltaStep steps[] = {
      {"a", "response_text", 0, "Hel", "Hel"},
      {"a", "response_text", 1, "Yo", "Yo"},
      {"a", "response_text", 0, "Hello", "lo"},      // back to segment 0
      {"b", "response_text", 0, "Hello", "Hello"},   // other agent, same text
      {"a", "response_text", 0, "Hello!", "!"},
      {"a", "response_text", 1, "Yo!", "!"},
      {"a:x", "y", 2, "ab", "ab"},                   // "a:x:y:2"
      {"a", "x:y", 2, "abc", "c"},                   // the same key
      {"a:x", "y", 2, "abcd", "d"},
  };
  PartialIntentState state;
  for (const DeltaStep& s : steps) {
    auto text = std::make_shared<const std::string>(s.text);
    EXPECT_EQ(state.response_text_delta_size(s.agent, s.intent, s.segment, text), std::string(s.delta).size())
        << s.agent << " " << s.intent << " " << s.text;
  }
  EXPECT_EQ(state.size(), 4u);
  state.clear();
  EXPECT_EQ(state.response_text_delta("a:x", "y", 2, "abcd"), "abcd");
  EXPECT_EQ(state.response_text_delta("a", "x:y", 2, "abcde"), "e");
}

TEST(TextDeltasTest, ClearMakesNextDeltaWhole) {
  PartialIntentState state;
  EXPECT_EQ(state.response_text_delta("a", "response_text", 0, "Hello"), "Hello");
  // Without clearing, a new answer that happens to extend the old text of
  // the same segment would only report its tail.
  state.clear();
  EXPECT_EQ(state.size(), 0u);
  EXPECT_EQ(state.response_text_delta("a", "response_text", 0, "Hello world"), "Hello world");
  EXPECT_EQ(state.response_text_delta("a", "response_text", 0, "Hello world!"), "!");
}

}  // namespace
}  // namespace orvalin
