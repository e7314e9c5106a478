#include "async/blocking_pool.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/blocking_lane.h"
#include "async/task_runtime.h"
#include "async/tests/test_wait.h"

namespace orvalin {
namespace blocking_pool_test {

using namespace std::chrono_literals;
using testing_support::kHangBound;
using testing_support::ready_in_time;

using testing_support::eventually;
using testing_support::Gate;
using testing_support::start;

TEST(BlockingPoolTest, GrowsAThreadPerBlockedJobAndShrinksToNoneWhenIdle) {
  BlockingPool pool({.max_threads = 64, .keep_alive = 20ms});
  Gate gate;
  std::atomic<int> entered{0};
  for (int i = 0; i < 12; ++i) {
    pool.submit([&entered, opened = gate.opened] {
      ++entered;
      opened.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return entered == 12; }));
  EXPECT_EQ(pool.threads(), 12u);
  EXPECT_EQ(pool.queued(), 0u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));
  EXPECT_EQ(pool.idle_threads(), 0u);
}

TEST(BlockingPoolTest, PastItsBoundJobsWaitWithoutANewThread) {
  BlockingPool pool({.max_threads = 3, .keep_alive = 10s});
  Gate gate;
  std::atomic<int> entered{0};
  for (int i = 0; i < 9; ++i) {
    pool.submit([&, i, opened = gate.opened] {
      ++entered;
      if (i < 3) opened.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return entered == 3; }));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 6u);
  EXPECT_EQ(entered, 3);
  gate.open();
  ASSERT_TRUE(eventually([&] { return entered == 9; }));
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(BlockingPoolTest, WaitingJobsAreTakenInArrivalOrder) {
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  Gate gate;
  std::vector<int> order;  // one job at a time: the pool has one thread
  std::promise<void> last;
  auto f = last.get_future();
  pool.submit([opened = gate.opened] { opened.wait(); });
  for (int i = 0; i < 8; ++i) {
    pool.submit([&, i] {
      order.push_back(i);
      if (i == 7) last.set_value();
    });
  }
  gate.open();
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(BlockingPoolTest, AnIdleThreadTakesTheNextJobInsteadOfANewOne) {
  BlockingPool pool({.max_threads = 8, .keep_alive = 10s});
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    auto f = ran.get_future();
    pool.submit([&ran] { ran.set_value(); });
    ASSERT_TRUE(ready_in_time(f));
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(BlockingPoolTest, AJobThatThrowsLeavesThePoolWorking) {
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  pool.submit([] { throw std::runtime_error("job failed"); });
  std::promise<void> ran;
  auto f = ran.get_future();
  pool.submit([&ran] { ran.set_value(); });
  ASSERT_TRUE(ready_in_time(f));
}

TEST(BlockingPoolTest, DestroyingThePoolRunsWhatIsQueuedAndWaitsForItsThreads) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool({.max_threads = 2, .keep_alive = 10s});
    for (int i = 0; i < 10; ++i) {
      pool.submit([&ran] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 10);
}

TEST(BlockingPoolTest, PoolThreadsKnowThemselves) {
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  std::promise<bool> inside;
  auto f = inside.get_future();
  pool.submit([&inside] { inside.set_value(BlockingPool::running_in_pool_thread()); });
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(BlockingPool::running_in_pool_thread());
}

TEST(BlockingPoolTest, ReadsTheThreadBound) {
  const std::string range = "\": the bound of threads for blocking calls must be a whole number from 1 to 100000";
  const auto refused = [&](std::string value) -> std::expected<std::size_t, std::string> {
    return std::unexpected("ORVALIN_MAX_BLOCKING_THREADS is \"" + value + range);
  };
  const std::pair<std::string, std::expected<std::size_t, std::string>> cases[] = {
      {"1", 1},
      {"512", 512},
      {"100000", 100000},
      {"007", 7},
      {"0", refused("0")},
      {"", refused("")},
      {"100001", refused("100001")},
      {"-4", refused("-4")},
      {" 8", refused(" 8")},
      {" 3", refused(" 3")},
      {"8 ", refused("8 ")},
      {"3.0", refused("3.0")},
      {"abc", refused("abc")},
      {"1e3", refused("1e3")},
      {"9999999999999999999999", refused("9999999999999999999999")},
      {"+8", refused("+8")},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_thread_bound(text), want) << '"' << text << '"';
}

// -- Places and waits ----------------------------------------------------------

// A job that waits, its place given back, for the job it submits: the
// shape of a host tool that runs a nested agent and blocks until it ends.
// `depth` jobs in a chain, each waiting for the next; the last returns.
void chain(BlockingPool& pool, int depth, std::atomic<int>& deepest) {
  deepest = std::max(deepest.load(), depth);
  if (depth == 0) return;
  std::promise<void> inner_done;
  auto f = inner_done.get_future();
  BlockingPool::Wait wait = BlockingPool::Place::current().wait();
  pool.submit([&pool, depth, &deepest, &inner_done] {
    chain(pool, depth - 1, deepest);
    inner_done.set_value();
  });
  f.wait();
}

TEST(BlockingPoolPlaceTest, ChainsOfWaitingJobsDeeperAndWiderThanTheBoundComplete) {
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  constexpr int kChains = 8, kDepth = 3;
  std::atomic<int> deepest{0}, done{0};
  for (int i = 0; i < kChains; ++i) {
    pool.submit([&] {
      chain(pool, kDepth, deepest);
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == kChains; }));
  EXPECT_EQ(deepest, kDepth);
  ASSERT_TRUE(eventually([&] { return pool.waiting_threads() == 0 && pool.queued() == 0; }));
}

TEST(BlockingPoolPlaceTest, AWaitingThreadIsCountedOutAndItsPlaceGoesToTheJobQueuedFirst) {
  BlockingPool pool({.max_threads = 2, .keep_alive = 10s});
  Gate go_wait, end_wait, release;
  std::atomic<int> entered{0};
  std::vector<int> order;
  std::mutex order_mutex;
  const auto started = [&] {
    std::lock_guard lock(order_mutex);
    return order;
  };
  pool.submit([&, wait_now = go_wait.opened, end_now = end_wait.opened] {
    ++entered;
    wait_now.wait();
    BlockingPool::Wait wait = BlockingPool::Place::current().wait();
    end_now.wait();
  });
  pool.submit([&, opened = release.opened] {
    ++entered;
    opened.wait();
  });
  for (int i = 0; i < 3; ++i) {
    pool.submit([&, i, opened = release.opened] {
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      opened.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return entered == 2; }));
  EXPECT_EQ(pool.queued(), 3u);
  go_wait.open();
  // One thread more, for the first job queued; the other two still wait.
  ASSERT_TRUE(eventually([&] { return started().size() == 1; }));
  EXPECT_EQ(started(), std::vector<int>{0});
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_EQ(pool.waiting_threads(), 1u);
  EXPECT_EQ(pool.threads(), 3u);
  end_wait.open();
  ASSERT_TRUE(eventually([&] { return pool.waiting_threads() == 0; }));
  release.open();
  ASSERT_TRUE(eventually([&] { return started().size() == 3; }));
}

TEST(BlockingPoolPlaceTest, APlaceTakenBackWhileThePoolIsFullStartsNoJobPastTheBound) {
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  Gate end_wait, finish_first, release_second;
  std::atomic<bool> second_started{false}, third_started{false};
  pool.submit([&, end_now = end_wait.opened, finish = finish_first.opened] {
    BlockingPool::Wait wait = BlockingPool::Place::current().wait();
    end_now.wait();
    wait.end();
    finish.wait();
  });
  ASSERT_TRUE(eventually([&] { return pool.waiting_threads() == 1; }));
  pool.submit([&, opened = release_second.opened] {
    second_started = true;
    opened.wait();
  });
  ASSERT_TRUE(eventually([&] { return second_started.load(); }));
  end_wait.open();
  ASSERT_TRUE(eventually([&] { return pool.waiting_threads() == 0; }));
  // Two jobs run with one place: a third waits for both to end.
  pool.submit([&] { third_started = true; });
  EXPECT_EQ(pool.queued(), 1u);
  finish_first.open();
  // The first job's thread was one too many: it leaves without the third.
  ASSERT_TRUE(eventually([&] { return pool.threads() == 1; }));
  EXPECT_FALSE(third_started);
  EXPECT_EQ(pool.queued(), 1u);
  release_second.open();
  ASSERT_TRUE(eventually([&] { return third_started.load(); }));
}

TEST(BlockingPoolPlaceTest, WaitsOfOnePlaceNestAndEndWithTheirJob) {
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  Gate step, finish;
  std::promise<BlockingPool::Wait> kept;
  auto kept_wait = kept.get_future();
  std::atomic<int> phase{0};
  pool.submit([&, opened = step.opened, finished = finish.opened] {
    BlockingPool::Wait outer = BlockingPool::Place::current().wait();
    BlockingPool::Wait inner = BlockingPool::Place::current().wait();
    phase = 1;
    opened.wait();
    inner.end();
    phase = 2;
    finished.wait();
    // Outlives its job: the job's end ends it.
    kept.set_value(std::move(outer));
  });
  ASSERT_TRUE(eventually([&] { return phase == 1; }));
  EXPECT_EQ(pool.waiting_threads(), 1u);
  step.open();
  ASSERT_TRUE(eventually([&] { return phase == 2; }));
  EXPECT_EQ(pool.waiting_threads(), 1u);
  finish.open();
  ASSERT_TRUE(ready_in_time(kept_wait));
  BlockingPool::Wait outlived = kept_wait.get();
  ASSERT_TRUE(eventually([&] { return pool.waiting_threads() == 0; }));
  // The thread holds its place again: a job that blocks it leaves the next
  // one queued, and the outlived wait ending later changes nothing.
  Gate release;
  std::atomic<bool> blocked{false};
  pool.submit([&, opened = release.opened] {
    blocked = true;
    opened.wait();
  });
  ASSERT_TRUE(eventually([&] { return blocked.load(); }));
  pool.submit([] {});
  outlived.end();
  EXPECT_EQ(pool.waiting_threads(), 0u);
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
  release.open();
  ASSERT_TRUE(eventually([&] { return pool.queued() == 0; }));
}

TEST(BlockingPoolPlaceTest, AThreadActingForAPoolThreadWaitsInItsPlace) {
  BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
  EXPECT_FALSE(BlockingPool::Place::current());
  std::promise<bool> inner_ran;
  auto f = inner_ran.get_future();
  pool.submit([&] {
    const BlockingPool::Place place = BlockingPool::Place::current();
    // A thread the job starts and joins, as a workflow's tool thread.
    std::thread helper([&] {
      BlockingPool::ActingFor acting(place);
      std::promise<void> done;
      auto inner = done.get_future();
      BlockingPool::Wait wait = BlockingPool::Place::current().wait();
      pool.submit([&done] { done.set_value(); });
      inner.wait();
      inner_ran.set_value(!BlockingPool::running_in_pool_thread());
    });
    helper.join();
  });
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(BlockingPool::Place::current());
}

// -- Lanes ---------------------------------------------------------------------

TEST(BlockingLaneTest, RunsItsJobsOneAtATimeInOrderOnAWidePool) {
  BlockingPool pool({.max_threads = 16, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  std::atomic<int> inside{0}, most{0};
  std::vector<int> order;  // touched by one job at a time
  std::promise<void> last;
  auto f = last.get_future();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(lane->post([&, i] {
      most = std::max(most.load(), ++inside);
      order.push_back(i);
      --inside;
      if (i == 199) last.set_value();
    }));
  }
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_EQ(most, 1);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  ASSERT_TRUE(eventually([&] { return lane->backlog() == 0; }));
}

TEST(BlockingLaneTest, TwoLanesRunAtOnce) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
  auto a = BlockingLane::make(pool), b = BlockingLane::make(pool);
  std::promise<void> b_ran;
  auto f = b_ran.get_future();
  Gate gate;
  a->post([opened = gate.opened] { opened.wait(); });
  b->post([&b_ran] { b_ran.set_value(); });
  const bool ok = ready_in_time(f);
  gate.open();
  EXPECT_TRUE(ok);
}

TEST(BlockingLaneTest, ClosingDropsWhatHasNotStartedAndRefusesMore) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  Gate gate;
  std::atomic<bool> started{false}, first_ended{false}, later_ran{false};
  lane->post([&, opened = gate.opened] {
    started = true;
    opened.wait();
    first_ended = true;
  });
  lane->post([&] { later_ran = true; });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_EQ(lane->backlog(), 2u);
  lane->close();
  EXPECT_TRUE(lane->closed());
  EXPECT_FALSE(lane->post([&] { later_ran = true; }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return lane->backlog() == 0; }));
  EXPECT_TRUE(first_ended);
  EXPECT_FALSE(later_ran);
}

// A lane whose drain a post scheduled under an offered seat runs where its
// seat's owner says: here, after the work (every job, in order, on the
// owner's thread), or on the pool when the owner releases it or lets the
// seat go; only the first lane scheduled takes the seat, and a lane
// drained already takes a post in its order without it.
TEST(LaneSeatTest, TheFirstLaneScheduledUnderASeatRunsWhereItsOwnerSays) {
  enum class Then { run, release, let_go };
  for (Then then : {Then::run, Then::release, Then::let_go}) {
    BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
    auto first = BlockingLane::make(pool), second = BlockingLane::make(pool);
    testing_support::Log log;
    const std::thread::id owner = std::this_thread::get_id();
    auto job = [&log, owner](std::string name) {
      return [&log, owner, name] { log.add(name + (std::this_thread::get_id() == owner ? " here" : " on the pool")); };
    };
    std::promise<void> second_ran;
    auto second_done = second_ran.get_future();
    {
      std::optional<LaneSeat> seat(std::in_place);
      {
        LaneSeat::Offered offered(*seat);
        ASSERT_TRUE(first->post(job("first 1")));
        ASSERT_TRUE(first->post(job("first 2")));
        ASSERT_TRUE(second->post([&, name = job("second")] {
          name();
          second_ran.set_value();
        }));
      }
      ASSERT_TRUE(ready_in_time(second_done));
      ASSERT_TRUE(static_cast<bool>(*seat));
      EXPECT_EQ(first->backlog(), 2u);  // nothing of the seat's lane ran yet
      ASSERT_TRUE(first->post(job("first 3")));
      if (then == Then::run) {
        seat->run();
        EXPECT_FALSE(static_cast<bool>(*seat));
      } else if (then == Then::release) {
        seat->release();
      } else {
        seat.reset();
      }
    }
    ASSERT_TRUE(eventually([&] { return first->backlog() == 0 && log.all().size() == 4; }));
    const std::string where = then == Then::run ? " here" : " on the pool";
    EXPECT_EQ(log.all(), (std::vector<std::string>{"second on the pool", "first 1" + where, "first 2" + where,
                                                    "first 3" + where}));
  }
}

// -- The bound, wherever a job runs -------------------------------------------

// How many counted jobs run at once, and the most there ever were.
struct Inside {
  std::atomic<int> now{0}, most{0}, done{0};
  void enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() {
    --now;
    ++done;
  }
};

// A lane's drain left in a seat runs on the seat's thread only in a place
// under the bound: with the pool full it goes to the pool and waits its
// turn; run in the seat, it holds a place, which the jobs that arrive
// meanwhile wait for, and which a wait in it frees.
TEST(LaneSeatTest, ASeatsDrainRunsOnlyInAPlaceUnderTheBound) {
  for (std::size_t bound : {1u, 3u}) {
    for (bool full : {true, false}) {
      SCOPED_TRACE(testing::Message() << "bound " << bound << (full ? ", pool full" : ", pool free"));
      BlockingPool pool({.max_threads = bound, .keep_alive = 10s});
      Inside inside;
      Gate release;
      const std::size_t blocking = full ? bound : 0;
      for (std::size_t i = 0; i < blocking; ++i) {
        pool.submit([&, opened = release.opened] {
          inside.enter();
          opened.wait();
          inside.leave();
        });
      }
      ASSERT_TRUE(eventually([&] { return inside.now == static_cast<int>(blocking); }));
      const std::thread::id here = std::this_thread::get_id();
      std::atomic<bool> ran_here{false};
      auto lane = BlockingLane::make(pool);
      LaneSeat seat;
      {
        LaneSeat::Offered offered(seat);
        ASSERT_TRUE(lane->post([&] {
          inside.enter();
          ran_here = std::this_thread::get_id() == here;
          if (!ran_here || full) {  // run here with the pool full: the fault
            inside.leave();
            return;
          }
          // The guest holds a place: a job that arrives now takes one of
          // the others, and waits when there is none.
          pool.submit([&] {
            inside.enter();
            inside.leave();
          });
          EXPECT_EQ(pool.threads(), bound == 1 ? 0u : 1u);
          if (bound == 1) {
            EXPECT_EQ(pool.queued(), 1u);
          }
          inside.leave();
          // A wait in the guest's place frees it: the job waiting for it
          // runs, and so does one the guest waits for.
          std::promise<void> nested;
          auto nested_done = nested.get_future();
          BlockingPool::Wait wait = BlockingPool::Place::current().wait();
          pool.submit([&nested] { nested.set_value(); });
          EXPECT_TRUE(ready_in_time(nested_done));
        }));
      }
      ASSERT_TRUE(static_cast<bool>(seat));
      seat.run();
      EXPECT_EQ(ran_here, !full);
      if (full) {
        EXPECT_EQ(lane->backlog(), 1u);  // queued behind the jobs that hold the places
      }
      release.open();
      // The blocking jobs, the seat's, and the one that arrived in it.
      const int counted = static_cast<int>(blocking) + 1 + (full ? 0 : 1);
      ASSERT_TRUE(eventually([&] { return inside.done == counted && lane->backlog() == 0; }));
      EXPECT_LE(inside.most, static_cast<int>(bound));
      ASSERT_TRUE(eventually([&] { return pool.waiting_threads() == 0 && pool.queued() == 0; }));
    }
  }
}

// Host calls arriving together or one after another, from pool jobs and
// from threads of no pool that offer a seat to their lane (as the HTTP
// threads do): never more at once than the bound.
TEST(LaneSeatTest, JobsAndSeatsArrivingTogetherOrApartNeverPassTheBound) {
  constexpr int kCalls = 8;
  for (std::size_t bound : {1u, 4u}) {
    for (auto gap : {0ms, 3ms}) {
      SCOPED_TRACE(testing::Message() << "bound " << bound << ", gap " << gap.count() << " ms");
      BlockingPool pool({.max_threads = bound, .keep_alive = 10s});
      Inside inside;
      auto call = [&inside] {
        inside.enter();
        std::this_thread::sleep_for(20ms);
        inside.leave();
      };
      Gate go;
      std::vector<std::thread> seats;
      std::vector<std::shared_ptr<BlockingLane>> lanes;
      for (int i = 0; i < kCalls; ++i) lanes.push_back(BlockingLane::make(pool));
      for (int i = 0; i < kCalls; ++i) {
        const auto delay = gap * i;
        if (i % 2 == 0) {
          seats.emplace_back([&, i, delay, opened = go.opened] {
            opened.wait();
            std::this_thread::sleep_for(delay);
            LaneSeat seat;
            {
              LaneSeat::Offered offered(seat);
              lanes[i]->post(call);
            }
            seat.run();
          });
        } else {
          seats.emplace_back([&, i, delay, opened = go.opened] {
            opened.wait();
            std::this_thread::sleep_for(delay);
            lanes[i]->post(call);
          });
        }
      }
      go.open();
      for (std::thread& t : seats) t.join();
      ASSERT_TRUE(eventually([&] { return inside.done == kCalls; }));
      EXPECT_LE(inside.most, static_cast<int>(bound));
    }
  }
}

// -- Short jobs on the pool's round --------------------------------------------

// One record per short job run: its lane, its number on the lane, the
// thread that ran it.
struct ShortRun {
  int lane = 0;
  int job = 0;
  std::thread::id thread;
};

TEST(BlockingLaneShortTest, OneWokenThreadRunsTheShortJobsOfManyLanesEachInOrder) {
  // No step lasts long enough for a second server.
  BlockingPool pool({.max_threads = 16, .keep_alive = 10s, .stalled_step = 1h});
  constexpr int kLanes = 40, kJobs = 25;
  std::vector<std::shared_ptr<BlockingLane>> lanes;
  for (int l = 0; l < kLanes; ++l) lanes.push_back(BlockingLane::make(pool));
  std::mutex mutex;
  std::vector<ShortRun> runs;  // guarded by mutex
  std::vector<std::atomic<int>> inside(kLanes);
  std::atomic<bool> overlap{false};
  // Posted lane by lane and job by job, interleaved, from two threads.
  auto post_half = [&](int first) {
    for (int j = 0; j < kJobs; ++j) {
      for (int l = first; l < kLanes; l += 2) {
        ASSERT_TRUE(lanes[l]->post_short([&, l, j] {
          if (++inside[l] != 1) overlap = true;
          {
            std::lock_guard lock(mutex);
            runs.push_back({l, j, std::this_thread::get_id()});
          }
          --inside[l];
        }));
      }
    }
  };
  std::thread other(post_half, 1);
  post_half(0);
  other.join();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return runs.size() == std::size_t{kLanes} * kJobs;
  }));
  EXPECT_FALSE(overlap);
  std::vector<int> next(kLanes, 0);
  std::lock_guard lock(mutex);
  for (const ShortRun& run : runs) {
    EXPECT_EQ(run.job, next[run.lane]++) << "lane " << run.lane;
    EXPECT_EQ(run.thread, runs.front().thread);  // one thread for them all
  }
  EXPECT_LE(pool.threads(), 1u);
  ASSERT_TRUE(eventually([&] { return pool.serving_threads() == 0; }));
  for (const auto& lane : lanes) EXPECT_EQ(lane->backlog(), 0u);
}

// A short job that blocks: the other lanes' jobs, queued before it started
// or while it blocks, all run meanwhile; its own lane's later job waits for
// it.
TEST(BlockingLaneShortTest, AShortJobThatBlocksHoldsUpOnlyItsOwnLane) {
  for (const bool others_first : {true, false}) {
    SCOPED_TRACE(others_first ? "others queued first" : "others queued while it blocks");
    BlockingPool pool({.max_threads = 8, .keep_alive = 10s, .stalled_step = 1ms});
    auto stalled = BlockingLane::make(pool);
    std::vector<std::shared_ptr<BlockingLane>> others;
    for (int l = 0; l < 5; ++l) others.push_back(BlockingLane::make(pool));
    Gate gate;
    std::atomic<bool> blocked{false}, after_ran{false};
    std::atomic<int> ran{0};
    auto post_others = [&] {
      for (int j = 0; j < 20; ++j) {
        for (auto& lane : others) ASSERT_TRUE(lane->post_short([&ran] { ++ran; }));
      }
    };
    ASSERT_TRUE(stalled->post_short([&blocked, opened = gate.opened] {
      blocked = true;
      opened.wait();
    }));
    ASSERT_TRUE(stalled->post_short([&after_ran] { after_ran = true; }));
    if (others_first) post_others();
    ASSERT_TRUE(eventually([&] { return blocked.load(); }));
    if (!others_first) post_others();
    const bool all_ran = eventually([&] { return ran == 100; });
    const bool after_waited = !after_ran;
    gate.open();
    EXPECT_TRUE(all_ran) << ran;
    EXPECT_TRUE(after_waited);
    EXPECT_TRUE(eventually([&] { return after_ran.load(); }));
    EXPECT_TRUE(eventually([&] { return pool.serving_threads() == 0; }));
  }
}

// A short job that never waits, only keeps its CPU busy (a callable that
// computes for long): its thread stays ready to run, yet the other lanes'
// jobs are taken over by another thread and all run meanwhile.
TEST(BlockingLaneShortTest, AShortJobThatSpinsHoldsUpOnlyItsOwnLane) {
  BlockingPool pool({.max_threads = 8, .keep_alive = 10s, .stalled_step = 1ms});
  auto spinning = BlockingLane::make(pool);
  std::vector<std::shared_ptr<BlockingLane>> others;
  for (int l = 0; l < 5; ++l) others.push_back(BlockingLane::make(pool));
  std::atomic<bool> spins{false}, release{false}, after_ran{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(spinning->post_short([&spins, &release] {
    spins = true;
    while (!release.load(std::memory_order_relaxed)) {
    }
  }));
  ASSERT_TRUE(spinning->post_short([&after_ran] { after_ran = true; }));
  ASSERT_TRUE(eventually([&] { return spins.load(); }));
  for (int j = 0; j < 20; ++j) {
    for (auto& lane : others) ASSERT_TRUE(lane->post_short([&ran] { ++ran; }));
  }
  const bool all_ran = eventually([&] { return ran == 100; });
  const bool after_waited = !after_ran;
  release = true;
  EXPECT_TRUE(all_ran) << ran;
  EXPECT_TRUE(after_waited);
  EXPECT_TRUE(eventually([&] { return after_ran.load(); }));
  EXPECT_TRUE(eventually([&] { return pool.serving_threads() == 0; }));
}

// Short jobs and awaited calls share the lane's one order; a closed lane
// drops its short jobs as it drops the others.
TEST(BlockingLaneShortTest, ShortJobsKeepTheLanesOrderWithCallsAndCloseLikeOthers) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  std::atomic<int> shorts{0};
  // Held until the call is queued behind the first 50.
  Gate first;
  ASSERT_TRUE(lane->post_short([opened = first.opened] { opened.wait(); }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(lane->post_short([&shorts] { ++shorts; }));
  auto seen = start([](std::shared_ptr<BlockingLane> l, std::atomic<int>* n) -> asio::awaitable<int> {
    auto call = [n] { return n->load(); };
    co_return co_await run_blocking_on(std::move(l), std::move(call));
  }(lane, &shorts));
  ASSERT_TRUE(eventually([&] { return lane->backlog() == 52; }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(lane->post_short([&shorts] { ++shorts; }));
  first.open();
  ASSERT_TRUE(ready_in_time(seen));
  EXPECT_EQ(seen.get(), 50);  // after the 50 before it, before the 50 after
  ASSERT_TRUE(eventually([&] { return shorts == 100; }));

  Gate gate;
  std::atomic<bool> started{false}, dropped_ran{false};
  ASSERT_TRUE(lane->post_short([&started, opened = gate.opened] {
    started = true;
    opened.wait();
  }));
  ASSERT_TRUE(lane->post_short([&dropped_ran] { dropped_ran = true; }));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  lane->close();
  EXPECT_FALSE(lane->post_short([&dropped_ran] { dropped_ran = true; }));
  gate.open();
  ASSERT_TRUE(eventually([&] { return lane->backlog() == 0; }));
  EXPECT_FALSE(dropped_ran);
}

TEST(BlockingLaneShortTest, DestroyingThePoolRunsTheShortJobsQueued) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool({.max_threads = 2, .keep_alive = 10s, .stalled_step = 1ms});
    std::vector<std::shared_ptr<BlockingLane>> lanes;
    for (int l = 0; l < 10; ++l) lanes.push_back(BlockingLane::make(pool));
    for (int j = 0; j < 10; ++j) {
      for (auto& lane : lanes) ASSERT_TRUE(lane->post_short([&ran] { ++ran; }));
    }
  }
  EXPECT_EQ(ran, 100);
}

// -- Awaiting a blocking call --------------------------------------------------

asio::awaitable<std::string> blocked_then_named(std::shared_ptr<BlockingLane> lane, std::shared_future<void> opened) {
  auto call = [opened] {
    opened.wait();
    return std::string("done");
  };
  co_return co_await run_blocking_on(std::move(lane), std::move(call));
}

asio::awaitable<int> quick() { co_return co_await run_blocking_on(nullptr, [] { return 7; }); }

TEST(RunBlockingTest, BlockedCallsHoldNoWorkerSoOtherTasksGoOn) {
  Gate gate;
  std::vector<std::future<std::string>> blocked;
  // Twice as many blocked calls as the task pool has workers.
  for (std::size_t i = 0; i < 2 * task_pool_size(); ++i) blocked.push_back(start(blocked_then_named(nullptr, gate.opened)));
  auto other = start(quick());
  const bool ok = ready_in_time(other);
  gate.open();
  ASSERT_TRUE(ok);
  EXPECT_EQ(other.get(), 7);
  for (auto& f : blocked) {
    ASSERT_TRUE(ready_in_time(f));
    EXPECT_EQ(f.get(), "done");
  }
}

asio::awaitable<int> throws_on_the_pool() {
  co_return co_await run_blocking_on(nullptr, []() -> int { throw std::runtime_error("host failed"); });
}

TEST(RunBlockingTest, AnExceptionOfTheCallReachesTheWaitingCoroutine) {
  auto f = start(throws_on_the_pool());
  ASSERT_TRUE(ready_in_time(f));
  EXPECT_THROW(f.get(), std::runtime_error);
}

TEST(RunBlockingTest, CancellingTheWaitEndsItAtOnceAndCallsQueuedBehindNeverStart) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  auto locals = std::make_shared<TaskLocals>();
  locals->blocking_lane = lane;
  Gate gate;
  std::atomic<bool> first_started{false}, second_started{false};
  lane->post([&, opened = gate.opened] {
    first_started = true;
    opened.wait();
  });
  TaskHandle handle;
  auto waiting = start(
      [](std::shared_ptr<BlockingLane> l, std::atomic<bool>* started) -> asio::awaitable<int> {
        auto call = [started] {
          *started = true;
          return 1;
        };
        co_return co_await run_blocking_on(std::move(l), std::move(call));
      }(lane, &second_started),
      locals, &handle);
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  handle.cancel();
  const bool ended = ready_in_time(waiting);
  gate.open();
  ASSERT_TRUE(ended);
  try {
    waiting.get();
    ADD_FAILURE() << "the wait ended without the cancellation";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  ASSERT_TRUE(eventually([&] { return lane->backlog() == 0; }));
  EXPECT_FALSE(second_started);
  EXPECT_TRUE(lane->closed());  // cancelling the task closed its lane
}

TEST(RunBlockingTest, KeepingUpWaitsForTheLaneOnlyPastTheBacklog) {
  BlockingPool pool({.max_threads = 2, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    lane->post([&ran, opened = gate.opened] {
      opened.wait();
      ++ran;
    });
  }
  // Within the backlog: no wait at all, though the lane is stuck.
  auto within = start([](std::shared_ptr<BlockingLane> l) -> asio::awaitable<int> {
    co_await keep_up_with(std::move(l), 5);
    co_return 0;
  }(lane));
  ASSERT_TRUE(ready_in_time(within));
  EXPECT_EQ(ran, 0);
  auto past = start([](std::shared_ptr<BlockingLane> l, std::atomic<int>* n) -> asio::awaitable<int> {
    co_await keep_up_with(std::move(l), 2);
    co_return n->load();
  }(lane, &ran));
  EXPECT_EQ(past.wait_for(20ms), std::future_status::timeout);
  gate.open();
  ASSERT_TRUE(ready_in_time(past));
  EXPECT_EQ(past.get(), 5);
}

// -- Where the task goes on after a call --------------------------------------

// Calls the lane once: the thread that ran the call, and whether the task
// went on on that same thread, as a task thread. Then calls it again, from
// wherever it went on, and gives that call's value (the task's next host
// call goes to a lane as before).
struct AfterCall {
  bool same_thread = false;
  bool task_thread = false;
  int second = 0;
};

asio::awaitable<AfterCall> call_then_note(std::shared_ptr<BlockingLane> lane, std::shared_future<void> opened) {
  auto call = [opened] {
    opened.wait();
    return std::this_thread::get_id();
  };
  const std::thread::id ran = co_await run_blocking_on(lane, std::move(call));
  AfterCall after{ran == std::this_thread::get_id(), on_task_thread(), 0};
  auto again = [] { return 2; };
  after.second = co_await run_blocking_on(std::move(lane), std::move(again));
  co_return after;
}

TEST(BlockingLaneResumeTest, ATaskResumedByTheLanesLastJobGoesOnOnThatThread) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  auto locals = std::make_shared<TaskLocals>();
  locals->blocking_lane = lane;
  Gate gate;
  auto after = start(call_then_note(lane, gate.opened), locals);
  // The call returns once the worker that started the task has left its
  // strand: only an idle strand's start is kept. Nothing tells when it has,
  // so the wait is long enough for a loaded sanitizer build too.
  ASSERT_TRUE(eventually([&] { return lane->backlog() == 1; }));
  std::this_thread::sleep_for(200ms);
  gate.open();
  ASSERT_TRUE(ready_in_time(after));
  const AfterCall got = after.get();
  EXPECT_TRUE(got.same_thread);
  EXPECT_TRUE(got.task_thread);  // host code from there still goes to a lane
  EXPECT_EQ(got.second, 2);
}

TEST(BlockingLaneResumeTest, WithAJobQueuedBehindTheTaskGoesOnWithoutWaitingForIt) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  Gate first_posted, gate;
  std::atomic<bool> behind_started{false};
  // The task's call blocks until the job behind it is queued; that job then
  // blocks until the task has gone on past its call.
  auto waiting = start([](std::shared_ptr<BlockingLane> l, std::shared_future<void> posted) -> asio::awaitable<int> {
    auto call = [posted] {
      posted.wait();
      return 1;
    };
    co_return co_await run_blocking_on(std::move(l), std::move(call));
  }(lane, first_posted.opened));
  ASSERT_TRUE(eventually([&] { return lane->backlog() == 1; }));
  lane->post([&behind_started, opened = gate.opened] {
    behind_started = true;
    opened.wait();
  });
  first_posted.open();
  const bool went_on = ready_in_time(waiting);
  ASSERT_TRUE(eventually([&] { return behind_started.load(); }));
  gate.open();
  ASSERT_TRUE(went_on);
  EXPECT_EQ(waiting.get(), 1);
}

TEST(BlockingLaneResumeTest, TaskWorkTheCallItselfStartsIsNotKeptBehindIt) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 10s});
  auto lane = BlockingLane::make(pool);
  // The call starts another task and waits for it: kept on the call's
  // thread, that task would never run before the call returned.
  auto outer = start([](std::shared_ptr<BlockingLane> l) -> asio::awaitable<bool> {
    auto call = [] {
      auto inner = start([]() -> asio::awaitable<int> { co_return 3; }());
      return ready_in_time(inner) && inner.get() == 3;
    };
    co_return co_await run_blocking_on(std::move(l), std::move(call));
  }(lane));
  ASSERT_TRUE(ready_in_time(outer));
  EXPECT_TRUE(outer.get());
}

}  // namespace blocking_pool_test
}  // namespace orvalin
