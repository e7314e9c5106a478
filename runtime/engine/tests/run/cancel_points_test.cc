// A run cancelled at each kind of point where it waits: the response head,
// between two stream pieces, inside a tool, intent or middleware handler,
// during the pause before an empty answer is asked again, and queued behind
// another run of the same engine. Every time: the run unwinds (no handler
// frame left, the engine held by nobody else), an open transfer is dropped
// before the server has sent the rest, nothing more happens (no request,
// tool call, middleware event, intent or structured event), no "error"
// event or "stream_error" line, and the next run of the engine succeeds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/internal/engine_state.h"
#include "engine/tests/run/cancel_test_util.h"
#include "engine/tests/run/native_test_util.h"

namespace orvalin {
namespace cancel_points_test {

using namespace cancel_test;

constexpr std::string_view kToolBlock = "[tool_call: search]\nq: x\n[/tool_call]\n";

std::string sse(std::string_view document) { return "data: " + std::string(document) + "\n\n"; }

// One engine on the real driver and a loopback server.
struct Bench {
  explicit Bench(bool native)
      : native(native), engine(engine_for(server, native ? native_test::native_agent() : run_test::agent_text())) {}

  const bool native;
  Script script;
  LoopbackServer server{[this](const RecordedRequest& req) { return script(req); }};
  std::shared_ptr<OrvalinEngine> engine;
  std::shared_ptr<Record> rec = record(*engine);
  std::shared_ptr<Hold> hold = std::make_shared<Hold>();
  // Never opened: a piece behind it stays with the server.
  std::shared_ptr<Gate> never = std::make_shared<Gate>();

  // `first` answers the cancelled run, "fine" the run after it.
  void answer_with(Reply first) {
    script.set([first = std::move(first)](const RecordedRequest& req) {
      if (last_input(req) == "next") return answer({"fine"});
      return first;
    });
  }

  // An answer calling the tool "search". Under the block protocol the call
  // is run once the stream has ended; a native call is run as soon as its
  // finish arrives, while the server keeps the end marker back.
  Reply tool_call() const {
    if (!native) return answer({"Let me look.\n", std::string(kToolBlock)});
    Reply r = Reply::sse(
        {sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function",)"
             R"("function":{"name":"tool_search","arguments":"{\"q\":\"x\"}"}}]}}]})"),
         sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"), sse("[DONE]")});
    r.pieces.back().gate = never;
    return r;
  }
};

// The kinds of wait, each with the protocol that puts it before or after
// the end of the stream.
struct Point {
  enum Wait { Head, BetweenPieces, Tool, Intent, Middleware, RetryPause };
  const char* name;
  Wait wait;
  bool native = false;
  const char* event = "";  // the middleware event held
};

const std::vector<Point> kPoints = {
    {"awaiting the response head", Point::Head},
    {"between stream pieces", Point::BetweenPieces},
    {"inside a tool handler, stream ended", Point::Tool},
    {"inside a tool handler, stream open", Point::Tool, true},
    {"inside an intent handler, stream ended", Point::Intent},
    {"inside an intent handler, stream open", Point::Intent, true},
    {"inside the run_start middleware", Point::Middleware, false, "run_start"},
    {"inside the llm_start middleware", Point::Middleware, false, "llm_start"},
    {"inside the intent middleware, stream ended", Point::Middleware, false, "intent"},
    {"inside the intent middleware, stream open", Point::Middleware, true, "intent"},
    {"inside the llm_end middleware", Point::Middleware, false, "llm_end"},
    {"during the pause before an empty answer is asked again", Point::RetryPause},
};

// Scripts the server and installs the hold of `point`; returns the number
// of pieces of the reply that is still open at the point, 0 when no
// transfer is open there.
std::size_t arrange(Bench& b, const Point& point) {
  Reply reply;
  switch (point.wait) {
    case Point::Head:
      reply = answer({"late"});
      reply.head_delay = 60s;
      break;
    case Point::BetweenPieces:
      reply = answer({"Hel", "lo"});
      reply.pieces[1].gate = b.never;
      break;
    case Point::Tool:
      reply = b.tool_call();
      b.rec->on_tool = [hold = b.hold] { return hold_here(hold); };
      break;
    case Point::Intent:
      reply = b.tool_call();
      b.rec->on_intent = [hold = b.hold](std::string kind) { return hold_if(kind == "tool_call", hold); };
      break;
    case Point::Middleware:
      reply = point.event == std::string_view("intent") ? b.tool_call() : answer({"Hi"});
      b.rec->on_event = [type = std::string(point.event), hold = b.hold](std::string t) {
        return hold_if(t == type && hold->entered == 0, hold);
      };
      break;
    case Point::RetryPause:
      reply = answer({});
      break;
  }
  // Every native point waits before the end marker.
  const bool open = point.wait == Point::Head || point.wait == Point::BetweenPieces || point.native;
  const std::size_t pieces = reply.pieces.size();
  b.answer_with(std::move(reply));
  return open ? pieces : 0;
}

// True once the run waits at `point`.
bool reached(Bench& b, const Point& point) {
  switch (point.wait) {
    case Point::Head:
      return b.server.request_count() == 1;
    case Point::BetweenPieces:
      // A block-protocol answer's text is the orchestrator's alone while it
      // streams; a native one's is the turn's raw text.
      return b.engine->streamed_text() == "Hel" ||
             engine_state(*b.engine).turn_state.raw_response_text->get() == "Hel";
    case Point::RetryPause:
      return b.rec->count_of("llm_end") == 1;
    default:
      return b.hold->entered == 1;
  }
}

// What every cancelled run must leave behind, then the next run.
void check_after_cancellation(Bench& b, const Counts& at_cancel, std::size_t open_pieces) {
  // Nothing of the run is left: no handler frame, no other holder of the
  // engine, the run lock free.
  EXPECT_TRUE(eventually([&] { return b.hold->inside == 0; }));
  EXPECT_TRUE(eventually([&] { return b.engine.use_count() == 1; })) << b.engine.use_count();
  EXPECT_FALSE(run_lock(*b.engine).is_locked());

  std::vector<Exchange> exchanges = b.server.exchanges();
  if (open_pieces > 0) {
    ASSERT_TRUE(b.server.wait_for_disconnects(1));
    exchanges = b.server.exchanges();
    ASSERT_FALSE(exchanges.empty());
    const Exchange& open = exchanges.back();
    EXPECT_TRUE(open.client_disconnected);
    EXPECT_FALSE(open.completed);
    EXPECT_LT(open.pieces_sent, open_pieces);
  } else {
    // Every answer was read to its end.
    EXPECT_TRUE(eventually([&] {
      for (const Exchange& ex : b.server.exchanges()) {
        if (!ex.completed) return false;
      }
      return true;
    }));
    EXPECT_EQ(b.server.disconnects(), 0u);
  }

  // Nothing happened since the cancellation.
  EXPECT_EQ(counts(b.server, *b.engine, *b.rec), at_cancel);
  for (const std::string& type : b.rec->event_types()) {
    EXPECT_NE(type, "error");
    EXPECT_NE(type, "run_complete");
  }
  for (const std::string& name : structured_names(*b.engine)) EXPECT_NE(name, "stream_error");

  // The next run: nothing held any more, the lock free.
  b.rec->on_event = nullptr;
  b.rec->on_intent = nullptr;
  b.rec->on_tool = nullptr;
  const std::size_t before = b.server.request_count();
  StartedRun next = start_run(b.engine, Json("next"));
  Ending next_end = ending(next);
  ASSERT_FALSE(next_end.cancelled);
  ASSERT_TRUE(next_end.result) << next_end.result.error().text();
  EXPECT_EQ(run_test::turns(*b.engine).back().model_response, "fine");
  exchanges = b.server.exchanges();
  ASSERT_EQ(exchanges.size(), before + 1);
  EXPECT_EQ(last_input(exchanges.back().request), "next");
  EXPECT_EQ(b.rec->count_of("run_complete"), 1u);
  EXPECT_EQ(b.rec->count_of("error"), 0u);
}

TEST(CancelPointsTest, EachKindOfWait) {
  for (const Point& point : kPoints) {
    SCOPED_TRACE(point.name);
    Bench b(point.native);
    const std::size_t open_pieces = arrange(b, point);
    StartedRun run = start_run(b.engine, Json("first"));
    ASSERT_TRUE(eventually([&] { return reached(b, point); }))
        << ::testing::PrintToString(b.rec->event_types()) << ::testing::PrintToString(b.rec->intents);
    const Counts at_cancel = counts(b.server, *b.engine, *b.rec);
    run.handle.cancel();
    Ending end = ending(run);
    ASSERT_TRUE(end.cancelled);
    EXPECT_TRUE(is_cancellation(end.code)) << end.code.message();
    check_after_cancellation(b, at_cancel, open_pieces);
  }
}

TEST(CancelPointsTest, QueuedBehindAnotherRun) {
  Bench b(false);
  // "A": a tool call (held in the tool), then an answer to its result. "B"
  // would be answered at once.
  b.script.set([](const RecordedRequest& req) {
    const std::string input = last_input(req);
    if (input.rfind("[result]", 0) == 0) return answer({"Found."});
    if (input == "A") return answer({std::string(kToolBlock)});
    return answer({"fine"});
  });
  b.rec->on_tool = [hold = b.hold] { return hold_here(hold); };

  StartedRun a = start_run(b.engine, Json("A"));
  ASSERT_TRUE(eventually([&] { return b.hold->entered == 1; }));
  StartedRun queued = start_run(b.engine, Json("B"));
  ASSERT_TRUE(eventually([&] { return run_lock(*b.engine).waiting() == 1; }));
  const Counts at_cancel = counts(b.server, *b.engine, *b.rec);
  queued.handle.cancel();
  Ending queued_end = ending(queued);
  ASSERT_TRUE(queued_end.cancelled);
  EXPECT_TRUE(is_cancellation(queued_end.code)) << queued_end.code.message();
  EXPECT_EQ(run_lock(*b.engine).waiting(), 0u);
  EXPECT_EQ(counts(b.server, *b.engine, *b.rec), at_cancel);
  EXPECT_FALSE(a.ready());

  // "A" goes on to its end; "B" never started.
  b.hold->release();
  Ending a_end = ending(a);
  ASSERT_FALSE(a_end.cancelled);
  ASSERT_TRUE(a_end.result) << a_end.result.error().text();
  for (const Exchange& ex : b.server.exchanges()) EXPECT_NE(last_input(ex.request), "B");
  EXPECT_EQ(b.rec->count_of("run_start"), 1u);
  EXPECT_EQ(b.rec->count_of("run_complete"), 1u);
  for (const Turn& t : run_test::turns(*b.engine)) EXPECT_NE(t.input, "B");
  EXPECT_EQ(b.server.disconnects(), 0u);

  // And the next run.
  b.rec->on_tool = nullptr;
  StartedRun next = start_run(b.engine, Json("next"));
  Ending next_end = ending(next);
  ASSERT_FALSE(next_end.cancelled);
  ASSERT_TRUE(next_end.result) << next_end.result.error().text();
  EXPECT_EQ(run_test::turns(*b.engine).back().model_response, "fine");
  EXPECT_EQ(b.rec->count_of("error"), 0u);
  EXPECT_TRUE(eventually([&] { return b.engine.use_count() == 1; }));
}

}  // namespace cancel_points_test
}  // namespace orvalin
