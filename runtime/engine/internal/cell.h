// `Cell<T>`: one value behind a mutex of its own, shared by handle.
//
// Every piece of mutable engine state lives in a cell held through
// `CellPtr<T>` (a `std::shared_ptr<Cell<T>>`). Holders copy the handle,
// never the value; the value lives until the last handle goes.
//
// Rules for the function given to `with` (it runs under the cell's lock):
// - no `co_await` (a lock is never held across a suspension point);
// - no call out of the engine (handlers, Python) other than the
//   orchestrator's own two callbacks, which run inside the orchestrator cell;
// - no destruction of a handler: a replaced or cleared handler leaves the
//   cell by `replace`/`take`/`set` and dies after the lock is released (the
//   last reference to a Python callable needs the interpreter lock);
// - nothing that throws with the value half changed. The lock is let go
//   as an exception leaves, so a throw is harmless where the value stays
//   whole: a copy of it (`get` copies under the lock), an insertion into
//   a container that fails with the container as it was.
// A second cell may be locked inside only in the engine's lock order
// (engine_state.h, "Locks").
//
//   CellPtr<std::string> text = make_cell<std::string>();
//   text->with([](std::string& t) { t += "more"; });
//   std::string copy = text->get();
//   IntentHandler old = handler_cell->replace(nullptr);  // dies here, unlocked
//
// `CellSlot<T>`: how a state holds a cell. It makes the cell with the state
// and never lets go of it (no assignment), and it passes the state's
// constness on: through a const slot the cell is read-only (`get` and the
// const `with`), so whoever holds the state const cannot write a cell.
// `share()` hands out the handle itself, to a holder that keeps the cell
// (a callback installed elsewhere).
//
//   struct Group { CellSlot<int> count; };
//   const Group& g = ...;  g.count->get();  // g.count->set(1) does not compile
#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace orvalin {

template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // Runs `f(value)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  // A copy of the value.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Puts `value` in and returns the old value, to be destroyed by the caller
  // after the lock is released.
  [[nodiscard]] T replace(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }

  // Sets the value; the old one is destroyed after the lock is released.
  void set(T value) { [[maybe_unused]] T old = replace(std::move(value)); }

  // Moves the value out, leaving `T{}`.
  [[nodiscard]] T take() { return replace(T{}); }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <class T>
using CellPtr = std::shared_ptr<Cell<T>>;

template <class T>
CellPtr<T> make_cell(T value = T{}) {
  return std::make_shared<Cell<T>>(std::move(value));
}

template <class T>
class CellSlot {
 public:
  // Made in place: a value made first and moved into the cell would be
  // moved twice and destroyed twice (the orchestrator is large).
  CellSlot() : cell_(std::make_shared<Cell<T>>()) {}
  explicit CellSlot(T value) : cell_(make_cell<T>(std::move(value))) {}
  CellSlot(const CellSlot&) = delete;
  CellSlot& operator=(const CellSlot&) = delete;

  Cell<T>* operator->() { return cell_.get(); }
  const Cell<T>* operator->() const { return cell_.get(); }
  Cell<T>& operator*() { return *cell_; }
  const Cell<T>& operator*() const { return *cell_; }

  // The shared handle, for a holder that keeps the cell.
  const CellPtr<T>& share() { return cell_; }

 private:
  const CellPtr<T> cell_;
};

}  // namespace orvalin
