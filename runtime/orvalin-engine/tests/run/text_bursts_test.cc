// Text deltas that the driver decoded together (one network read) are
// written to the orchestrator as one text. A run whose answers come in such
// bursts gives the same ready intents, session, raw response text,
// middleware events and run metadata as the same answers read delta by
// delta; only the partial snapshots are fewer. Where the text only grows,
// the partials' deltas still add up to the same text; where a snapshot
// would have been taken back (blanks before a block), a burst that runs
// past it never shows it, so its deltas need not repeat the text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvalin-engine/tests/run/native_test_util.h"

namespace orvalin {
namespace {

using namespace run_test;
using native_test::native_agent;
using native_test::register_hits;
using native_test::tool_call;

// What a run showed to the host and left behind.
struct Observed {
  std::string outcome;               // "<ok>" or the run's error text
  std::vector<std::string> intents;  // "kind payload" of each intent heard
  std::string deltas;                // the "delta"s of the response_text partials, joined
  std::size_t partials = 0;          // partial payloads delivered
  std::string session;               // the exported session
  std::string raw;                   // the raw response text of the last call
  std::vector<std::string> events;   // middleware events, compact JSON
  std::string metadata;              // the run metadata
};

struct PartialLog {
  std::mutex mutex;
  std::string deltas;
  std::size_t count = 0;
};

// One item of a scripted answer: a text delta, or another event.
struct Piece {
  std::variant<std::string, ModelEvent, std::string_view> item;  // text, event, or an error text
};

Piece text(std::string t) { return {std::move(t)}; }
Piece event(ModelEvent e) { return {std::move(e)}; }
Piece stream_error(std::string_view e) { return {e}; }

// `answer` with each text cut into pieces of `size` bytes.
std::vector<Piece> cut(const std::vector<Piece>& answer, std::size_t size) {
  std::vector<Piece> out;
  for (const Piece& p : answer) {
    const auto* t = std::get_if<std::string>(&p.item);
    if (t == nullptr) {
      out.push_back(p);
      continue;
    }
    for (std::size_t at = 0; at < t->size(); at += size) out.push_back(text(t->substr(at, size)));
  }
  return out;
}

// The reply playing `pieces`. With `burst` 0 every item waits for the
// stream's `next`; otherwise the items come in bursts of `burst` items
// (every `burst`-th item waits a millisecond, the others are decoded with
// the item before them).
FakeReply reply_of(const std::vector<Piece>& pieces, std::size_t burst) {
  FakeReply reply;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto wait = burst != 0 && i % burst == 0 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(0);
    const Piece& p = pieces[i];
    if (const auto* t = std::get_if<std::string>(&p.item)) {
      reply.then(ModelEvent::TextDelta{*t}, wait);
    } else if (const auto* e = std::get_if<ModelEvent>(&p.item)) {
      reply.then(*e, wait);
    } else {
      reply.then_error(std::string(std::get<std::string_view>(p.item)), wait);
    }
  }
  if (burst != 0) reply.as_bursts();
  return reply;
}

Observed observe(std::string_view agent, const std::vector<std::vector<Piece>>& answers, std::size_t burst) {
  auto engine = make_engine(agent);
  auto driver = std::make_shared<FakeDriver>();
  engine->register_driver("openai", driver);
  register_hits(*engine);
  for (const auto& answer : answers) driver->push(reply_of(answer, burst));
  auto intents = attach_intents(*engine);
  auto middleware = attach_middleware(*engine);
  auto partials = std::make_shared<PartialLog>();
  engine->on_intent_partial(
      make_intent_partial_handler([partials](const std::string& kind, const Json& payload, const std::string&) {
        std::lock_guard lock(partials->mutex);
        ++partials->count;
        if (kind == "response_text" && payload.is_object()) partials->deltas += payload.value("delta", "");
      }));

  Observed out;
  out.outcome = error_text(run(engine));
  for (const auto& [kind, payload, agent_name] : intents->all()) out.intents.push_back(kind + " " + write_compact(payload));
  {
    std::lock_guard lock(partials->mutex);
    out.deltas = partials->deltas;
    out.partials = partials->count;
  }
  Result<std::string> session = engine->export_session();
  out.session = session ? *session : "<no session>";
  out.raw = engine->turn_state().raw_response_text->get();
  {
    std::lock_guard lock(middleware->mutex);
    for (const Json& e : middleware->events) out.events.push_back(write_compact(e));
  }
  out.metadata = write_compact(engine->run_state().run_metadata->get().to_json());
  return out;
}

void expect_same(const Observed& burst, const Observed& single, const std::string& label) {
  EXPECT_EQ(burst.outcome, single.outcome) << label;
  EXPECT_EQ(burst.intents, single.intents) << label;
  EXPECT_EQ(burst.session, single.session) << label;
  EXPECT_EQ(burst.raw, single.raw) << label;
  EXPECT_EQ(burst.events, single.events) << label;
  EXPECT_EQ(burst.metadata, single.metadata) << label;
  EXPECT_LE(burst.partials, single.partials) << label;
}

TokenUsage usage(std::uint32_t prompt) { return TokenUsage{prompt, 2, prompt + 2, 0, 0}; }

struct Case {
  const char* name;
  bool native;
  std::vector<std::vector<Piece>> answers;
  bool text_only_grows = false;  // the partials' deltas add up to the same text
};

std::vector<Case> cases() {
  return {
      {"a plain answer", false,
       {{text("Plain prose that streams as it comes, with nothing to hold back, "),
         event(ModelEvent::Usage{usage(2)}), text("and a second sentence after the usage."),
         event(ModelEvent::Finish{FinishReason::Stop{}})}},
       true},
      {"text, a tool call, then the final answer", false,
       {{text("Let me look that up. [tool_call: search]\nq: cats\n[/tool_call] Then I answer."),
         event(ModelEvent::FinishWithUsage{FinishReason::Stop{}, usage(5)})},
        {text("Three cats were found, all asleep on the warm stones."), event(ModelEvent::Usage{usage(9)})}}},
      {"usage and finish between texts stop a burst and are kept", false,
       {{text("Hello [response_text]first part"), event(ModelEvent::Usage{usage(3)}), text(" and more[/response_text]"),
         event(ModelEvent::Finish{FinishReason::Length{}}), text(" a tail [[[[ of brackets"),
         event(ModelEvent::Usage{usage(4)})}}},
      {"an open body and a run of brackets", false,
       {{text("[[[[[[[[[[[[[[[[ then text [custom: note]\ntitle: the quick brown fox\nbody: jumps over"),
         event(ModelEvent::Finish{FinishReason::Stop{}})}}},
      {"a stream error inside a burst", false,
       {{text("Partial answer before the break "), stream_error("Stream error: connection reset"),
         text("never read")}}},
      {"native text around tool calls", true,
       {{text("Looking it up for you, "), event(tool_call("tool_search", "c1", R"({"q":"x"})")),
         text("and checking once more."), event(tool_call("tool_search", "c2", R"({"q":"y"})")),
         event(ModelEvent::Finish{FinishReason::ToolCalls{}})},
        {text("Both searches found three hits each, all asleep."), event(ModelEvent::Usage{usage(7)})}}},
      {"native text, then a hand-off stops the stream", true,
       {{text("Handing this over now, "), event(tool_call("helper_h", "c1", "{}")), text("never read")},
        {text("Over to you.")}}},
  };
}

TEST(TextBurstsTest, BurstsGiveWhatPieceByPieceGives) {
  for (const Case& c : cases()) {
    const std::string agent = c.native ? native_agent() : agent_text();
    for (std::size_t size : {1u, 4u, 64u}) {
      std::vector<std::vector<Piece>> answers;
      for (const auto& a : c.answers) answers.push_back(cut(a, size));
      const Observed single = observe(agent, answers, 0);
      ASSERT_EQ(single.outcome == "<ok>", std::string(c.name).find("error") == std::string::npos) << single.outcome;
      for (std::size_t burst : {1u, 3u, 1000u}) {
        const Observed burst_run = observe(agent, answers, burst);
        const std::string label =
            std::string(c.name) + ", " + std::to_string(size) + "-byte pieces, bursts of " + std::to_string(burst);
        expect_same(burst_run, single, label);
        if (c.text_only_grows) EXPECT_EQ(burst_run.deltas, single.deltas) << label;
      }
    }
  }
}

// The same answer in one burst delivers fewer partial snapshots than piece
// by piece: the deltas were written together.
TEST(TextBurstsTest, OneBurstIsWrittenOnce) {
  const std::string answer = "A plain answer that streams in single bytes, read together.";
  const std::vector<std::vector<Piece>> answers = {cut({text(answer)}, 1)};
  const Observed single = observe(agent_text(), answers, 0);
  const Observed burst = observe(agent_text(), answers, 1000);
  expect_same(burst, single, "one burst");
  EXPECT_EQ(single.deltas, answer);
  EXPECT_EQ(burst.deltas, answer);
  EXPECT_GT(single.partials, 20u);
  // The first delta is read alone (nothing came before it), the rest in one
  // write; the end of the stream may report the text once more.
  EXPECT_LE(burst.partials, 3u);
}

}  // namespace
}  // namespace orvalin
