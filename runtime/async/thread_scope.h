// `ThreadScope<T>`: the one way a thread tells the code it calls, further
// down its own stack, where to hand something off. While a `ThreadScope<T>`
// object lives, `ThreadScope<T>::current()` on the thread that made it
// gives the `T` it was made with; on other threads, and on this one once
// it ends, it gives whatever was current before (null when nothing). Scopes
// of one `T` nest: the innermost wins and the outer comes back when it
// ends. Scopes of different `T` are independent.
//
// Every decision of the kind "what does this post, this ring, this command
// do on this thread" reads one of these, and each `T` names its hand-off:
//
//   ThreadScope<TaskWorkCatch>            task work this thread hands to the
//                                         pool is kept by that catch
//                                         (task_runtime.h)
//   ThreadScope<detail::CaughtBatchPtr>   this thread runs that batch of
//                                         caught work: a strand's re-post
//                                         joins it, and it is given back
//                                         before a wait (task_runtime.cc)
//   ThreadScope<const RunningInvoker>     this thread runs that strand's
//                                         handlers: its re-post is a
//                                         continuation (task_runtime.cc)
//   ThreadScope<WakeRoomLoan>             this thread queues a task's
//                                         wake-up: the strand's entry for
//                                         it takes the lent room
//                                         (task_runtime.cc)
//   ThreadScope<detail::LaneResume>       this thread runs that lane's job:
//                                         the task the job's completion
//                                         resumes is kept to run here once
//                                         the lane is empty (blocking_lane.h)
//   ThreadScope<LaneSeat>                 this thread runs the drain of the
//                                         first lane its work schedules,
//                                         after that work (blocking_lane.h)
//   ThreadScope<const BlockingPool::Place, ...>
//                                         this thread's place in the
//                                         blocking pool, its own or the one
//                                         it acts for (blocking_pool.cc)
//   ThreadScope<http::detail::Transfer::OwedRings>
//                                         this thread drives an HTTP loop:
//                                         doorbells go to its owed list
//                                         (http/internal/transfer_state.h)
//   ThreadScope<http::detail::DriveRole>  this thread left that loop's drive
//                                         role to run a consumer's work:
//                                         its commands do not hand the role
//                                         over (http/internal/drive_role.h)
//
//   ThreadScope<const OrvalinEngine, DeliveryMark>
//                                         this thread delivers that engine's
//                                         partials: a write to it from a
//                                         handler is refused
//                                         (engine/engine.cc)
//   ThreadScope<const py::ThreadMark>     this thread runs a plain callback
//                                         of that engine: the host's run or
//                                         process_intents on it is refused
//                                         (src/reentry.h)
//
// The last two ask about every scope of the thread, not the innermost
// only: `within(value)` says whether any scope of the thread has `value`,
// and `each(f)` visits them all, innermost first. Both walk the scopes
// themselves, which chain through the thread's stack, so a mark costs no
// allocation.
//
// No other `thread_local` hands anything down a thread's stack: the few
// variables a thread keeps for itself (a cache, room it reuses, what the
// thread is) are listed with their reasons in docs/ARCHITECTURE.md ("What a
// thread keeps for itself"), and tools/check_code.py refuses any other.
//
// A scope is made and ended on one thread, by an object on that thread's
// stack; it is neither copied nor moved. `T` is a type of its own for each
// hand-off (a `Tag` tells two apart that share a `T`). The value is a
// pointer: the scope owns nothing, and what it points to must outlive it.
//
//   TaskWorkCatch caught;
//   {
//     ThreadScope<TaskWorkCatch> armed(caught);   // caught.arm() makes it
//     ring_doorbells();                           // posts find `caught`
//   }
//   // ThreadScope<TaskWorkCatch>::current() is what it was before
#pragma once

#include <utility>

namespace orvalin {

template <class T, class Tag = T>
class ThreadScope {
 public:
  explicit ThreadScope(T& value) noexcept : value_(&value), outer_(std::exchange(innermost_, this)) {}
  ~ThreadScope() { innermost_ = outer_; }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

  // The value of the calling thread's innermost scope, or null.
  [[nodiscard]] static T* current() noexcept { return innermost_ != nullptr ? innermost_->value_ : nullptr; }

  // Whether any scope of the calling thread, innermost or outer, has
  // `value`.
  [[nodiscard]] static bool within(const T* value) noexcept {
    for (const ThreadScope* s = innermost_; s != nullptr; s = s->outer_) {
      if (s->value_ == value) return true;
    }
    return false;
  }

  // Calls `f(T&)` for each scope of the calling thread, innermost first;
  // stops early, returning false, when `f` returns false.
  template <class F>
  static bool each(F&& f) {
    for (const ThreadScope* s = innermost_; s != nullptr; s = s->outer_) {
      if (!f(*s->value_)) return false;
    }
    return true;
  }

 private:
  // Constant-initialized: read without a guard on every call.
  static inline thread_local ThreadScope* innermost_ = nullptr;
  T* value_;
  ThreadScope* outer_;
};

}  // namespace orvalin
