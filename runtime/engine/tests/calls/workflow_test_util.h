// Shared by the workflow and helper tests: an agent "main" with workflows
// and helpers, scripted model drivers, a task runner and recorders for the
// host's handlers.
//
// The calling agent talks to its model through the driver key "openai", its
// helpers through "groq" (their own modelConfig), so each side has its own
// script.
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
#include "engine/handlers.h"
#include "engine/intents/process_intents.h"
#include "engine/internal/calls/execute_helper.h"
#include "engine/internal/calls/execute_workflow.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/engine_test_util.h"
#include "json/json.h"
#include "support/await_task.h"
#include "support/fake_driver.h"

namespace orvalin::flow_test {

using testing::FakeDriver;
using testing::FakeReply;

inline constexpr std::string_view kMainModel =
    R"([{"defaultConfig":{"model":{"type":"openai","modelName":"m"},"prompt":{"type":"literal","value":"Be brief."}}}])";
inline constexpr std::string_view kHelperModel =
    R"([{"defaultConfig":{"model":{"type":"groq","modelName":"hm"},"prompt":{"type":"literal","value":"Plan."}}}])";

// A helper record named `name` on the helpers' model, with `extra` members
// appended (",\"tools\":[...]").
inline std::string helper(std::string_view name, std::string_view extra = "") {
  return R"({"name":")" + std::string(name) + R"(","modelConfig":)" + std::string(kHelperModel) +
         std::string(extra) + "}";
}

// An agent "main" on the main model with the given JSON member texts
// (each like "\"workflows\":[...]"), joined by commas.
inline std::string agent(std::vector<std::string> members) {
  std::string text = R"({"name":"main","modelConfig":)" + std::string(kMainModel);
  for (const std::string& m : members) text += "," + m;
  return text + "}";
}

// Expression nodes as JSON texts.
inline std::string lit(std::string_view json) { return R"({"type":"literal","value":)" + std::string(json) + "}"; }
inline std::string var(std::string_view name) { return R"({"type":"varRef","value":")" + std::string(name) + R"("})"; }
inline std::string call(std::string_view fn, std::vector<std::string> args) {
  std::string text = R"({"type":"functionCall","value":")" + std::string(fn) + R"(","args":[)";
  for (std::size_t i = 0; i < args.size(); ++i) text += (i ? "," : "") + args[i];
  return text + "]}";
}
inline std::string helper_call(std::string_view name, std::vector<std::string> args = {}) {
  std::string text = R"({"type":"helperCall","value":")" + std::string(name) + R"(","args":[)";
  for (std::size_t i = 0; i < args.size(); ++i) text += (i ? "," : "") + args[i];
  return text + "]}";
}
inline std::string transfer(std::string_view target, std::string_view mode = "handoff") {
  return R"({"type":"transfer","target":)" + lit("\"" + std::string(target) + "\"") + R"(,"mode":")" +
         std::string(mode) + R"("})";
}
// A workflow record.
inline std::string workflow(std::string_view name, std::vector<std::string> body) {
  std::string text = R"({"flowName":")" + std::string(name) + R"(","returns":null,"body":[)";
  for (std::size_t i = 0; i < body.size(); ++i) text += (i ? "," : "") + body[i];
  return text + "]}";
}

// An engine of `text` with a driver under "openai" (the agent) and one under
// "groq" (its helpers).
struct Fixture {
  std::shared_ptr<OrvalinEngine> engine;
  std::shared_ptr<FakeDriver> main_model = std::make_shared<FakeDriver>();
  std::shared_ptr<FakeDriver> helper_model = std::make_shared<FakeDriver>();

  explicit Fixture(std::string_view text) : engine(OrvalinEngine::create(engine_test::definition(text))) {
    engine->register_driver("openai", main_model);
    engine->register_driver("groq", helper_model);
  }
};

// Runs `op` as a task of the pool and waits for its outcome.
using testing::await_task;

// The engine is held by the coroutine frame for the whole call.
inline asio::awaitable<Result<CallOutcome>> workflow_of(std::shared_ptr<OrvalinEngine> engine, Json payload) {
  co_return co_await execute_workflow(*engine, std::move(payload));
}
inline asio::awaitable<Result<CallOutcome>> helper_of(std::shared_ptr<OrvalinEngine> engine, Json payload) {
  co_return co_await execute_helper(*engine, std::move(payload));
}
inline asio::awaitable<Result<TurnOutcome>> intents_of(std::shared_ptr<OrvalinEngine> engine) {
  co_return co_await process_intents(*engine);
}
inline asio::awaitable<Result<void>> run_of(std::shared_ptr<OrvalinEngine> engine, std::optional<Json> input,
                                            std::optional<std::vector<std::string>> stack) {
  co_return co_await engine->run(std::move(input), std::move(stack));
}

inline Result<CallOutcome> run_workflow(const std::shared_ptr<OrvalinEngine>& engine, std::string_view payload) {
  return await_task(workflow_of(engine, Json::parse(payload)));
}
inline Result<CallOutcome> run_helper(const std::shared_ptr<OrvalinEngine>& engine, std::string_view payload) {
  return await_task(helper_of(engine, Json::parse(payload)));
}
inline Result<void> run_agent(const std::shared_ptr<OrvalinEngine>& engine, std::optional<Json> input = Json("hi"),
                              std::optional<std::vector<std::string>> stack = std::nullopt) {
  return await_task(run_of(engine, std::move(input), std::move(stack)));
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().text();
}

// The session's agent stack.
inline std::vector<std::string> stack_of(OrvalinEngine& engine) {
  return engine_state(engine).run_state.session->with([](const SessionState& s) { return s.stack; });
}

// A thread-safe log of the values a tool handler received; it answers
// {"got": value}.
struct ToolLog {
  std::mutex mutex;
  std::vector<Json> received;

  std::vector<Json> all() {
    std::lock_guard lock(mutex);
    return received;
  }
};

inline std::shared_ptr<ToolLog> register_echo(OrvalinEngine& engine, std::string name) {
  auto log = std::make_shared<ToolLog>();
  engine.register_tool(std::move(name), make_tool_handler([log](Json args) -> asio::awaitable<ToolResult> {
                         {
                           std::lock_guard lock(log->mutex);
                           log->received.push_back(args);
                         }
                         co_return Json{{"got", args}};
                       }));
  return log;
}

// Middleware events, parsed, in arrival order.
struct EventLog {
  std::mutex mutex;
  std::vector<Json> events;

  std::vector<Json> of_type(std::string_view type) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const Json& e : events) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e.value("type", ""));
    return out;
  }
};

inline std::shared_ptr<EventLog> attach_events(OrvalinEngine& engine) {
  auto log = std::make_shared<EventLog>();
  engine.on_middleware_event(
      make_middleware_handler([log](std::string text) -> asio::awaitable<std::optional<std::string>> {
        {
          std::lock_guard lock(log->mutex);
          log->events.push_back(Json::parse(text));
        }
        co_return std::nullopt;
      }));
  return log;
}

// Intent handler calls: (kind, payload, agent).
struct IntentLog {
  std::mutex mutex;
  std::vector<std::tuple<std::string, Json, std::string>> calls;

  std::vector<std::string> kinds_for(std::string_view agent) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [kind, payload, who] : calls) {
      if (who == agent) out.push_back(kind);
    }
    return out;
  }
};

inline std::shared_ptr<IntentLog> attach_intents(OrvalinEngine& engine) {
  auto log = std::make_shared<IntentLog>();
  engine.on_intent(make_intent_handler(
      [log](std::string kind, Json payload, std::string agent) -> asio::awaitable<std::optional<IntentControl>> {
        {
          std::lock_guard lock(log->mutex);
          log->calls.emplace_back(std::move(kind), std::move(payload), std::move(agent));
        }
        co_return std::nullopt;
      }));
  return log;
}

}  // namespace orvalin::flow_test
