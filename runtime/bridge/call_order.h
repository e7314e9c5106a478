// `CallOrder`: the calls that take one engine's run lock (`run` and the
// host's `process_intents`) reach that lock in the order they were made.
//
// Each call is a task of its own, started on its own strand, so two calls
// made one after the other on a thread could otherwise ask for the lock in
// either order. A call takes a `Ticket` where it is made (synchronously, on
// the caller's thread); its task then `enter`s with it, which waits until
// every earlier ticket had its turn. A turn lasts until the end of the
// current run of the entering task's strand: the code that follows `enter`
// up to its first suspension (asking for the run lock, which queues the
// task there) happens before the next ticket's turn.
//
// A ticket dropped without entering (its task never ran), or whose wait is
// cancelled, gives its turn up; the later tickets go on. Thread-safe.
//
//   CallOrder::Ticket t = order->take();                 // at the call
//   ... in the task:
//   co_await CallOrder::enter(std::move(t));
//   auto r = co_await engine->run(input, std::nullopt);   // asks for the run lock in call order
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace orvalin {

class CallOrder {
  struct Waiter;
  struct State;

 public:
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept;
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // An unused ticket gives its turn up.
    ~Ticket();

   private:
    friend class CallOrder;
    Ticket(std::shared_ptr<State> s, std::uint64_t n) : state_(std::move(s)), number_(n) {}
    std::shared_ptr<State> state_;
    std::uint64_t number_ = 0;
  };

  CallOrder();

  // The next ticket; any thread.
  Ticket take();

  // Waits for `ticket`'s turn, on the calling coroutine's executor. A
  // cancelled wait throws (the turn is given up); an empty ticket enters at
  // once.
  static asio::awaitable<void> enter(Ticket ticket);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvalin
