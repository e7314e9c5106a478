// Holding a task's strand while a synchronous call runs off the pool.
//
// A task's coroutines share one strand (task_executor.h): while one of them
// runs without suspending, nothing else of the task advances. Engine code
// that must make a synchronous call which may block for long (a workflow
// statement, whose tool calls block until their threads are joined) would
// hold a pool worker for as long, and enough such calls starve the pool.
// `TaskHold` keeps the exclusion without the worker: while a coroutine
// holds its task's strand, every other handler of the task that comes to
// run there is set aside, and those run, in the order they came, once the
// hold is released; `hold.run(f)` runs `f()` on the blocking pool
// (blocking_pool.h) and resumes the holder on the strand when it returned,
// past the handlers set aside. To the task this looks as if `f()` had run
// on the strand; to the pool, no worker waits.
//
// `allow_task_holds(ex)`: from now on, the handlers of the task whose
// executor is `ex` are checked against the hold when they run (one atomic
// load per handler until then). Call it before spawning coroutines that a
// later hold must keep back (the joint wait of a turn's actions); handlers
// queued before it are not checked. `TaskHold::take` calls it too.
//
// `TaskHold::take(ex)`, on the strand of the task whose executor is `ex`:
// takes the hold. Empty (false) when `ex` is not a task's strand
// (`TaskExecutor::Strand::holdable`) or when the hold is already taken;
// the caller then makes its calls where it runs, as before. The hold is
// released by `release()` (before the holder awaits anything else of the
// task: another coroutine of the task may need the strand) or when the
// `TaskHold` is destroyed; `take_again()` takes it once more after such a
// wait. Not copyable; used on the strand only.
//
// `hold.run(f)` (hold taken): an awaitable that runs `f()` on the
// blocking pool and gives what it returned (an exception it threw is
// rethrown here). It is not cancellable: it ends when `f` has returned, as
// a synchronous call would, so `f` may use the caller's frame by reference;
// `f` itself must watch for the task's stop mark. Name a capturing `f`
// before the co_await expression (g++ 12, see blocking_lane.h).
//
//   TaskHold hold = TaskHold::take(co_await asio::this_coro::executor);
//   auto statement = [&] { return evaluate(statement, scope); };
//   Result<Json> v = hold ? co_await hold.run(statement) : statement();
//   hold.release();
//   co_await other_work();      // another coroutine of the task may run
//   hold.take_again();
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/blocking_pool.h"
#include "async/task_executor.h"

namespace orvalin {

void allow_task_holds(const asio::any_io_executor& ex);

class TaskHold {
 public:
  TaskHold() = default;
  static TaskHold take(const asio::any_io_executor& ex);
  ~TaskHold() { release(); }
  TaskHold(TaskHold&& other) noexcept
      : locals_(std::move(other.locals_)), strand_(std::move(other.strand_)), held_(std::exchange(other.held_, false)) {}
  TaskHold& operator=(TaskHold&&) = delete;
  TaskHold(const TaskHold&) = delete;
  TaskHold& operator=(const TaskHold&) = delete;

  explicit operator bool() const { return held_; }

  // Lets the handlers set aside run (queued on the strand in their order)
  // and stops setting others aside. No-op when not held.
  void release();
  // Takes the hold again after `release()`; false when it cannot (another
  // coroutine of the task holds it, or this one never had it).
  bool take_again();

  template <class F>
  auto run(F f) -> asio::awaitable<std::decay_t<std::invoke_result_t<F&>>> {
    using T = std::decay_t<std::invoke_result_t<F&>>;
    std::optional<T> value =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
            [](auto handler, asio::any_io_executor strand, F fn) {
              start(std::move(handler), std::move(strand), std::move(fn));
            },
            asio::use_awaitable, strand_, std::move(f));
    co_return std::move(*value);
  }

 private:
  TaskHold(std::shared_ptr<TaskLocals> locals, asio::any_io_executor strand)
      : locals_(std::move(locals)), strand_(std::move(strand)), held_(true) {}

  // The job on the blocking pool. Its outcome resumes the holder by a post
  // to the bare strand: past the hold's check, which would set it aside.
  // The cancellation slot of `handler` is left alone: the wait ends only
  // when `fn` has returned.
  template <class Handler, class F>
  static void start(Handler handler, asio::any_io_executor strand, F fn) {
    using T = std::decay_t<std::invoke_result_t<F&>>;
    auto work = asio::prefer(strand, asio::execution::outstanding_work.tracked);
    blocking_pool().submit([handler = std::move(handler), work = std::move(work), fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      std::optional<T> value;
      try {
        value.emplace(fn());
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(work, [handler = std::move(handler), error = std::move(error), value = std::move(value)]() mutable {
        std::move(handler)(std::move(error), std::move(value));
      });
    });
  }

  std::shared_ptr<TaskLocals> locals_;
  asio::any_io_executor strand_;  // the task's bare strand
  bool held_ = false;
};

}  // namespace orvalin
