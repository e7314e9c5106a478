// The driver role's hand-over (http/internal/drive_role.h), apart from
// libcurl: each transition of its table, then a small loop of two threads
// driven as curl_loop.cc drives one, under commands from other threads,
// where a lost wake-up shows as a command never carried out (bounded waits
// fail the test) and two threads driving at once as a count above one
// (under ThreadSanitizer, also as a race on what only the driver touches,
// when both touch it between the same two locks).
#include "http/internal/drive_role.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvalin::http::detail {
namespace drive_role_test {

using namespace std::chrono_literals;

// Every wait of these tests is bounded: a lost wake-up fails, never hangs.
constexpr auto kBound = 20s;

// An eventfd, closed at the end.
struct EventFd {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  EventFd() = default;
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  ~EventFd() { ::close(fd); }
  // Whether it was written since the last read (and reads it).
  bool rang() const {
    std::uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
  }
};

// A thread that waits for the role; `took` is ready once it holds it.
struct Taker {
  explicit Taker(DriveRole& role) : thread([&role, this] {
    role.take();
    promise.set_value();
  }) {}
  // A thread that never took the role would hang the join: the test
  // program ends instead.
  ~Taker() {
    if (!took_within(kBound)) std::abort();
    thread.join();
  }
  bool took_within(std::chrono::milliseconds wait) { return took.wait_for(wait) == std::future_status::ready; }

  std::promise<void> promise;
  std::future<void> took = promise.get_future();
  std::thread thread;
};

// Holds until the role counts one thread waiting for it: `leave` needs one.
void until_one_waits(DriveRole& role) {
  // `leave` of a role nobody waits for is refused and changes nothing, so
  // asking is the probe.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    if (role.leave()) return;
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "no thread came to wait for the role";
}

// Each row of the table in drive_role.h, from the driven state with the
// other thread waiting.
TEST(DriveRoleTest, EachTransitionOfTheTable) {
  struct Case {
    const char* name;
    // What happens while the driver is away; which thread does it.
    enum { nothing, command_elsewhere, command_from_the_away_thread, carried_out_elsewhere } meanwhile;
    bool kept;       // whether the away thread still holds the role after
    bool other_took;  // whether the waiting thread took it
  };
  const Case cases[] = {
      {"back with nothing meanwhile keeps the role", Case::nothing, true, false},
      {"a command from another thread hands it over", Case::command_elsewhere, false, true},
      {"the away thread's own command waits for it", Case::command_from_the_away_thread, true, false},
      {"a command carried out elsewhere hands it over", Case::carried_out_elsewhere, false, true},
  };
  for (const Case& c : cases) {
    EventFd wake;
    DriveRole role(wake.fd);
    role.take();  // vacant -> driven
    Taker other(role);
    // driven -> away (`until_one_waits` leaves once the other waits)
    until_one_waits(role);
    bool kept = false;
    {
      DriveRole::Away away(role, kept);
      switch (c.meanwhile) {
        case Case::nothing:
          break;
        case Case::command_elsewhere:
          std::thread([&] { role.queued(); }).join();
          EXPECT_TRUE(wake.rang()) << c.name;
          break;
        case Case::command_from_the_away_thread:
          role.queued();
          EXPECT_TRUE(wake.rang()) << c.name;
          EXPECT_FALSE(role.must_hand_over()) << c.name;
          break;
        case Case::carried_out_elsewhere:
          std::thread([&] {
            ASSERT_TRUE(role.must_hand_over());
            role.hand_over();
          }).join();
          break;
      }
      // The other thread takes the role as soon as it is handed over.
      EXPECT_EQ(other.took_within(c.other_took ? kBound : 50ms), c.other_took) << c.name;
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(role.hand_overs(), c.other_took ? 1u : 0u) << c.name;
    if (!c.other_took) {
      // Still the holder: it hands the role to the waiting thread to end.
      role.looked();
      ASSERT_TRUE(role.leave()) << c.name;
      role.hand_over();
      ASSERT_TRUE(other.took_within(kBound)) << c.name;
    }
  }
}

// `leave` is refused, and the role stays driven, when no thread waits for it
// or when a wake-up is pending (a command queued before the leave: the
// driver must stay for it).
TEST(DriveRoleTest, TheDriverStaysWithNobodyWaitingOrAWakeUpPending) {
  EventFd wake;
  DriveRole role(wake.fd);
  role.take();
  EXPECT_FALSE(role.leave());  // nobody waits
  Taker other(role);
  role.wake();  // as a command queued before the leave
  EXPECT_TRUE(role.wake_pending());
  // Until the driver looks, it may not leave, however long it asks.
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(role.leave());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(other.took_within(10ms));
  // A queued command now finds it driven: no hand-over.
  std::thread([&] { role.queued(); }).join();
  EXPECT_EQ(role.hand_overs(), 0u);
  EXPECT_TRUE(wake.rang());  // written once for both
  EXPECT_FALSE(wake.rang());
  role.looked();
  until_one_waits(role);
  role.hand_over();
  EXPECT_TRUE(other.took_within(kBound));
}

// Waits, bounded, until `done` holds: spins a little, then sleeps between
// looks (the machine may be loaded: spinning threads would slow the rest).
template <class Done>
bool within(std::chrono::nanoseconds bound, Done done) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (int spins = 0; !done(); ++spins) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (spins < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(50us);
    }
  }
  return true;
}

// A loop of two threads, driven as curl_loop.cc drives one, with no libcurl:
// commands come through a queue and the eventfd, or are carried out in
// place by a thread that finds the drive lock free; a command carried out
// in place leaves work that only a driver's wait finds (a byte on a pipe,
// as a started transfer leaves its socket). A driver leaves after every
// turn it may (the other thread waiting), and runs "a consumer's work"
// away: that work waits until every command handed to the loop before it
// began (but those of the loop's own threads) is carried out, which only
// the other thread can do meanwhile, so a hand-over lost would hang it.
class TwoThreadLoop {
 public:
  // Commands are numbered from 0 to `commands` - 1 by their senders; the
  // loop's own threads take theirs from the top, `own` at most.
  TwoThreadLoop(std::size_t commands, std::size_t own)
      : done_(commands), own_(commands), handed_(commands), own_room_(own), role_(wake_.fd) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
    socket_read_ = fds[0];
    socket_write_ = fds[1];
    threads_.emplace_back([this] { run(); });
    threads_.emplace_back([this] { run(); });
  }
  ~TwoThreadLoop() {
    stop_.store(true);
    role_.wake();
    for (std::thread& t : threads_) t.join();
    ::close(socket_read_);
    ::close(socket_write_);
  }
  TwoThreadLoop(const TwoThreadLoop&) = delete;
  TwoThreadLoop& operator=(const TwoThreadLoop&) = delete;

  // Queues command `id` for the driver, as `Loop::submit` does.
  void queue(std::size_t id) {
    handed(id);
    {
      std::lock_guard lock(commands_mutex_);
      commands_.push_back(id);
    }
    role_.queued();
  }

  // Carries out command `id` on the calling thread when the drive lock is
  // free, as `Loop::run_here` does: the command leaves work for the
  // driver's wait. False when the loop is being driven.
  bool run_here(std::size_t id) {
    std::unique_lock lock(drive_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    handed(id);
    in_place_.push_back(id);
    const char byte = 1;
    (void)!::write(socket_write_, &byte, 1);
    const bool away = role_.must_hand_over();
    lock.unlock();
    if (away) role_.hand_over();
    return true;
  }

  bool carried_out_within(std::size_t id, std::chrono::nanoseconds bound) const {
    return within(bound, [&] { return done_[id].load(); });
  }

  const DriveRole& role() const { return role_; }
  int most_drivers() const { return most_drivers_.load(); }
  int absences() const { return absences_.load(); }
  bool away_work_waited_too_long() const { return stuck_.load(); }

 private:
  // Logs `id` as the next command handed to the loop.
  void handed(std::size_t id) {
    const std::size_t seq = next_.fetch_add(1);
    handed_[seq].store(id + 1);
  }

  // Entered and left by the thread that holds the role and drives (not
  // away): never more than one at once.
  void driving() {
    const int now = drivers_.fetch_add(1) + 1;
    int most = most_drivers_.load();
    while (now > most && !most_drivers_.compare_exchange_weak(most, now)) {
    }
  }
  void not_driving() { drivers_.fetch_sub(1); }

  void run() {
    std::size_t watermark = 0;  // the commands handed before it are carried out
    for (;;) {
      role_.take();
      driving();
      bool holding = true;
      while (holding) {
        if (stop_.load()) {
          not_driving();
          end();
          return;
        }
        pollfd fds[2] = {{wake_.fd, POLLIN, 0}, {socket_read_, POLLIN, 0}};
        (void)::poll(fds, 2, -1);
        // Touched only by the thread that drives, outside every lock: two
        // drivers at once race here.
        ++turns_;
        bool leave = false;
        {
          std::lock_guard lock(drive_);
          if (wake_.rang()) {
            role_.looked();
            std::deque<std::size_t> taken;
            {
              std::lock_guard commands(commands_mutex_);
              taken.swap(commands_);
            }
            for (std::size_t id : taken) done_[id].store(true);
          }
          char bytes[64];
          while (::read(socket_read_, bytes, sizeof bytes) > 0) {
          }
          for (std::size_t id : in_place_) done_[id].store(true);
          in_place_.clear();
          if (!stop_.load()) {
            // Counted off before it may leave: once it is away, the other
            // thread may take the role at any moment.
            not_driving();
            leave = role_.leave();
            if (!leave) driving();
          }
        }
        if (!leave) continue;
        absences_.fetch_add(1);
        {
          DriveRole::Away away(role_, holding);
          away_work(watermark);
        }
        if (holding) driving();
      }
    }
  }

  // A consumer's work, run away from the loop: now and then a command of
  // its own (carried out once this thread is back, or by the other one),
  // then a wait for every other command handed to the loop so far.
  void away_work(std::size_t& watermark) {
    if (absences_.load() % 7 == 0 && own_count_.load() < own_room_) {
      const std::size_t id = done_.size() - 1 - own_count_.fetch_add(1);
      own_[id].store(true);
      queue(id);
    }
    const std::size_t upto = next_.load();
    for (; watermark < upto; ++watermark) {
      std::size_t id = 0;
      const bool carried_out = within(kBound, [&] {
        id = handed_[watermark].load();
        return id != 0 && (own_[id - 1].load() || done_[id - 1].load());
      });
      if (!carried_out) {
        stuck_.store(true);
        return;
      }
    }
  }

  // The end, for the thread that holds the role: the other thread takes it
  // and ends too (it may be away: it comes back to wait for the role).
  void end() {
    if (ended_.fetch_add(1) == 1) return;
    const bool handed_over = within(kBound, [&] {
      std::lock_guard lock(drive_);
      (void)wake_.rang();
      role_.looked();
      return role_.leave();
    });
    if (!handed_over) std::abort();  // the other thread never came to wait
    role_.hand_over();
  }

  EventFd wake_;
  std::vector<std::atomic<bool>> done_;
  std::vector<std::atomic<bool>> own_;
  // Each command handed to the loop, in order, as its number plus one.
  std::vector<std::atomic<std::size_t>> handed_;
  std::atomic<std::size_t> next_{0};
  const std::size_t own_room_;
  std::atomic<std::size_t> own_count_{0};
  DriveRole role_;
  int socket_read_ = -1;
  int socket_write_ = -1;
  std::mutex commands_mutex_;
  std::deque<std::size_t> commands_;
  std::mutex drive_;
  std::vector<std::size_t> in_place_;  // under drive_
  long turns_ = 0;                     // the driver's alone
  std::atomic<int> drivers_{0};
  std::atomic<int> most_drivers_{0};
  std::atomic<int> absences_{0};
  std::atomic<bool> stuck_{false};
  std::atomic<int> ended_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Commands from eight threads, each waiting for its command before the
// next, queued or carried out in place at random, while the two loop
// threads trade the role after nearly every turn: every command is carried
// out, the away work never waits for a hand-over that did not come, and
// never do two threads drive at once. In rounds, each on a fresh loop: a
// race that loses a wake-up shows in some of them.
TEST(DriveRoleTest, CommandsFromManyThreadsWhileTheRoleChangesHands) {
  // At least kRounds rounds, and more, up to kMostRounds, until drivers
  // have left and the role has changed hands: on a few busy cores the
  // threads may take turns so evenly for a while that neither happens.
  constexpr int kRounds = 8;
  constexpr int kMostRounds = 256;
  constexpr std::size_t kCommanders = 8;
  constexpr std::size_t kEach = 3000;
  constexpr std::size_t kOwn = 1024;  // room for the loop threads' own
  int absences = 0;
  unsigned long hand_overs = 0;
  int round = 0;
  for (; round < kRounds || (round < kMostRounds && (absences == 0 || hand_overs == 0)); ++round) {
    TwoThreadLoop loop(kCommanders * kEach + kOwn, kOwn);
    std::atomic<int> lost{0};
    std::vector<std::thread> commanders;
    for (std::size_t c = 0; c < kCommanders; ++c) {
      commanders.emplace_back([&loop, &lost, c, round] {
        std::minstd_rand random(static_cast<unsigned>(round * kCommanders + c + 1));
        for (std::size_t i = 0; i < kEach; ++i) {
          const std::size_t id = c * kEach + i;
          if (random() % 2 == 0 || !loop.run_here(id)) loop.queue(id);
          if (!loop.carried_out_within(id, kBound)) {
            lost.fetch_add(1);
            return;
          }
        }
      });
    }
    for (std::thread& t : commanders) t.join();
    ASSERT_EQ(lost.load(), 0) << round;
    ASSERT_FALSE(loop.away_work_waited_too_long()) << round;
    ASSERT_EQ(loop.most_drivers(), 1) << round;
    absences += loop.absences();
    hand_overs += loop.role().hand_overs();
  }
  // The stress did what it is for: drivers left, and commands from other
  // threads handed the role over.
  EXPECT_GT(absences, 0);
  EXPECT_GT(hand_overs, 0u);
  std::printf("%d absences, %lu hand-overs in %d rounds\n", absences, hand_overs, round);
}

}  // namespace drive_role_test
}  // namespace orvalin::http::detail
