// Helpers of the cancellation tests: an engine talking to a loopback server
// through the OpenAI-compatible driver, a recorder of everything a run does
// (requests aside, which the server records), handlers that hold a run at a
// chosen point until it is cancelled, and runs started as cancellable tasks.
#pragma once

#include <gtest/gtest.h>

#include <asio/experimental/channel_error.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "async/task_runtime.h"
#include "async/tests/test_wait.h"
#include "drivers/openai_driver.h"
#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/run/run_test_util.h"
#include "json/writer.h"
#include "support/loopback_server.h"

namespace orvalin::cancel_test {

using namespace std::chrono_literals;
using testing::Exchange;
// Waits until `done()` holds (a guard against hangs, not a timing check).
using testing_support::eventually;
using testing::Gate;
using testing::LoopbackServer;
using testing::Piece;
using testing::RecordedRequest;
using testing::Reply;

inline constexpr std::string_view kKey = "sk-cancel-0000001";

// ---- the provider's answers ----------------------------------------------

inline std::string content_event(std::string_view text) {
  Json doc = Json::parse(R"({"choices":[{"delta":{}}]})");
  doc["choices"][0]["delta"]["content"] = std::string(text);
  return "data: " + write_compact(doc) + "\n\n";
}

inline constexpr std::string_view kFinishEvent =
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],"
    "\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}\n\n";
inline constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

// One content event per text piece, each after `pause`, then the finish and
// the end marker.
inline Reply answer(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = 0ms) {
  std::vector<std::string> events;
  for (const std::string& p : pieces) events.push_back(content_event(p));
  events.emplace_back(kFinishEvent);
  events.emplace_back(kDoneEvent);
  Reply r = Reply::sse(std::move(events));
  for (Piece& piece : r.pieces) piece.delay = pause;
  return r;
}

// The text of the request's last message ("" when it is not a text).
inline std::string last_input(const RecordedRequest& req) {
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) return "";
  const Json& content = body["messages"].back()["content"];
  return content.is_string() ? content.get<std::string>() : "";
}

// The server's answers, replaceable by the test while the server runs.
class Script {
 public:
  using Fn = std::function<Reply(const RecordedRequest&)>;
  void set(Fn fn) {
    std::lock_guard lock(mutex_);
    fn_ = std::move(fn);
  }
  Reply operator()(const RecordedRequest& req) {
    Fn fn;
    {
      std::lock_guard lock(mutex_);
      fn = fn_;
    }
    return fn ? fn(req) : answer({"ok"});
  }

 private:
  std::mutex mutex_;
  Fn fn_;
};

// ---- holding a run -------------------------------------------------------

// Where a handler holds its run: it counts who entered and who is still
// inside (a frame unwound by the cancellation leaves), and waits for a
// release that only `release` sends; the cancellation ends the wait.
struct Hold {
  std::atomic<int> entered{0};
  std::atomic<int> inside{0};
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel{task_pool().get_executor(), 8};

  void release() { channel.try_send(asio::error_code{}, true); }
};

inline asio::awaitable<void> hold_here(std::shared_ptr<Hold> hold) {
  ++hold->entered;
  ++hold->inside;
  struct Leave {
    Hold& hold;
    ~Leave() { --hold.inside; }
  } leave{*hold};
  co_await hold->channel.async_receive(asio::use_awaitable);
}

// `hold_here` when `now`, else nothing.
inline asio::awaitable<void> hold_if(bool now, std::shared_ptr<Hold> hold) {
  if (now) co_await hold_here(std::move(hold));
}

// A pause of the run's own executor, without bookkeeping.
inline asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- what a run did ------------------------------------------------------

// Records the middleware event types, the intent kinds and the tool calls of
// an engine; optional hooks let a test hold or pause any of them.
struct Record {
  std::mutex mutex;
  std::vector<std::string> events;   // middleware event types
  std::vector<std::string> intents;  // intent handler kinds
  std::size_t tool_calls = 0;

  // Awaited inside the handler after the record; null: answer at once.
  std::function<asio::awaitable<void>(std::string type)> on_event;
  std::function<asio::awaitable<void>(std::string kind)> on_intent;
  std::function<asio::awaitable<void>()> on_tool;

  std::vector<std::string> event_types() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::size_t count_of(std::string_view type) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& e : events) n += e == type ? 1 : 0;
    return n;
  }
};

// Installs the recording middleware, intent and "search" tool handlers.
inline std::shared_ptr<Record> record(OrvalinEngine& engine) {
  auto rec = std::make_shared<Record>();
  engine.on_middleware_event(
      make_middleware_handler([rec](std::string text) -> asio::awaitable<std::optional<std::string>> {
        const std::string type = Json::parse(text).value("type", "");
        {
          std::lock_guard lock(rec->mutex);
          rec->events.push_back(type);
        }
        if (rec->on_event) co_await rec->on_event(type);
        co_return std::nullopt;
      }));
  engine.on_intent(make_intent_handler(
      [rec](std::string kind, Json, std::string) -> asio::awaitable<std::optional<IntentControl>> {
        {
          std::lock_guard lock(rec->mutex);
          rec->intents.push_back(kind);
        }
        if (rec->on_intent) co_await rec->on_intent(kind);
        co_return std::nullopt;
      }));
  engine.register_tool("search", make_tool_handler([rec](Json) -> asio::awaitable<ToolResult> {
                         {
                           std::lock_guard lock(rec->mutex);
                           ++rec->tool_calls;
                         }
                         if (rec->on_tool) co_await rec->on_tool();
                         co_return Json{{"hits", 1}};
                       }));
  return rec;
}

// Everything observable that a run does, counted at one moment.
struct Counts {
  std::size_t requests = 0;
  std::size_t events = 0;
  std::size_t intents = 0;
  std::size_t tool_calls = 0;
  std::uint64_t structured = 0;  // structured events numbered so far

  friend bool operator==(const Counts&, const Counts&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{requests " << c.requests << ", events " << c.events << ", intents " << c.intents << ", tools "
            << c.tool_calls << ", structured " << c.structured << "}";
}

inline Counts counts(const LoopbackServer& server, OrvalinEngine& engine, Record& rec) {
  Counts c;
  c.requests = server.request_count();
  {
    std::lock_guard lock(rec.mutex);
    c.events = rec.events.size();
    c.intents = rec.intents.size();
    c.tool_calls = rec.tool_calls;
  }
  c.structured =
      engine_state(engine).streaming.structured_events->with([](const JsonlEventBuffer& b) { return b.seq(); });
  return c;
}

// The structured event names the engine still keeps.
inline std::vector<std::string> structured_names(OrvalinEngine& engine) {
  return run_test::structured_types(engine);
}

// ---- runs as tasks -------------------------------------------------------

// How a run ended.
struct Ending {
  bool cancelled = false;   // unwound by a cancellation
  std::error_code code;     // the cancellation's error code
  Result<void> result;      // the run's outcome when not cancelled
};

// A run started as a task of the pool, with its handle and its ending.
struct StartedRun {
  TaskHandle handle;
  std::shared_ptr<std::promise<Ending>> promise = std::make_shared<std::promise<Ending>>();
  std::future<Ending> future = promise->get_future();

  bool ready() const { return future.wait_for(0s) == std::future_status::ready; }
};

inline StartedRun start_run(std::shared_ptr<OrvalinEngine> engine, Json input) {
  StartedRun r;
  r.handle = start_task(run_test::run_holding(std::move(engine), std::move(input), std::nullopt),
                        [p = r.promise](std::exception_ptr e, Result<void> value) {
                          Ending ending;
                          if (e) {
                            ending.cancelled = true;
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::system_error& error) {
                              ending.code = error.code();
                            } catch (...) {
                              ending.code = std::make_error_code(std::errc::state_not_recoverable);
                            }
                          } else {
                            ending.result = std::move(value);
                          }
                          p->set_value(std::move(ending));
                        });
  return r;
}

// The run's ending (the bound only guards against a hang).
inline Ending ending(StartedRun& r) {
  if (r.future.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "run did not end";
    std::abort();
  }
  return r.future.get();
}

// A cancellation's error: Asio's "operation aborted" or a channel's
// "cancelled".
inline bool is_cancellation(const std::error_code& code) {
  return code == asio::error::operation_aborted ||
         code == asio::experimental::error::make_error_code(asio::experimental::error::channel_cancelled);
}

// An engine of `agent` (by default `run_test::agent_text()`: the tool
// "search" under the block protocol) whose "openai" driver is the real
// OpenAI-compatible driver pointed at `server`.
inline std::shared_ptr<OrvalinEngine> engine_for(const LoopbackServer& server,
                                                 std::string_view agent = run_test::agent_text()) {
  auto engine = run_test::make_engine(agent);
  engine->register_driver("openai", std::make_shared<const OpenAIDriver>(std::string(kKey), server.url("/v1")));
  return engine;
}

}  // namespace orvalin::cancel_test
