// Fake host handlers and coroutine runners for the intent-execution tests.
//
// Coroutines run on an io_context in the test thread (one handler at a
// time, like a task's strand); `run` gives up after a generous bound so a
// test that would hang fails instead.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/handlers.h"
#include "engine/intents/process_intents.h"
#include "engine/internal/engine_state.h"
#include "json/json.h"
#include "json/writer.h"

namespace orvalin::intent_test {

inline constexpr auto kHangBound = std::chrono::seconds(30);

// Runs `op` to its end on a fresh io_context; fails the test (and returns
// T{}) when it does not end within the bound.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    error = std::move(e);
    out = std::move(value);
  });
  io.run_for(kHangBound);
  if (error) std::rethrow_exception(error);
  if (!out) {
    ADD_FAILURE() << "the operation did not end";
    return T{};
  }
  return std::move(*out);
}

// One call of the intent handler.
struct IntentCall {
  std::string kind;
  Json payload;
  std::string agent;
};

// An intent handler that records its calls and answers through `answer`
// (none when unset).
struct IntentLog {
  std::vector<IntentCall> calls;
  std::function<std::optional<IntentControl>(const std::string& kind, const Json& payload)> answer;

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.kind);
    return out;
  }
};

inline asio::awaitable<std::optional<IntentControl>> answer_intent(std::shared_ptr<IntentLog> log, std::string kind,
                                                                   Json payload, std::string agent) {
  log->calls.push_back(IntentCall{kind, payload, agent});
  if (!log->answer) co_return std::nullopt;
  co_return log->answer(kind, payload);
}

inline IntentHandler intent_handler_for(std::shared_ptr<IntentLog> log) {
  return make_intent_handler([log](std::string kind, Json payload, std::string agent) {
    return answer_intent(log, std::move(kind), std::move(payload), std::move(agent));
  });
}

// A middleware handler that records each event (parsed) and answers with
// `reply(event)` (no reply when unset).
struct MiddlewareLog {
  std::vector<Json> events;
  std::vector<std::string> texts;
  std::function<std::optional<std::string>(const Json& event)> reply;

  // The "type" of each event, with the "name" of intent events after a
  // blank: "intent tool_call", "error".
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const Json& e : events) {
      std::string s = e.value("type", "");
      if (e.contains("name")) s += " " + e["name"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
};

inline asio::awaitable<std::optional<std::string>> answer_event(std::shared_ptr<MiddlewareLog> log,
                                                                std::string text) {
  Json event = Json::parse(text);
  log->texts.push_back(text);
  log->events.push_back(event);
  if (!log->reply) co_return std::nullopt;
  co_return log->reply(event);
}

inline MiddlewareHandler middleware_handler_for(std::shared_ptr<MiddlewareLog> log) {
  return make_middleware_handler([log](std::string text) { return answer_event(log, std::move(text)); });
}

// A gate that one coroutine waits at until another opens it, to make two
// calls overlap or finish in a chosen order. The timer lives in the waiting
// frame, so it never outlives the executor it runs on.
struct Gate {
  bool open = false;
  asio::steady_timer* waiting = nullptr;
};

inline asio::awaitable<void> wait_at(std::shared_ptr<Gate> gate) {
  if (gate->open) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  gate->waiting = &timer;
  // Ends with operation_aborted when opened; a cancellation of the caller
  // ends it the same way and is told apart by the caller's state.
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  gate->waiting = nullptr;
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

inline void open(Gate& gate) {
  gate.open = true;
  if (gate.waiting) gate.waiting->cancel();
}

// Queues one intent as the ready callback would.
inline void queue(OrvalinEngine& engine, std::string name, Json payload) {
  engine_state(engine).streaming.pending_intents->with(
      [&](std::vector<PendingIntent>& q) { q.push_back(PendingIntent{read_intent_id(name), std::move(payload)}); });
}

inline std::vector<TurnResult> stored(OrvalinEngine& engine) {
  return engine_state(engine).turn_state.turn_results->get();
}

// The stored results as one JSON array of [key, args, result].
inline Json stored_json(OrvalinEngine& engine) {
  Json out = Json::array();
  for (const TurnResult& r : stored(engine)) out.push_back(Json::array({r.key, r.args, r.result.json()}));
  return out;
}

// The engine's structured intent lines as [name, payload] pairs.
inline Json structured_intents(OrvalinEngine& engine) {
  Json out = Json::array();
  engine_state(engine).streaming.structured_events->with([&](const JsonlEventBuffer& b) {
    for (const std::string& line : b.lines()) {
      Json j = Json::parse(line);
      if (j.value("event", "") == "intent") out.push_back(Json::array({j["name"], j["payload"]}));
    }
  });
  return out;
}

}  // namespace orvalin::intent_test
