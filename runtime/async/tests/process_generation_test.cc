#include "async/process_generation.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "async/blocking_pool.h"
#include "async/task_runtime.h"
#include "async/tests/test_wait.h"

namespace orvalin {
namespace process_generation_test {

using testing_support::Gate;
using testing_support::kHangBound;
using testing_support::start;

// Runs `body` in a forked child, which exits at once with 0 when it gives
// true, 1 when false, and is killed by an alarm when it has not ended
// within the hang bound. The child's exit status, or 128 + the signal that
// ended it.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(static_cast<unsigned>(kHangBound.count()));
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ThreadSanitizer cannot start a thread in a child forked from a process
// with threads (it stops the child), which is what these tests check; and
// AddressSanitizer's allocator takes no lock around a fork, so a child
// forked while another thread allocates may wait for ever on a lock of
// the allocator that no thread of the child holds. The release build's
// children (glibc's allocator is safe across a fork) are tested through
// the Python package (tests/python/test_fork.py).
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "a forked child cannot start threads under ThreadSanitizer"
#elif defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "AddressSanitizer's allocator is not safe across a fork"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

struct Made {
  int value = 0;
};

TEST(ProcessGenerationTest, APerProcessObjectIsMadeAgainInAForkedChildAndTheParentsIsKept) {
  SKIP_UNDER_SANITIZERS();
  static constinit PerProcess<Made> holder;
  static std::atomic<int> makes{0};
  auto make = [] {
    ++makes;
    return new Made{7};
  };
  Made& parents = holder.get(make);
  EXPECT_EQ(&holder.get(make), &parents);
  EXPECT_EQ(makes, 1);
  const std::uint64_t generation = process_generation();
  EXPECT_EQ(in_child([&] {
              // Nothing of this process yet: the parent's object is not given.
              if (holder.find() != nullptr || process_generation() != generation + 1) return false;
              Made& own = holder.get(make);
              own.value = 9;
              const bool once = &holder.get(make) == &own && holder.find() == &own && makes == 2;
              // A grandchild makes its own in turn.
              const int grandchild = in_child([&] {
                return process_generation() == generation + 2 && holder.find() == nullptr &&
                       &holder.get(make) != &own && makes == 3;
              });
              return once && &own != &parents && parents.value == 7 && grandchild == 0;
            }),
            0);
  // The parent's object and count are as they were.
  EXPECT_EQ(&holder.get(make), &parents);
  EXPECT_EQ(parents.value, 7);
  EXPECT_EQ(makes, 1);
  EXPECT_EQ(process_generation(), generation);
}

TEST(ProcessGenerationTest, AChildRefusesTheUsesOfAnObjectThatWasInUseAtTheFork) {
  SKIP_UNDER_SANITIZERS();
  UseCount uses;
  UseCount::Use parents = uses.enter();
  ASSERT_TRUE(parents);
  // Begun in the parent, the use never ends in the child: refused there,
  // as long as the child lives.
  EXPECT_EQ(in_child([&] { return !uses.usable() && !uses.enter() && !uses.enter(); }), 0);
  // The parent goes on counting its own uses.
  UseCount::Use second = uses.enter();
  EXPECT_TRUE(second);
  second.end();
  parents.end();
  EXPECT_TRUE(uses.usable());
  // Idle at the fork: the child counts uses of its own; a grandchild forked
  // while one of them is under way refuses in turn.
  EXPECT_EQ(in_child([&] {
              UseCount::Use own = uses.enter();
              const bool counted = own && uses.usable();
              const int grandchild = in_child([&] { return !uses.enter(); });
              own.end();
              return counted && grandchild == 0 && uses.enter();
            }),
            0);
}

TEST(ProcessGenerationTest, AForkedChildRunsTasksAndBlockingCallsWhileTheParentsWorkersAreBusy) {
  SKIP_UNDER_SANITIZERS();
  // Every worker of the parent's pool and a thread of its blocking pool
  // are inside work that waits for the gate when the process forks: the
  // child has none of those threads, and their queues would never move.
  Gate gate;
  std::vector<std::future<int>> busy;
  TaskHandle busy_task;
  std::atomic<std::size_t> inside{0};
  for (std::size_t i = 0; i < task_pool_size(); ++i) {
    busy.push_back(start(
        [](std::shared_future<void> opened, std::atomic<std::size_t>& in) -> asio::awaitable<int> {
          ++in;
          opened.wait();
          co_return 1;
        }(gate.opened, inside),
        nullptr, &busy_task));
  }
  std::promise<void> job_in;
  blocking_pool().submit([&job_in, opened = gate.opened] {
    job_in.set_value();
    opened.wait();
  });
  ASSERT_TRUE(testing_support::eventually([&] { return inside == task_pool_size(); }));
  job_in.get_future().wait();
  EXPECT_EQ(in_child([&] {
              // A task of the parent is left alone (its strand is the
              // parent's); one of the child runs on the child's own pool,
              // and so does a blocking call.
              busy_task.cancel();
              std::future<int> own = start([]() -> asio::awaitable<int> { co_return 42; }());
              std::promise<int> call;
              blocking_pool().submit([&call] { call.set_value(5); });
              return own.wait_for(kHangBound) == std::future_status::ready && own.get() == 42 &&
                     call.get_future().get() == 5;
            }),
            0);
  gate.open();
  for (auto& f : busy) {
    ASSERT_TRUE(testing_support::ready_in_time(f));
    EXPECT_EQ(f.get(), 1);
  }
}

// A fork that begins while another thread makes a process-wide object:
// the fork waits for it, so the child never finds the makers' lock taken
// by a thread it does not have. The handler below, registered after the
// package's (so that it runs before them, as the prepare handlers run in
// the reverse order), tells the maker that the fork has begun.
std::atomic<bool> g_watch_fork{false};
std::atomic<bool> g_fork_begun{false};
void note_fork() noexcept {
  if (g_watch_fork) g_fork_begun = true;
}

TEST(ProcessGenerationTest, AForkWaitsForAnObjectBeingMadeAndTheChildMakesItsOwn) {
  SKIP_UNDER_SANITIZERS();
  static const bool registered = pthread_atfork(note_fork, nullptr, nullptr) == 0;
  ASSERT_TRUE(registered);
  static constinit PerProcess<Made> holder;
  std::atomic<bool> making{false};
  g_fork_begun = false;
  g_watch_fork = true;
  std::thread maker([&] {
    holder.get([&] {
      making = true;
      // Until the fork has begun (bounded: the test fails on the child's
      // status, not here).
      const auto until = std::chrono::steady_clock::now() + kHangBound;
      while (!g_fork_begun && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return new Made{1};
    });
  });
  while (!making) std::this_thread::yield();
  const int status = in_child([] { return holder.get([] { return new Made{2}; }).value == 2; });
  g_watch_fork = false;
  maker.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(holder.find()->value, 1);
}

}  // namespace process_generation_test
}  // namespace orvalin
