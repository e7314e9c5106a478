// Many runs at once, cancelled at random moments: 200 runs over 50 engines
// (four queued on each), repeated 20 times, with short pauses in the stream,
// the tool, the intent handler and the middleware so the cancellations land
// at every kind of wait. Afterwards no run is left holding anything, every
// transfer has ended or was dropped, no "error" event or "stream_error" line
// was written, and every engine runs again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/internal/engine_state.h"
#include "engine/tests/run/cancel_test_util.h"

namespace orvalin {
namespace cancel_random_test {

using namespace cancel_test;

constexpr int kEngines = 50;
constexpr int kRunsPerEngine = 4;
constexpr int kRepetitions = 20;

// The inputs a run may get, answered by `reply` below.
const std::vector<std::string> kKinds = {"tool", "text", "slow", "empty"};

Reply reply(const RecordedRequest& req) {
  const std::string input = last_input(req);
  if (input.rfind("[result]", 0) == 0) return answer({"Fou", "nd."}, 1ms);
  if (input == "tool") return answer({"Look.\n", "[tool_call: search]\nq: x\n[/tool_call]\n", "done"}, 1ms);
  if (input == "slow") {
    Reply r = answer({"s", "l", "o", "w"}, 2ms);
    r.head_delay = 3ms;
    return r;
  }
  // Asked again 250 ms later, twice: such runs are always cancelled.
  if (input == "empty") return answer({});
  return answer({"a", "b", "c"}, 1ms);
}

// A pause of 0 to `max` ms (each one a point where a cancellation may land),
// counted while it lasts.
struct Pauses {
  std::atomic<unsigned> next{1};
  std::atomic<int> inside{0};

  std::chrono::milliseconds draw(unsigned max) {
    unsigned x = next.fetch_add(1) * 2654435761u;
    return std::chrono::milliseconds((x >> 16) % (max + 1));
  }
};

asio::awaitable<void> counted_pause(std::shared_ptr<Pauses> pauses, std::chrono::milliseconds d) {
  ++pauses->inside;
  struct Leave {
    Pauses& p;
    ~Leave() { --p.inside; }
  } leave{*pauses};
  co_await pause_for(d);
}

struct Engine {
  std::shared_ptr<OrvalinEngine> engine;
  std::shared_ptr<Record> rec;
};

TEST(CancelRandomTest, ManyRunsCancelledAtRandomMoments) {
  LoopbackServer server(reply);
  auto pauses = std::make_shared<Pauses>();
  std::vector<Engine> engines;
  for (int i = 0; i < kEngines; ++i) {
    Engine e{engine_for(server), nullptr};
    e.rec = record(*e.engine);
    e.rec->on_tool = [pauses] { return counted_pause(pauses, pauses->draw(2)); };
    e.rec->on_intent = [pauses](std::string) { return counted_pause(pauses, pauses->draw(1)); };
    e.rec->on_event = [pauses](std::string) { return counted_pause(pauses, pauses->draw(1)); };
    engines.push_back(std::move(e));
  }

  std::size_t cancelled = 0;
  std::size_t completed = 0;
  std::size_t seen_exchanges = 0;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep));
    std::mt19937 rng(1000 + rep);

    struct Planned {
      StartedRun run;
      std::chrono::microseconds cancel_at{-1};  // negative: never cancelled
    };
    std::vector<Planned> runs;
    runs.reserve(kEngines * kRunsPerEngine);
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRunsPerEngine; ++r) {
      for (Engine& e : engines) {
        const std::string& kind = kKinds[rng() % kKinds.size()];
        Planned p;
        // One run in ten goes to its end, unless it would wait 500 ms for
        // empty answers.
        if (kind == "empty" || rng() % 10 != 0) p.cancel_at = std::chrono::microseconds(rng() % 30000);
        p.run = start_run(e.engine, Json(kind));
        runs.push_back(std::move(p));
      }
    }

    // Cancel in time order.
    std::vector<Planned*> order;
    for (Planned& p : runs) {
      if (p.cancel_at.count() >= 0) order.push_back(&p);
    }
    std::sort(order.begin(), order.end(), [](Planned* a, Planned* b) { return a->cancel_at < b->cancel_at; });
    for (Planned* p : order) {
      std::this_thread::sleep_until(start + p->cancel_at);
      p->run.handle.cancel();
    }

    for (Planned& p : runs) {
      Ending end = ending(p.run);
      if (end.cancelled) {
        ++cancelled;
        EXPECT_TRUE(is_cancellation(end.code)) << end.code.message();
      } else {
        ++completed;
        EXPECT_TRUE(end.result) << end.result.error().text();
      }
    }

    // Nothing is left running or holding an engine.
    EXPECT_TRUE(eventually([&] { return pauses->inside == 0; }));
    for (Engine& e : engines) {
      EXPECT_TRUE(eventually([&] { return e.engine.use_count() == 1; }));
      EXPECT_FALSE(run_lock(*e.engine).is_locked());
      EXPECT_EQ(run_lock(*e.engine).waiting(), 0u);
      EXPECT_EQ(e.rec->count_of("error"), 0u);
      for (const std::string& name : structured_names(*e.engine)) ASSERT_NE(name, "stream_error");
      e.engine->clear_session();
    }
    // Every transfer of this repetition ended: written whole, or dropped by
    // the client before the server had sent the rest.
    std::vector<Exchange> exchanges;
    EXPECT_TRUE(eventually([&] {
      exchanges = server.exchanges();
      for (std::size_t i = seen_exchanges; i < exchanges.size(); ++i) {
        if (!exchanges[i].completed && !exchanges[i].client_disconnected) return false;
      }
      return true;
    }));
    seen_exchanges = exchanges.size();
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(cancelled, 0u);
  EXPECT_GT(completed, 0u);

  // Every engine runs again.
  for (Engine& e : engines) {
    e.rec->on_tool = nullptr;
    e.rec->on_intent = nullptr;
    e.rec->on_event = nullptr;
  }
  std::vector<StartedRun> next;
  for (Engine& e : engines) next.push_back(start_run(e.engine, Json("tool")));
  for (StartedRun& r : next) {
    Ending end = ending(r);
    ASSERT_FALSE(end.cancelled);
    EXPECT_TRUE(end.result) << end.result.error().text();
  }
  for (Engine& e : engines) EXPECT_EQ(run_test::turns(*e.engine).back().model_response, "Found.");
}

}  // namespace cancel_random_test
}  // namespace orvalin
