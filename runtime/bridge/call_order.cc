#include "bridge/call_order.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>
#include <utility>

namespace orvalin {

struct CallOrder::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : executor(ex), channel(ex, 1) {}
  asio::any_io_executor executor;
  // One message: "your turn".
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel;
};

struct CallOrder::State {
  std::mutex mutex;
  std::uint64_t next = 0;
  // The ticket whose turn it is.
  std::uint64_t serving = 0;
  // Tickets given up before their turn came.
  std::set<std::uint64_t> given_up;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting;

  // Ends the turn of `serving` (which must be `number`): the next ticket
  // that was not given up is served, and woken when it waits.
  void pass(std::uint64_t number) {
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard lock(mutex);
      if (serving != number) return;
      ++serving;
      while (given_up.erase(serving) != 0) ++serving;
      if (auto it = waiting.find(serving); it != waiting.end()) {
        woken = std::move(it->second);
        waiting.erase(it);
      }
    }
    // Woken from its own executor, never inside the frame that passes
    // (which may be unwinding, or a thread outside the pool).
    if (woken) {
      auto ex = woken->executor;
      asio::post(ex, [woken = std::move(woken)] { woken->channel.try_send(asio::error_code{}, true); });
    }
  }

  // Gives the turn of `number` up, now or when it comes.
  void give_up(std::uint64_t number) {
    {
      std::lock_guard lock(mutex);
      if (serving != number) {
        given_up.insert(number);
        return;
      }
    }
    pass(number);
  }
};

CallOrder::Ticket::Ticket(Ticket&& o) noexcept : state_(std::move(o.state_)), number_(o.number_) {}

CallOrder::Ticket& CallOrder::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    if (state_) state_->give_up(number_);
    state_ = std::move(o.state_);
    number_ = o.number_;
  }
  return *this;
}

CallOrder::Ticket::~Ticket() {
  if (state_) state_->give_up(number_);
}

CallOrder::CallOrder() : state_(std::make_shared<State>()) {}

CallOrder::Ticket CallOrder::take() {
  std::lock_guard lock(state_->mutex);
  return Ticket(state_, state_->next++);
}

asio::awaitable<void> CallOrder::enter(Ticket ticket) {
  // Until the turn has come, whatever ends this frame (a cancelled wait,
  // a wait refused because the task was cancelled before it began) leaves
  // the queue and gives the turn up.
  struct Place {
    std::shared_ptr<State> state;
    std::uint64_t number;
    bool served = false;
    ~Place() {
      if (served || !state) return;
      {
        std::lock_guard lock(state->mutex);
        state->waiting.erase(number);
      }
      state->give_up(number);
    }
  } place{std::move(ticket.state_), ticket.number_};
  if (!place.state) co_return;
  auto ex = co_await asio::this_coro::executor;

  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(place.state->mutex);
    if (place.state->serving != place.number) {
      waiter = std::make_shared<Waiter>(ex);
      place.state->waiting.emplace(place.number, waiter);
    }
  }
  if (waiter) {
    auto [ec, turn] = co_await waiter->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    (void)turn;
    if (ec) throw std::system_error(asio::error::operation_aborted, "CallOrder::enter");
  }
  // The turn ends with this run of the strand: posted behind it.
  place.served = true;
  asio::post(ex, [s = place.state, number = place.number] { s->pass(number); });
}

}  // namespace orvalin
