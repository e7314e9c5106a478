#include "async/thread_scope.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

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

// Every scope of the thread is seen by `within` and `each`, not only the
// innermost, in order from the innermost out; an ended scope is gone, and
// another thread's scopes are never seen.
TEST(ThreadScopeTest, WithinAndEachSeeEveryScopeOfTheThread) {
  Catch a;
  Catch b;
  Catch c;
  auto order = [] {
    std::vector<const Catch*> seen;
    ThreadScope<const Catch>::each([&](const Catch& x) { return seen.push_back(&x), true; });
    return seen;
  };
  ThreadScope<const Catch> outer(a);
  {
    ThreadScope<const Catch> middle(b);
    ThreadScope<const Catch> inner(a);  // the same value twice
    EXPECT_TRUE(ThreadScope<const Catch>::within(&a));
    EXPECT_TRUE(ThreadScope<const Catch>::within(&b));
    EXPECT_FALSE(ThreadScope<const Catch>::within(&c));
    EXPECT_EQ(order(), (std::vector<const Catch*>{&a, &b, &a}));
    int visited = 0;
    EXPECT_FALSE(ThreadScope<const Catch>::each([&](const Catch& x) { return ++visited, &x != &b; }));
    EXPECT_EQ(visited, 2);
    bool seen_elsewhere = true;
    std::thread([&] { seen_elsewhere = ThreadScope<const Catch>::within(&a); }).join();
    EXPECT_FALSE(seen_elsewhere);
  }
  EXPECT_FALSE(ThreadScope<const Catch>::within(&b));
  EXPECT_EQ(order(), (std::vector<const Catch*>{&a}));
}

}  // namespace thread_scope_test
}  // namespace orvalin
