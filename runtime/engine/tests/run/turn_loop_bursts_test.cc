// Text deltas that have already arrived (decoded together from one network
// read, or from the body pieces the transport queued while the run was
// busy) are written to the orchestrator as one text. A run whose answers come in such
// bursts gives the same ready intents, session, raw response text,
// middleware events and run metadata as the same answers read delta by
// delta; only the partial snapshots are fewer. Where the text only grows,
// the partials' deltas still add up to the same text; where a snapshot
// would have been taken back (blanks before a block), a burst that runs
// past it never shows it, so its deltas need not repeat the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/gemini_driver.h"
#include "drivers/openai_driver.h"
#include "engine/internal/engine_state.h"
#include "engine/tests/run/cancel_test_util.h"
#include "engine/tests/run/native_test_util.h"
#include "support/loopback_server.h"

namespace orvalin {
namespace turn_loop_bursts_test {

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
  std::string raw;                   // the raw response text at each call's end, joined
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

// Connects the engine's driver for the run.
using Connect = std::function<void(OrvalinEngine&)>;

// A run of `agent` on the driver `connect` registers. `first_partial`, when
// set, runs inside the first partial handler call, before it returns (the
// run waits for it).
Observed observe_run(std::string_view agent, const Connect& connect, std::function<void()> first_partial = {}) {
  auto engine = make_engine(agent);
  connect(*engine);
  register_hits(*engine);
  auto intents = attach_intents(*engine);
  // The raw text of each call, read when the call ends ("llm_end"), and at
  // the run's end or failure: a run lets go of it as it ends.
  auto raw = std::make_shared<std::string>();
  auto middleware = attach_middleware(*engine, [raw, engine = engine.get()](const Json& e) -> std::optional<std::string> {
    const std::string type = e.value("type", "");
    if (type == "llm_end" || type == "run_complete" || type == "error") {
      *raw += type + ": " + engine_state(*engine).turn_state.raw_response_text->get() + "\n";
    }
    return std::nullopt;
  });
  auto partials = std::make_shared<PartialLog>();
  engine->on_intent_partial(make_intent_partial_handler(
      [partials, first_partial](const std::string& kind, const Json& payload, const std::string&) {
        bool first = false;
        {
          std::lock_guard lock(partials->mutex);
          first = ++partials->count == 1;
          if (kind == "response_text" && payload.is_object()) partials->deltas += payload.value("delta", "");
        }
        if (first && first_partial) first_partial();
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
  EXPECT_EQ(engine_state(*engine).turn_state.raw_response_text->get(), "");
  {
    std::lock_guard lock(middleware->mutex);
    out.raw = *raw;
    for (const Json& e : middleware->events) out.events.push_back(write_compact(e));
  }
  out.metadata = write_compact(engine_state(*engine).run_state.run_metadata->get().to_json());
  return out;
}

// The run on the fake driver, registered under `key`, playing `answers`.
Observed observe(std::string_view agent, const std::vector<std::vector<Piece>>& answers, std::size_t burst,
                 const std::string& key = "openai") {
  return observe_run(agent, [&](OrvalinEngine& engine) {
    auto driver = std::make_shared<FakeDriver>();
    engine.register_driver(key, driver);
    for (const auto& answer : answers) driver->push(reply_of(answer, burst));
  });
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
        if (c.text_only_grows) {
          EXPECT_EQ(burst_run.deltas, single.deltas) << label;
        }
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

// ---- the real drivers over a loopback server --------------------------------
//
// The drivers decode, without waiting, the body pieces the transport has
// already queued: a run whose answer arrived while the run was busy writes
// all of it at once. The runs below send each answer in one write, one
// document per write, and one document per write while the first partial
// holds the run until everything was sent (so the rest waits queued); each
// gives what the fake driver gives delta by delta.

enum class Api { OpenAI, Gemini };

struct ApiCase {
  const char* name;
  Api api;
};

constexpr ApiCase kApis[] = {{"OpenAI-compatible", Api::OpenAI}, {"Gemini", Api::Gemini}};

std::string agent_of(Api api) {
  return agent_text(api == Api::OpenAI ? R"({"type":"openai","modelName":"m"})" : R"({"type":"gemini","modelName":"m"})");
}

std::string key_of(Api api) { return api == Api::OpenAI ? "openai" : "gemini"; }

std::string sse_line(const Json& doc) { return "data: " + write_compact(doc) + "\n\n"; }

// The server-sent document that makes the driver of `api` yield `piece`'s
// item (an item the driver cannot yield is a fault of the test).
std::string document(Api api, const Piece& piece) {
  if (const auto* t = std::get_if<std::string>(&piece.item)) {
    Json doc = api == Api::OpenAI ? Json::parse(R"({"choices":[{"delta":{"content":""}}]})")
                                  : Json::parse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":""}]}}]})");
    (api == Api::OpenAI ? doc["choices"][0]["delta"]["content"] : doc["candidates"][0]["content"]["parts"][0]["text"]) = *t;
    return sse_line(doc);
  }
  const ModelEvent& e = std::get<ModelEvent>(piece.item);
  auto counters = [](const TokenUsage& u, Api a) {
    return a == Api::OpenAI ? Json{{"prompt_tokens", u.prompt_tokens}, {"completion_tokens", u.completion_tokens},
                                   {"total_tokens", u.total_tokens}}
                            : Json{{"promptTokenCount", u.prompt_tokens}, {"candidatesTokenCount", u.completion_tokens},
                                   {"totalTokenCount", u.total_tokens}};
  };
  if (const auto* u = std::get_if<ModelEvent::Usage>(&e.value)) {
    EXPECT_EQ(api, Api::OpenAI);
    return sse_line(Json{{"choices", Json::array()}, {"usage", counters(u->usage, api)}});
  }
  if (const auto* f = std::get_if<ModelEvent::Finish>(&e.value)) {
    const bool stop = std::holds_alternative<FinishReason::Stop>(f->reason.value);
    EXPECT_TRUE(stop || std::holds_alternative<FinishReason::Length>(f->reason.value));
    if (api == Api::OpenAI) {
      return sse_line(Json{{"choices", Json::array({Json{{"delta", Json::object()},
                                                          {"finish_reason", stop ? "stop" : "length"}}})}});
    }
    EXPECT_FALSE(stop);  // Gemini closes with its usage
    return sse_line(Json::parse(R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})"));
  }
  const auto& both = std::get<ModelEvent::FinishWithUsage>(e.value);
  EXPECT_EQ(api, Api::Gemini);
  Json doc = Json::parse(R"({"candidates":[{"finishReason":"STOP"}]})");
  doc["usageMetadata"] = counters(both.usage, api);
  return sse_line(doc);
}

// `answer` with each text cut into pieces of about `size` bytes, never
// inside a character: a provider's delta is always whole text.
std::vector<Piece> cut_whole(const std::vector<Piece>& answer, std::size_t size) {
  std::vector<Piece> out;
  for (const Piece& p : answer) {
    const auto* t = std::get_if<std::string>(&p.item);
    if (t == nullptr) {
      out.push_back(p);
      continue;
    }
    std::size_t at = 0;
    while (at < t->size()) {
      std::size_t end = std::min(at + size, t->size());
      while (end < t->size() && (static_cast<unsigned char>((*t)[end]) & 0xC0) == 0x80) ++end;
      out.push_back(text(t->substr(at, end - at)));
      at = end;
    }
  }
  return out;
}

// How the server sends an answer's documents.
enum class Sending { OneWrite, DocumentEach, QueuedWhileHeld };

testing::Reply reply_for(Api api, const std::vector<Piece>& answer, Sending sending) {
  std::vector<std::string> docs;
  for (const Piece& p : answer) docs.push_back(document(api, p));
  if (api == Api::OpenAI) docs.emplace_back("data: [DONE]\n\n");
  if (sending == Sending::OneWrite) {
    std::string all;
    for (const std::string& d : docs) all += d;
    docs = {all};
  }
  return testing::Reply::sse(std::move(docs));
}

// The answer's closing events as the driver of `api` reports them.
std::vector<Piece> closing(Api api, std::uint32_t prompt) {
  if (api == Api::OpenAI) return {event(ModelEvent::Finish{FinishReason::Stop{}}), event(ModelEvent::Usage{usage(prompt)})};
  return {event(ModelEvent::FinishWithUsage{FinishReason::Stop{}, usage(prompt)})};
}

std::vector<Piece> with(std::vector<Piece> answer, const std::vector<Piece>& more) {
  answer.insert(answer.end(), more.begin(), more.end());
  return answer;
}

struct DriverCase {
  const char* name;
  std::vector<std::vector<Piece>> (*answers)(Api);
  bool text_only_grows = false;
};

const DriverCase kDriverCases[] = {
    {"a plain answer",
     [](Api a) {
       return std::vector<std::vector<Piece>>{with({text("Plain prose that streams as it comes, with nothing to hold "
                                                          "back, and a second sentence after it: Grüße, 日本.")},
                                                   closing(a, 2))};
     },
     true},
    {"text, a tool call, then the final answer",
     [](Api a) {
       return std::vector<std::vector<Piece>>{
           with({text("Let me look that up. [tool_call: search]\nq: cats\n[/tool_call] Then I answer.")}, closing(a, 5)),
           with({text("Three cats were found, all asleep on the warm stones.")}, closing(a, 9))};
     }},
    {"a finish between texts",
     [](Api a) {
       return std::vector<std::vector<Piece>>{
           with({text("Hello [response_text]first part"), event(ModelEvent::Finish{FinishReason::Length{}}),
                 text(" and more[/response_text] a tail [[[[ of brackets")},
                closing(a, 3))};
     }},
    {"an open body and a run of brackets",
     [](Api a) {
       return std::vector<std::vector<Piece>>{
           with({text("[[[[[[[[[[[[[[[[ then text [custom: note]\ntitle: the quick brown fox\nbody: jumps over")},
                closing(a, 4))};
     }},
};

// The run on the real driver of `api`, its answers sent as `sending` says.
Observed observe_driver(Api api, const std::vector<std::vector<Piece>>& answers, Sending sending) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  testing::LoopbackServer server([&answers, api, sending, next](const testing::RecordedRequest&) {
    const std::size_t i = (*next)++;
    if (i >= answers.size()) return testing::Reply::text(500, "no more answers");
    return reply_for(api, answers[i], sending);
  });
  std::function<void()> hold;
  if (sending == Sending::QueuedWhileHeld) {
    // Until the server has written the whole answer, and a moment more for
    // the transport to receive it; the outcome is the same either way.
    hold = [&server] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < until) {
        const std::vector<testing::Exchange> exchanges = server.exchanges();
        if (!exchanges.empty() && exchanges.back().completed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
  }
  return observe_run(
      agent_of(api),
      [&](OrvalinEngine& engine) {
        if (api == Api::OpenAI) {
          engine.register_driver("openai", std::make_shared<const OpenAIDriver>("sk-bursts", server.url("/v1")));
        } else {
          engine.register_driver("gemini", std::make_shared<const GeminiDriver>("gm-bursts", server.url("")));
        }
      },
      hold);
}

TEST(TextBurstsTest, RealDriversGiveWhatPieceByPieceGives) {
  for (const ApiCase& api : kApis) {
    for (const DriverCase& c : kDriverCases) {
      for (std::size_t size : {1u, 4u, 64u}) {
        std::vector<std::vector<Piece>> answers;
        for (const auto& a : c.answers(api.api)) answers.push_back(cut_whole(a, size));
        const Observed single = observe(agent_of(api.api), answers, 0, key_of(api.api));
        ASSERT_EQ(single.outcome, "<ok>") << c.name;
        for (Sending sending : {Sending::OneWrite, Sending::DocumentEach, Sending::QueuedWhileHeld}) {
          const Observed real = observe_driver(api.api, answers, sending);
          const std::string label = std::string(api.name) + ", " + c.name + ", " + std::to_string(size) +
                                    "-byte pieces, sending " + std::to_string(static_cast<int>(sending));
          expect_same(real, single, label);
          if (c.text_only_grows) {
            EXPECT_EQ(real.deltas, single.deltas) << label;
          }
        }
      }
    }
  }
}

// A run cancelled from the partial of a write that took in what had queued
// meanwhile: nothing after it is read or delivered, the transfer is given
// up (the server sees its client leave), the raw text is what was written,
// and the engine is free for the next run, its turn's text released.
TEST(TextBurstsTest, CancelledInTheMiddleOfADrainedBurst) {
  auto gate = std::make_shared<testing::Gate>();
  std::vector<std::string> docs;
  std::string rest;
  for (int i = 0; i < 300; ++i) rest += "word" + std::to_string(i) + " ";
  docs.push_back(document(Api::OpenAI, text("Hello ")));
  for (std::size_t at = 0; at < rest.size(); at += 4) docs.push_back(document(Api::OpenAI, text(rest.substr(at, 4))));
  testing::LoopbackServer server([&](const testing::RecordedRequest&) {
    testing::Reply r = testing::Reply::sse(docs);
    r.pieces[1].gate = gate;
    r.end = testing::Reply::End::HoldOpen;
    return r;
  });
  auto engine = make_engine();
  engine->register_driver("openai", std::make_shared<const OpenAIDriver>("sk-bursts", server.url("/v1")));
  register_hits(*engine);

  struct Seen {
    std::mutex mutex;
    std::string deltas;
    std::size_t partials = 0;
    std::size_t after_cancel = 0;
    bool cancelled = false;
    // The run's text when it was cancelled (the partials are delivered in
    // the run's own write, after its text was added): held by the
    // orchestrator alone while nothing else writes to it, the turn's raw
    // text still empty beside it.
    std::string raw;
    bool held_by_orchestrator = false;
    std::string raw_beside;
  };
  auto seen = std::make_shared<Seen>();
  auto handle = std::make_shared<std::promise<TaskHandle>>();
  std::shared_future<TaskHandle> handle_ready = handle->get_future().share();
  const std::size_t total = docs.size();
  engine->on_intent_partial(make_intent_partial_handler([&, seen, handle_ready](const std::string& kind,
                                                                                 const Json& payload,
                                                                                 const std::string&) {
    std::size_t n = 0;
    {
      std::lock_guard lock(seen->mutex);
      if (seen->cancelled) {
        ++seen->after_cancel;
        return;
      }
      n = ++seen->partials;
      if (kind == "response_text") seen->deltas += payload.value("delta", "");
    }
    if (n == 1) {
      // The rest of the answer is sent and queues while the run waits here.
      gate->open();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < until) {
        const std::vector<testing::Exchange> exchanges = server.exchanges();
        if (!exchanges.empty() && exchanges.back().pieces_sent == total) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      {
        std::lock_guard lock(seen->mutex);
        seen->cancelled = true;
        EngineState& state = engine_state(*engine);
        state.streaming.orchestrator->with([&](const BlockOrchestrator& orch) {
          seen->held_by_orchestrator = state.answer_in_orchestrator;
          seen->raw = orch.buffer();
        });
        seen->raw_beside = state.turn_state.raw_response_text->get();
      }
      handle_ready.get().cancel();
    }
  }));

  cancel_test::StartedRun run = cancel_test::start_run(engine, Json("go"));
  handle->set_value(run.handle);
  cancel_test::Ending end = cancel_test::ending(run);
  ASSERT_TRUE(end.cancelled) << (end.result ? "ok" : end.result.error().text());
  EXPECT_TRUE(cancel_test::is_cancellation(end.code)) << end.code.message();
  EXPECT_TRUE(server.wait_for_disconnects(1));

  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->partials, 2u);
  EXPECT_EQ(seen->after_cancel, 0u);
  const std::string raw = seen->raw;
  EXPECT_TRUE(seen->held_by_orchestrator);
  EXPECT_EQ(seen->raw_beside, "");
  EXPECT_EQ(engine_state(*engine).turn_state.raw_response_text->get(), "");
  // The partials hold back the blanks at the end (a block may follow).
  EXPECT_EQ(raw.substr(0, raw.find_last_not_of(' ') + 1), seen->deltas);
  EXPECT_TRUE(raw.starts_with("Hello word0"));
  EXPECT_TRUE(("Hello " + rest).starts_with(raw)) << raw;
  EXPECT_TRUE(engine_state(*engine).streaming.pending_intents->with(
      [](const std::vector<PendingIntent>& q) { return q.empty(); }));
  EXPECT_TRUE(cancel_test::eventually([&] { return engine.use_count() == 1; })) << engine.use_count();
  EXPECT_FALSE(run_lock(*engine).is_locked());
}

}  // namespace turn_loop_bursts_test
}  // namespace orvalin
