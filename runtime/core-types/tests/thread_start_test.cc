/*
 * Tests start_guarded, which runs a body through a ThreadStarter and turns each failure shown
 * here, whether no starter, a returned refusal or a thrown value, into an error string.
 */
#include "core-types/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvalin {
namespace {

TEST(StartGuardedTest, EveryWayAStarterGoesWrongIsARefusal) {
  struct Case {
    const char* name;
    ThreadStarter starter;
    std::optional<std::string> refusal;  // none: the thread starts
  };
  // The refusal texts: an empty starter gives "no thread starter", a returned error keeps its
  // text, a std::exception gives its what() text, and any other thrown value gives "unknown
  // failure".
  const std::vector<Case> cases = {
      {"the default starts", start_thread, std::nullopt},
      {"no starter", ThreadStarter(), "no thread starter"},
      {"a refusal keeps its text",
       [](std::function<void()>) -> std::expected<std::thread, std::string> { return std::unexpected("busy"); },
       "busy"},
      {"a thrown std::exception gives its text",
       [](std::function<void()>) -> std::expected<std::thread, std::string> {
         throw std::runtime_error("broken starter");
       },
       "broken starter"},
      {"anything else thrown", [](std::function<void()>) -> std::expected<std::thread, std::string> { throw 7; },
       "unknown failure"},
  };
  for (const Case& c : cases) {
    // Counts the body's runs: zero on a refusal shows it never ran, one after the join shows it
    // ran once.
    std::atomic<int> ran{0};
    std::expected<std::thread, std::string> started = start_guarded(c.starter, [&ran] { ++ran; });
    if (c.refusal) {
      ASSERT_FALSE(started) << c.name;
      EXPECT_EQ(started.error(), *c.refusal) << c.name;
      EXPECT_EQ(ran.load(), 0) << c.name;
    } else {
      ASSERT_TRUE(started) << c.name;
      started->join();
      EXPECT_EQ(ran.load(), 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvalin
