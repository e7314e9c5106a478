// A run's partials handed to its blocking lane while the run writes on:
// the thread that drives the orchestrator makes the next partials, sharing
// what the pending ones share (their text, their syntax), while the lane's
// thread reads the pending ones.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "async/blocking_lane.h"
#include "engine/tests/run/run_test_util.h"
#include "json/writer.h"

namespace orvalin {
namespace partial_handoff_test {

using namespace run_test;

// Every partial of a growing answer reaches the handler in order, its
// compact text byte for byte the partial made: the text so far, as "text"
// and "raw", and what it added as "delta".
TEST(PartialHandoffTest, PartialsReadOnTheLaneAreThePartialsMade) {
  Fixture f;
  std::vector<std::string> pieces;
  for (int i = 0; i < 200; ++i) pieces.push_back("w" + std::to_string(i) + (i % 7 == 0 ? " \"q\"\n" : " "));
  f.driver->push(FakeReply::text(pieces));
  // Written on the lane's thread only, read once the run has ended.
  auto seen = std::make_shared<std::vector<std::string>>();
  f.engine->on_intent_partial(make_intent_partial_handler(
      [seen](const std::string&, const PartialEntry& partial, const std::string&, const TaskLocals*) {
        // Each a text partial, read as the binding reads a short one.
        if (const auto* text = std::get_if<TextPartialEntry>(&partial.partial)) {
          seen->push_back(text->compact_string());
        } else {
          seen->push_back("not a text partial");
        }
        // Slower now and then than the pieces come: partials wait behind.
        if (seen->size() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }));
  auto locals = std::make_shared<TaskLocals>();
  locals->blocking_lane = BlockingLane::make();
  ASSERT_TRUE(await_task(run_holding(f.engine, Json("say it"), std::nullopt), locals));
  locals->blocking_lane->close();

  ASSERT_FALSE(seen->empty());
  std::string text;
  std::string answer;
  for (const std::string& piece : pieces) answer += piece;
  for (std::size_t i = 0; i < seen->size(); ++i) {
    const Json partial = Json::parse((*seen)[i]);
    const std::string now = partial["text"].get<std::string>();
    ASSERT_EQ(now.substr(0, text.size()), text) << i;
    Json made = Json::object();
    made["partial"] = true;
    made["complete"] = false;
    made["mode"] = "text";
    made["segment"] = 0;
    made["text"] = now;
    made["raw"] = now;
    made["delta"] = now.substr(text.size());
    EXPECT_EQ((*seen)[i], write_compact(made)) << i;
    text = now;
  }
  EXPECT_EQ(answer.substr(0, text.size()), text);
}

}  // namespace partial_handoff_test
}  // namespace orvalin
