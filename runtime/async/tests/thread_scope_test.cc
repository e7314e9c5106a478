#include "async/thread_scope.h"

#include <gtest/gtest.h>
#include <thread>

namespace orvalin {
namespace thread_scope_test {

struct Catch {};
struct Other {};
struct Acting;  // a second hand-off over the same type

// A scope gives its value on its own thread only, the innermost of nested
// ones wins, each end brings back the one before, and scopes of different
// types (or tags) never see one another.
TEST(ThreadScopeTest, NestedScopesOfOneThreadAndOneTypeOnly) {
  Catch outer;
  Catch inner;
  Other other;
  EXPECT_EQ(ThreadScope<Catch>::current(), nullptr);
  {
    ThreadScope<Catch> a(outer);
    EXPECT_EQ(ThreadScope<Catch>::current(), &outer);
    {
      ThreadScope<Catch> b(inner);
      ThreadScope<Other> c(other);
      EXPECT_EQ(ThreadScope<Catch>::current(), &inner);
      EXPECT_EQ(ThreadScope<Other>::current(), &other);
      EXPECT_EQ((ThreadScope<Catch, Acting>::current()), nullptr);
      Catch* seen_elsewhere = &outer;
      std::thread([&] { seen_elsewhere = ThreadScope<Catch>::current(); }).join();
      EXPECT_EQ(seen_elsewhere, nullptr);
    }
    EXPECT_EQ(ThreadScope<Catch>::current(), &outer);
    EXPECT_EQ(ThreadScope<Other>::current(), nullptr);
  }
  EXPECT_EQ(ThreadScope<Catch>::current(), nullptr);
}

}  // namespace thread_scope_test
}  // namespace orvalin
