// The driver role of one HTTP loop (curl_loop.cc) and its hand-over, in one
// place: which of the loop's two threads drives it, when the driver may
// leave it to run a consumer's work, and how a command from another thread
// gets a thread back to the loop's sockets. Internal to the HTTP module.
//
// Each loop has exactly two threads. The one that holds the role turns the
// loop: it waits for the sockets and the loop's eventfd, then carries out
// what they bring, under the loop's drive lock. The other waits in `take()`.
// At the end of a turn that caught the work of the only transfer the loop
// holds, the holder may leave to run that work itself (`leave`, `Away`): a
// lone response then costs one thread wake-up, not two. A command from
// another thread meanwhile hands the role to the waiting thread, which
// waits for the sockets until the first one is back.
//
// States (under the role's mutex; `away_` mirrors "away" for the threads
// that read it without the mutex):
//
//   state   the role                                            away_
//   vacant  held by none: the next `take()` gets it              false
//   driven  held: its holder turns the loop                      false
//   away    held: its holder runs a consumer's work off the      true
//           loop; the other thread waits in `take()`
//
// Transitions, who moves each, and the atomics read and written:
//
//   vacant -> driven  a loop thread, in `take()` (at the start, after a
//                     hand-over, or when the away one came back to find the
//                     role handed over).
//   driven -> away    the holder, at the end of a turn, drive lock held,
//                     in `leave()`: only with the other thread waiting.
//                     Stores `away_`, then loads `wake_pending_`; a wake-up
//                     pending moves it back to driven before the mutex is
//                     let go, and it stays.
//   away -> driven    the holder, back from the work (`Away` ends), when
//                     the role is still away: it goes on turning the loop.
//   away -> vacant    `hand_over()`, by a thread that queued a command
//                     (`queued()`: stores `wake_pending_` by its exchange,
//                     then loads `away_`), or one that carried a command
//                     out on its own thread (`must_hand_over()`: loads
//                     `away_` under the drive lock). Never by the away
//                     thread itself: its commands wait for it to come back;
//                     except from a lane's job it runs in its seat (a host
//                     call, which may wait for what it asked for).
//                     The away thread that comes back to a vacant or
//                     driven role lost it and waits in `take()` in turn.
//
// The eventfd is written once per look: `wake()` exchanges `wake_pending_`
// to true and writes only when it was false; the driver, having read the
// eventfd, clears it (`looked()`) before it takes the queued commands.
// Every access to the two atomics is sequentially consistent.
//
// Why no wake-up is lost:
// - A command queued while the driver waits: its `wake()` either writes
//   the eventfd, or finds a write pending that the driver has not looked
//   at yet (cleared before the queue is taken, so the command is in it).
// - A command queued as the driver leaves: the two threads each store one
//   atomic and then load the other (`leave`: `away_` then `wake_pending_`;
//   `queued`: `wake_pending_` then `away_`). With sequential consistency
//   at least one load sees the other's store: the driver stays and its
//   next wait finds the eventfd, or the commander hands the role over and
//   the other thread's wait finds it. When both see, `hand_over()` finds
//   the role driven again (it checks under the mutex, which `leave` holds
//   across its store and load) and does nothing.
// - A command carried out in place (`run_here`, curl_loop.cc) while the
//   holder is away: the drive lock is free then, and `leave` runs under
//   it. The command came before the leave, whose caller then saw what it
//   did (a transfer added: the loop no longer holds one transfer alone,
//   and the holder stays), or after, and `must_hand_over()` sees `away_`.
// - A hand-over always has a taker: `leave` requires the other thread
//   counted as waiting (under the mutex, before its condition wait), and
//   `take()` waits on the state under the mutex, so a notification is never
//   missed.
//
// And no two threads drive at once: only `take()` moves the role from
// vacant, under the mutex, and the away thread drives again only when it
// finds the role still away, which nothing but its own return changes
// (with two threads, while one is away the other waits or drives; it
// cannot leave, since leaving needs a waiting thread).
//
//   // each of the loop's two threads:
//   for (;;) {
//     role.take();
//     for (bool holding = true; holding;) {
//       wait for the sockets and the eventfd;
//       { drive lock; if the eventfd rang: read it, role.looked(), take the
//         commands; ...; leave = caught one lone consumer && role.leave(); }
//       if (leave) { DriveRole::Away away(role, holding); run its work; }
//     }
//   }
//   // any other thread, with a command:
//   queue it; role.queued();
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "async/thread_scope.h"

namespace orvalin::http::detail {

class DriveRole {
 public:
  // `wake_fd`: the eventfd the driver waits on beside its sockets.
  explicit DriveRole(int wake_fd) noexcept : wake_fd_(wake_fd) {}
  DriveRole(const DriveRole&) = delete;
  DriveRole& operator=(const DriveRole&) = delete;

  // The loop's threads.

  // Waits until the role is vacant and takes it (vacant -> driven).
  void take();
  // The driver has read the eventfd and is about to take the queued
  // commands: a command queued from now on writes it again.
  void looked() noexcept;
  // The driver, at the end of a turn, drive lock held: whether it may leave
  // to run a consumer's work (driven -> away). False when the other thread
  // does not wait for the role or a wake-up is pending.
  [[nodiscard]] bool leave();

  // While it lives, the thread that left (`leave` gave true) is away from
  // the loop: the thread's `ThreadScope<DriveRole>` (async/thread_scope.h),
  // so that its own commands do not hand the role over. Its end brings the
  // thread back and sets `kept`: true when it still holds the role (away ->
  // driven), false when the role was handed over meanwhile (the thread then
  // waits in `take()`).
  class Away {
   public:
    Away(DriveRole& role, bool& kept) noexcept;
    ~Away();
    Away(const Away&) = delete;
    Away& operator=(const Away&) = delete;

   private:
    DriveRole& role_;
    bool& kept_;
    ThreadScope<DriveRole> scope_;
  };

  // Any thread.

  // Ends the driver's wait for its sockets: writes the eventfd, once until
  // the driver has looked.
  void wake() noexcept;
  // After a command was queued: wakes the driver, and hands the role over
  // when its holder is away (unless the calling thread is the one away).
  void queued();
  // Drive lock held, after a command carried out on the calling thread:
  // whether its holder is away (and the calling thread not the one away),
  // so that the caller must `hand_over()` once it let the drive lock go.
  [[nodiscard]] bool must_hand_over() const noexcept;
  // Away -> vacant, and wakes the waiting thread; nothing in any other
  // state.
  void hand_over();

  // Test seams: whether a wake-up is pending; how many hand-overs were
  // made since the start.
  bool wake_pending() const noexcept { return wake_pending_.load(); }
  unsigned long hand_overs() const;

 private:
  enum class State : unsigned char { vacant, driven, away };

  // Whether the calling thread is the one away from this role, and runs
  // the task work it left for, not a host call of a lane's job (a lane
  // drained in its seat, async/blocking_lane.h): a command from a host
  // call hands the role over, since the host code may wait for it.
  bool away_here() const noexcept;

  const int wake_fd_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<bool> away_{false};
  mutable std::mutex mutex_;
  std::condition_variable vacant_;
  State state_ = State::vacant;  // under mutex_
  int waiting_ = 0;              // threads in `take()`, under mutex_
  unsigned long hand_overs_ = 0;  // under mutex_
};

}  // namespace orvalin::http::detail
