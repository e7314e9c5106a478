// Reply readers and middleware firing. The coroutines run on an
// asio::io_context in the test thread.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <vector>

#include "json/writer.h"
#include "middleware/parsing.h"

// The expected records are written with designated initializers that name
// only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalin {
namespace parsing_test {

// Parses JSON text into a value, so replies and expected values can be written as JSON literals.
Json J(const char* text) { return Json::parse(text); }

using parsing::parse_error_response;
using parsing::parse_intent_control_response;
using parsing::parse_llm_start_response;

TEST(ParseLlmStartResponse, Replies) {
  using R = LlmStartMiddlewareResult;
  struct Case {
    const char* reply;
    R result;
  } cases[] = {
      {R"("Summarise briefly")", R{.prompt = "Summarise briefly"}},
      {R"({"stack":["main",1,null]})", R{.stack = std::vector<std::string>{"main"}}},
      {R"({"stack":["a",2,"b"]})", R{.stack = std::vector<std::string>{"a", "b"}}},
      {R"({"stack":[]})", R{.stack = std::vector<std::string>{}}},
      {R"({"stack":[1]})", R{.stack = std::vector<std::string>{}}},
      {R"({"stack":"main"})", R{}},
      {R"({"config":null})", R{.overrides = {.config = Json()}}},
      {R"({"config":3})", R{.overrides = {.config = J("3")}}},
      {R"({"headers":null})", R{.overrides = {.headers = Json()}}},
      {R"({"model":5})", R{}},
      {R"({"prompt":null})", R{}},
      {"3", R{}},
      {"[]", R{}},
      {"null", R{}},
      {"true", R{}},
      {"{}", R{}},
      {R"({"prompt":"p","stack":["s"],"config":{"t":1},"provider":"groq","model":"m","url":"u",)"
       R"("headers":{"h":"v"},"api_key":"k","other":1})",
       R{.prompt = "p",
         .stack = std::vector<std::string>{"s"},
         .overrides = {.model = "m",
                       .provider = "groq",
                       .config = J(R"({"t":1})"),
                       .url = "u",
                       .headers = J(R"({"h":"v"})"),
                       .api_key = "k"}}},
      {R"({"provider":1,"url":[],"api_key":{}})", R{}},
  };
  // Each reply is checked against the whole record through the defaulted `==`, so any extra field
  // a reader sets fails the case. {"stack":[1]} shows that an array with no strings still yields a
  // present, empty stack.
  for (const Case& c : cases) EXPECT_TRUE(parse_llm_start_response(J(c.reply)) == c.result) << c.reply;
  // "config" keeps its number kind.
  EXPECT_TRUE(parse_llm_start_response(J(R"({"config":1.0})")).overrides.config->is_number_float());
}

TEST(ParseErrorResponse, Replies) {
  using R = ErrorMiddlewareResult;
  struct Case {
    const char* reply;
    R result;
  } cases[] = {
      {R"({"swallow":true})", R{.swallow = true}},
      {R"({"swallow":"true"})", R{}},
      {R"({"swallow":1})", R{}},
      {R"({"swallow":false})", R{}},
      {R"("swallow")", R{}},
      {"null", R{}},
      {"[true]", R{}},
      {R"({"forceStart":"llm_start","model":"m2"})", R{.force_start = "llm_start", .overrides = {.model = "m2"}}},
      {R"({"forceStart":"Run_Start "})", R{.force_start = "Run_Start "}},
      {R"({"forceStart":5})", R{}},
      {R"({"config":null,"headers":{"a":"b"}})", R{.overrides = {.config = Json(), .headers = J(R"({"a":"b"})")}}},
      {R"({"swallow":true,"provider":"gemini","url":"u","api_key":"k","force_start":"llm_start"})",
       R{.swallow = true, .overrides = {.provider = "gemini", .url = "u", .api_key = "k"}}},
  };
  // The snake_case key "force_start" is ignored; only "forceStart" is read. Its string is kept
  // unnormalised, for example "Run_Start " with case and trailing space intact.
  for (const Case& c : cases) EXPECT_TRUE(parse_error_response(J(c.reply)) == c.result) << c.reply;
}

TEST(ParseIntentControlResponse, Replies) {
  struct Case {
    const char* reply;
    std::optional<IntentControl> decision;
  } cases[] = {
      {R"({"skip":true,"result":1})", IntentControl::Skip{}},
      {R"({"skip":true})", IntentControl::Skip{}},
      {R"({"skip":false,"result":1})", IntentControl::Override{J("1")}},
      {R"({"result":1})", IntentControl::Override{J("1")}},
      {R"({"result":null})", IntentControl::Override{Json()}},
      {R"({"skip":false,"result":null})", IntentControl::Override{Json()}},
      {R"({"result":{}})", IntentControl::Override{Json::object()}},
      {R"({"skip":1})", std::nullopt},
      {"{}", std::nullopt},
      {R"("skip")", std::nullopt},
      {"[1]", std::nullopt},
      {"null", std::nullopt},
  };
  // A true "skip" wins over any "result". Without it, a "result" member of any value, null
  // included, is an override. A non-boolean "skip" or a non-object reply yields no decision.
  for (const Case& c : cases) EXPECT_EQ(parse_intent_control_response(J(c.reply)), c.decision) << c.reply;
}

// ---- firing ----

// Runs `op` to completion on `io`; a coroutine that ends by an exception
// fails the test.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // Stays empty if the coroutine fails or never completes. The caller then gets `T{}` after the
  // test has already been marked failed.
  std::optional<T> out;
  // The completion handler receives the exception alongside a default value of T, so the exception
  // is checked first.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    EXPECT_FALSE(e) << "coroutine ended by an exception";
    out = std::move(value);
  });
  // `run` returns once the context is out of work, and a stopped context would return immediately
  // again. Restarting lets one io_context serve several calls in a row.
  io.restart();
  io.run();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : T{};
}

void run(asio::io_context& io, asio::awaitable<void> op) {
  bool done = false;
  // The void form receives only the exception pointer. `done` shows the coroutine reached its end.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    EXPECT_FALSE(e) << "coroutine ended by an exception";
    done = true;
  });
  io.restart();
  io.run();
  EXPECT_TRUE(done);
}

// A handler that records every event text and answers `reply`.
struct Recorder {
  // The list is shared, so every copy of the handler, including one copied away by the sender,
  // records into the list the test reads.
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  MiddlewareHandler handler(std::optional<std::string> reply) const {
    return make_middleware_handler(
        [seen = seen, reply](std::string event) -> asio::awaitable<std::optional<std::string>> {
          seen->push_back(std::move(event));
          co_return reply;
        });
  }
};

EventContext main_context() { return make_event_context("main", {}, "main", std::nullopt, std::nullopt); }

TEST(FireMiddlewareText, ReplyTexts) {
  asio::io_context io;
  struct Case {
    std::optional<std::string> reply_text;
    // The expected reply's compact form. Null means the call must give no reply at all.
    const char* reply;  // null: no reply
  } cases[] = {
      {"null", "null"},
      {"\"x\"", "\"x\""},
      {" {} ", "{}"},
      {"\n{\"a\":[1,2.0]}\t", R"({"a":[1,2.0]})"},
      {"{} x", nullptr},
      {"{}{}", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"{", nullptr},
      {"nul", nullptr},
      {std::nullopt, nullptr},
  };
  // A fresh Recorder per case, so exactly one event is seen per call.
  for (const Case& c : cases) {
    Recorder recorder;
    const std::string label = c.reply_text ? "\"" + *c.reply_text + "\"" : "(no text)";
    std::optional<Json> reply =
        run(io, parsing::fire_middleware_text(R"({"type":"x","b":[1,2.5]})", recorder.handler(c.reply_text)));
    // The handler is called exactly once, even when its reply is then rejected.
    ASSERT_EQ(recorder.seen->size(), 1u) << label;
    // The event text reaches the handler unchanged, including the "2.5".
    EXPECT_EQ((*recorder.seen)[0], R"({"type":"x","b":[1,2.5]})") << label;
    if (c.reply == nullptr) {
      EXPECT_FALSE(reply.has_value()) << label;
    } else {
      ASSERT_TRUE(reply.has_value()) << label;
      // The parsed reply keeps its number kinds. For example, "2.0" comes back as 2.0, not 2.
      EXPECT_EQ(write_compact(*reply), c.reply) << label;
    }
  }
}

TEST(FireMiddlewareText, NoHandler) {
  asio::io_context io;
  // A null handler gives no reply without anything being called.
  EXPECT_EQ(run(io, parsing::fire_middleware_text(R"({"type":"x"})", nullptr)), std::nullopt);
  // A handler cell holding an empty function is no handler either.
  EXPECT_EQ(run(io, parsing::fire_middleware_text("{}", make_middleware_handler(MiddlewareFn()))), std::nullopt);
  // Every writer's output, passed with no handler, gives no reply.
  EXPECT_EQ(run(io, parsing::fire_middleware_text(write_intent_event("t", main_context(), J("{}")), nullptr)),
            std::nullopt);
  EXPECT_EQ(run(io, parsing::fire_middleware_text(write_error_event(std::nullopt, main_context(), J("{}")), nullptr)),
            std::nullopt);
  EXPECT_EQ(run(io, parsing::fire_middleware_text(write_llm_start_event("p", main_context()), nullptr)), std::nullopt);
  EXPECT_EQ(run(io, parsing::fire_middleware_text(write_run_start_event("{}", main_context()), nullptr)),
            std::nullopt);
  EXPECT_EQ(run(io, parsing::fire_middleware_text(write_llm_end_event(J("{}"), J("{}"), main_context()), nullptr)),
            std::nullopt);
  EXPECT_EQ(run(io, parsing::fire_middleware_text(write_run_complete_event("{}", main_context()), nullptr)),
            std::nullopt);
}

// Each event is sent as its writer wrote it, and its reply is read by the
// reader of that event.
TEST(FireMiddlewareText, Steps) {
  asio::io_context io;
  const std::string c =
      R"({"activeAgent":"main","stack":[],"rootAgent":"main","systemPrompt":null,"rawBlock":null})";

  {  // A bare string is the new prompt for llm_start.
    Recorder r;
    std::optional<Json> reply =
        run(io, parsing::fire_middleware_text(write_llm_start_event("Hi", main_context()), r.handler("\"x\"")));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(parse_llm_start_response(*reply) == LlmStartMiddlewareResult{.prompt = "x"});
    EXPECT_EQ(r.seen->at(0), R"({"type":"llm_start","prompt":"Hi","context":)" + c + "}");
  }
  {  // A reply of the wrong shape is still a reply: all fields absent.
    Recorder r;
    std::optional<Json> reply =
        run(io, parsing::fire_middleware_text(write_llm_start_event("Hi", main_context()), r.handler("null")));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(parse_llm_start_response(*reply) == LlmStartMiddlewareResult{});
  }
  {  // ... and nothing for an intent.
    Recorder r;
    // One Recorder serves both replies, so only the first recorded event is checked.
    for (const char* text : {"\"x\"", "null"}) {
      std::optional<Json> reply =
          run(io, parsing::fire_middleware_text(write_intent_event("t", main_context(), J("1")), r.handler(text)));
      ASSERT_TRUE(reply.has_value()) << text;
      // Neither a bare string nor null carries a decision, so the intent proceeds.
      EXPECT_EQ(parsing::parse_intent_control_response(*reply), std::nullopt) << text;
    }
    EXPECT_EQ(r.seen->at(0), R"({"type":"intent","name":"t","context":)" + c + R"(,"value":1})");
  }
  {
    Recorder r;
    std::optional<Json> reply = run(io, parsing::fire_middleware_text(write_intent_event("t", main_context(), J("{}")),
                                                                      r.handler(R"({"skip":false,"result":[1]})")));
    ASSERT_TRUE(reply.has_value());
    // "skip":false does not block the override, and the array [1] becomes the result.
    EXPECT_EQ(parsing::parse_intent_control_response(*reply),
              std::optional<IntentControl>(IntentControl::Override{J("[1]")}));
  }
  {  // The error reply comes back as it is; a bare string holds no decision.
    Recorder r;
    std::optional<Json> reply = run(
        io, parsing::fire_middleware_text(write_error_event(std::nullopt, main_context(), J(R"({"message":"m"})")),
                                          r.handler("\"x\"")));
    ASSERT_TRUE(reply.has_value());
    // The firing step does not interpret the reply; the error reader sees the raw string "x".
    EXPECT_EQ(*reply, Json("x"));
    EXPECT_TRUE(parse_error_response(*reply) == ErrorMiddlewareResult{});
    EXPECT_EQ(r.seen->at(0), R"({"type":"error","session":null,"context":)" + c + R"(,"error":{"message":"m"}})");
  }
  {
    Recorder r;
    std::optional<Json> reply = run(io, parsing::fire_middleware_text(write_run_start_event("[]", main_context()),
                                                                      r.handler(R"({"session":{"turns":[]}})")));
    ASSERT_TRUE(reply.has_value());
    // The run_start reply is passed back as parsed. Reading a "session" out of it is not done
    // here.
    EXPECT_EQ(write_compact(*reply), R"({"session":{"turns":[]}})");
    // The session text "[]" is embedded as a bare array.
    EXPECT_EQ(r.seen->at(0), R"({"type":"run_start","session":[],"context":)" + c + "}");
  }
  {  // Notifications are sent as written and their replies dropped.
    Recorder r;
    // The template form of `run` returns the reply, which this block ignores. Only the sent texts
    // are checked.
    run(io, parsing::fire_middleware_text(write_llm_end_event(J(R"({"a":1})"), J("null"), main_context()),
                                          r.handler("{}")));
    run(io, parsing::fire_middleware_text(write_run_complete_event("{}", main_context()), r.handler("{}")));
    // Both notifications reached the handler, in the order fired.
    ASSERT_EQ(r.seen->size(), 2u);
    EXPECT_EQ(r.seen->at(0), R"({"type":"llm_end","response":{"a":1,"metadata":null},"context":)" + c + "}");
    EXPECT_EQ(r.seen->at(1), R"({"type":"run_complete","session":{},"context":)" + c + "}");
  }
}

// A one-shot gate (a channel carrying an int: Asio 1.22 cannot build a
// channel whose signature holds the error code alone).
using Gate = asio::experimental::channel<void(asio::error_code, int)>;

// A handler that answers only once `gate` opens; `alive` lives as long as
// the handler's function does.
MiddlewareHandler gated_handler(std::shared_ptr<Gate> gate, std::shared_ptr<int> alive, std::string reply) {
  // The lambda owns `gate`, `alive` and `reply`. They live only as long as some copy of the
  // handler's function does.
  return make_middleware_handler(
      [gate, alive, reply](std::string) -> asio::awaitable<std::optional<std::string>> {
        // Suspends until a value is sent into the gate. Until then, the call waiting on this
        // handler stays pending.
        co_await gate->async_receive(asio::use_awaitable);
        // Reads the captures after the wait: the function must still be alive.
        co_return reply + std::string(*alive == 7 ? "" : " ");
      });
}

TEST(FireMiddlewareText, HandlerClearedWhilePending) {
  asio::io_context io;
  // A channel with room for one value, so `try_send` succeeds whether or not the receiver is
  // already waiting.
  auto gate = std::make_shared<Gate>(io, 1);
  auto alive = std::make_shared<int>(7);
  std::weak_ptr<int> watch = alive;
  // After the move, the handler's captured copy holds the only strong reference to `alive`, and
  // `watch` can see it being released.
  MiddlewareHandler cell = gated_handler(gate, std::move(alive), R"({"result":1})");

  std::optional<std::optional<Json>> pending;
  std::optional<std::optional<Json>> next;
  // The sender copies the handler out of its cell, as the engine does.
  asio::co_spawn(io, parsing::fire_middleware_text("{}", cell),
                 [&](std::exception_ptr e, std::optional<Json> reply) {
                   EXPECT_FALSE(e);
                   pending = std::move(reply);
                 });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Clearing the cell does not release the function: the pending call's copy still holds it,
        // as the next line checks.
        cell.reset();  // the host clears its handler while the event waits
        EXPECT_FALSE(watch.expired());
        // The cleared cell is now null, so this call returns no reply at once without waiting on
        // the gate.
        next = co_await parsing::fire_middleware_text("{}", cell);
        // Opening the gate lets the first, still-pending handler finish with its reply.
        gate->try_send(asio::error_code{}, 0);
      },
      asio::detached);
  // Runs until both coroutines have finished and no work remains.
  io.run();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::nullopt);  // the next event finds no handler
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending->has_value());
  // The pending event still gets the reply of the handler it was fired with.
  EXPECT_EQ(write_compact(**pending), R"({"result":1})");
  // Once the first call finished, its copy of the handler was destroyed, releasing `alive`.
  EXPECT_TRUE(watch.expired());  // the copy went with the finished call
}

// Cancelling the caller drops the handler's wait: no reply is made up, and
// the handler's state is released.
TEST(FireMiddlewareText, CancelledWhilePending) {
  asio::io_context io;
  auto gate = std::make_shared<Gate>(io, 1);
  auto alive = std::make_shared<int>(7);
  std::weak_ptr<int> watch = alive;
  asio::cancellation_signal signal;
  bool finished = false;
  bool failed = false;
  // The gate is never opened, so the handler can only end by cancellation.
  asio::co_spawn(io, parsing::fire_middleware_text("{}", gated_handler(gate, std::move(alive), "{}")),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<Json>) {
                   finished = true;
                   failed = static_cast<bool>(e);
                 }));
  // Runs the ready work without blocking, so the call reaches the gate wait and stays suspended.
  io.poll();
  EXPECT_FALSE(finished);
  // A terminal cancellation stops the gate wait it reaches.
  signal.emit(asio::cancellation_type::terminal);
  // The cancelled wait throws, and the exception unwinds the coroutine to its completion handler.
  io.run();
  EXPECT_TRUE(finished);
  // The cancellation arrives as an exception, not as an empty or made-up reply.
  EXPECT_TRUE(failed);
  // Unwinding destroyed the coroutine frames and the handler copy they held, so `alive` is
  // released.
  EXPECT_TRUE(watch.expired());
}

}  // namespace parsing_test
}  // namespace orvalin
