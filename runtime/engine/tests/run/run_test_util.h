// Helpers of the run tests: agent definitions, a task runner, and recorders
// for the middleware and intent handlers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "async/task_runtime.h"
#include "engine/engine.h"
#include "engine/intents/process_intents.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/engine_test_util.h"
#include "json/source.h"
#include "json/writer.h"
#include "support/await_task.h"
#include "support/fake_driver.h"

namespace orvalin::run_test {

using testing::FakeDriver;
using testing::FakeReply;

// An agent "a" with the tool "search" (q: string), served by `model` (a
// provider record) with the prompt "Be brief.".
inline std::string agent_text(std::string_view model = R"({"type":"openai","modelName":"m"})",
                              std::string_view extra = "") {
  // `extra` is placed before the closing brace, so it must start with a comma and hold more
  // top-level members of the agent.
  return R"({"name":"a","tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}],)"
         R"("modelConfig":[{"defaultConfig":{"model":)" +
         std::string(model) + R"(,"prompt":{"type":"literal","value":"Be brief."}}}])" + std::string(extra) + "}";
}

inline std::shared_ptr<OrvalinEngine> make_engine(std::string_view text = agent_text()) {
  return OrvalinEngine::create(engine_test::definition(text));
}

// An engine of `agent_text()` with a fake driver under "openai".
struct Fixture {
  // Member initializers run before the constructor body, so the engine exists when the driver is
  // registered under "openai", the type agent_text's default model names.
  std::shared_ptr<OrvalinEngine> engine = make_engine();
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  Fixture() { engine->register_driver("openai", driver); }
};

// Runs `op` as a task of the pool and waits for its outcome.
using testing::await_task;

// The engine is taken by value so the coroutine frame keeps it alive until the run ends.
inline asio::awaitable<Result<void>> run_holding(std::shared_ptr<OrvalinEngine> engine, std::optional<Json> input,
                                                 std::optional<std::vector<std::string>> stack) {
  co_return co_await engine->run(std::move(input), std::move(stack));
}

// By default the run gets the input "hello" and no explicit stack.
inline Result<void> run(const std::shared_ptr<OrvalinEngine>& engine, std::optional<Json> input = Json("hello"),
                        std::optional<std::vector<std::string>> stack = std::nullopt) {
  return await_task(run_holding(engine, std::move(input), std::move(stack)));
}

// A successful result shows as "<ok>", so an expected error text compared against it prints
// something readable.
inline std::string error_text(const Result<void>& r) { return r ? std::string("<ok>") : r.error().text(); }

// The middleware handler: records every event and answers with `reply`.
struct MiddlewareLog {
  // Guards events, both where the handler adds to them and where the accessors read them.
  std::mutex mutex;
  std::vector<Json> events;
  std::function<std::optional<std::string>(const Json& event)> reply;

  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // An event with no "type" field shows as an empty string.
    for (const Json& e : events) out.push_back(e.value("type", ""));
    return out;
  }
  std::vector<Json> of_type(std::string_view type) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const Json& e : events) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
};

inline std::shared_ptr<MiddlewareLog> attach_middleware(
    OrvalinEngine& engine, std::function<std::optional<std::string>(const Json&)> reply = nullptr) {
  auto log = std::make_shared<MiddlewareLog>();
  log->reply = std::move(reply);
  // Each event text is parsed and recorded before the reply is asked for. With no reply function
  // the handler answers nullopt.
  engine.on_middleware_event(make_middleware_handler(
      [log](std::string text) -> asio::awaitable<std::optional<std::string>> {
        Json event = Json::parse(text);
        {
          std::lock_guard lock(log->mutex);
          log->events.push_back(event);
        }
        if (!log->reply) co_return std::nullopt;
        co_return log->reply(event);
      }));
  return log;
}

// A reply to one event type only.
inline std::function<std::optional<std::string>(const Json&)> reply_to(std::string type, std::string reply) {
  // Events of any other type get nullopt, which sends no reply.
  return [type = std::move(type), reply = std::move(reply)](const Json& e) -> std::optional<std::string> {
    if (e.value("type", "") == type) return reply;
    return std::nullopt;
  };
}

// The intent handler: records (kind, payload, agent) and answers with
// `decide`.
struct IntentLog {
  std::mutex mutex;
  // Each entry is kind, payload and calling agent, in that order; all() returns them in the same
  // order.
  std::vector<std::tuple<std::string, Json, std::string>> calls;
  std::function<std::optional<IntentControl>(const std::string& kind, const Json& payload)> decide;

  std::vector<std::tuple<std::string, Json, std::string>> all() {
    std::lock_guard lock(mutex);
    // Returns a copy made under the lock, so callers can read it while the handler keeps adding
    // entries.
    return calls;
  }
};

inline std::shared_ptr<IntentLog> attach_intents(
    OrvalinEngine& engine,
    std::function<std::optional<IntentControl>(const std::string&, const Json&)> decide = nullptr) {
  auto log = std::make_shared<IntentLog>();
  log->decide = std::move(decide);
  engine.on_intent(make_intent_handler(
      [log](std::string kind, Json payload, std::string agent) -> asio::awaitable<std::optional<IntentControl>> {
        {
          std::lock_guard lock(log->mutex);
          // The call is recorded before `decide` runs, so intents that are skipped or left
          // undecided still appear.
          log->calls.emplace_back(kind, payload, agent);
        }
        if (!log->decide) co_return std::nullopt;
        co_return log->decide(kind, payload);
      }));
  return log;
}

// The text of each message of a call: "role: text".
inline std::vector<std::string> message_lines(const testing::FakeCall& call) {
  std::vector<std::string> out;
  // Gives one "role: text" line per message, using the message content's text.
  for (const Message& m : call.messages) out.push_back(std::string(role_text(m.role)) + ": " + m.content.text());
  return out;
}

inline std::vector<Turn> turns(OrvalinEngine& engine) {
  // A copy of the session's turns, taken inside the session's own `with` access.
  return engine_state(engine).run_state.session->with([](const SessionState& s) { return s.turns; });
}

inline std::vector<std::string> structured_types(OrvalinEngine& engine) {
  std::vector<std::string> out;
  engine_state(engine).streaming.structured_events->with([&](const JsonlEventBuffer& b) {
    // The "event" field of each structured line, in the order it was written; a line without one
    // gives "".
    for (const std::string& line : b.lines()) out.push_back(Json::parse(line).value("event", ""));
  });
  return out;
}

// A tool "search" that answers {"hits": n} with n counting its calls.
inline void register_search(OrvalinEngine& engine) {
  // The counter is shared by the handler's copies, so the first call answers {"hits":1} and the
  // second {"hits":2}.
  auto count = std::make_shared<int>(0);
  engine.register_tool("search", make_tool_handler([count](Json) -> asio::awaitable<ToolResult> {
                         co_return Json{{"hits", ++*count}};
                       }));
}

// One complete call of the search tool with q: x, the format the run reads as a tool call.
inline constexpr std::string_view kSearchBlock = "[tool_call: search]\nq: x\n[/tool_call]";

}  // namespace orvalin::run_test
