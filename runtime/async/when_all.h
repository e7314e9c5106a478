// `when_all_in_order`: run a list of awaitables concurrently and collect
// their results in list order.
//
//   std::vector<asio::awaitable<Result<Json>>> calls;
//   for (auto& a : actions) calls.push_back(execute_action(engine, a));
//   std::vector<Result<Json>> results = co_await when_all_in_order(std::move(calls));
//   // results[i] belongs to calls[i], whatever order they finished in
//
// - Every child is spawned on the calling coroutine's executor, so inside a
//   task the children share its strand and its `TaskLocals`: they interleave
//   at suspension points but never run in parallel.
// - Each child gets its own cancellation signal. When the parent is
//   cancelled while it waits, the same cancellation is emitted on every
//   child's signal; the parent then still waits for every child to end and
//   only then throws the cancellation (`std::system_error` with
//   `asio::error::operation_aborted`). A cancelled call appends nothing.
// - Without cancellation, when a child ended by an exception, the first such
//   exception in list order is rethrown once all children have ended.
//   Engine children report failures as values, so this is rare.
// - Children own their state (shared with the parent by reference count);
//   they never refer to the parent's frame, which may be gone when the last
//   one finishes.
// - `T` must be default constructible (a child that throws yields `T{}`
//   internally). An empty list completes at once with an empty vector.
// - The parent's executor must run one handler at a time (a strand or a
//   single-threaded io_context): the cancellation signals are emitted from
//   the parent's frame and may only be touched there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvalin {

namespace detail {

// What the parent and its children share.
template <class T>
struct WhenAllState {
  WhenAllState(const asio::any_io_executor& ex, std::size_t n) : signals(n), errors(n), remaining(n), done(ex, 1) {
    if constexpr (!std::is_void_v<T>) results.resize(n);
  }

  // Records child `i`'s end (and its value); the last one rings `done`.
  template <class... V>
  void finish(std::size_t i, std::exception_ptr e, V&&... value) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      if constexpr (sizeof...(V) == 1) ((results[i] = std::forward<V>(value)), ...);
      errors[i] = std::move(e);
      last = --remaining == 0;
    }
    if (last) done.try_send(asio::error_code{}, true);
  }

  std::vector<asio::cancellation_signal> signals;
  using Slot = std::conditional_t<std::is_void_v<T>, char, T>;
  std::vector<Slot> results;  // unused for void
  std::vector<std::exception_ptr> errors;
  std::mutex mutex;
  std::size_t remaining;
  bool parent_cancelled = false;  // touched only on the parent's executor
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> done;
};

// Forwards each cancellation of the parent to every child, from inside the
// parent's emission (so on the parent's executor), and notes it.
template <class T>
struct ForwardToChildren {
  std::shared_ptr<WhenAllState<T>> state;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) type = asio::cancellation_type::terminal;
    state->parent_cancelled = true;
    for (auto& s : state->signals) s.emit(type);
  }
};

// Waits for every child of `state`, forwarding each cancellation of the
// parent to all children. Returns whether the parent was cancelled while it
// waited.
//
// The wait on `done` is itself never cancelled. Asio 1.22's channel, once a
// pending receive is cancelled, refuses every `try_send` (its send state
// goes to "block" although the buffer has room) until the next receive
// begins: a child finishing in that window, before the parent has resumed,
// would ring unheard and the parent would wait forever. The parent's
// cancellation reaches the children through a handler in its own slot.
template <class T>
asio::awaitable<bool> wait_all_children(std::shared_ptr<WhenAllState<T>> state) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot parent = cs.slot();
  if (parent.is_connected()) parent.template emplace<ForwardToChildren<T>>(ForwardToChildren<T>{state});
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec, ok] = co_await state->done.async_receive(token);
  (void)ec;
  (void)ok;
  if (parent.is_connected()) parent.clear();
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return state->parent_cancelled;
}

// Throws the cancellation when the calling coroutine was cancelled before
// any child was spawned (its first wait would throw with children running).
inline asio::awaitable<void> throw_if_already_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none && co_await asio::this_coro::throw_if_cancelled()) {
    throw std::system_error(asio::error::operation_aborted, "when_all_in_order");
  }
}

template <class T>
void rethrow_first(const WhenAllState<T>& state, bool cancelled) {
  if (cancelled) throw std::system_error(asio::error::operation_aborted, "when_all_in_order");
  for (const auto& e : state.errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace detail

template <class T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::vector<T>> when_all_in_order(std::vector<asio::awaitable<T>> children) {
  if (children.empty()) co_return std::vector<T>{};
  co_await detail::throw_if_already_cancelled();
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::WhenAllState<T>>(ex, children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    asio::co_spawn(ex, std::move(children[i]),
                   asio::bind_cancellation_slot(state->signals[i].slot(),
                                                [state, i](std::exception_ptr e, T value) {
                                                  state->finish(i, std::move(e), std::move(value));
                                                }));
  }
  const bool cancelled = co_await detail::wait_all_children(state);
  detail::rethrow_first(*state, cancelled);
  co_return std::move(state->results);
}

inline asio::awaitable<void> when_all_in_order(std::vector<asio::awaitable<void>> children) {
  if (children.empty()) co_return;
  co_await detail::throw_if_already_cancelled();
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::WhenAllState<void>>(ex, children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    asio::co_spawn(ex, std::move(children[i]),
                   asio::bind_cancellation_slot(state->signals[i].slot(), [state, i](std::exception_ptr e) {
                     state->finish(i, std::move(e));
                   }));
  }
  const bool cancelled = co_await detail::wait_all_children(state);
  detail::rethrow_first(*state, cancelled);
}

}  // namespace orvalin
