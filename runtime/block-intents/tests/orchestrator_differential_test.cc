// The incremental orchestrator against a full re-read of the whole text on
// every write: the same answers, cut into many random chunkings, must give
// exactly the same delivered intents in the same order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "orchestrator_fixture.h"
#include "reference_orchestrator.h"

namespace orvalin::testing {
namespace {

const std::vector<std::string>& fragments() {
  static const std::vector<std::string> all = {
      // Calls, closed.
      "[tool_call: search]\nquery: cats\nlimit: 5\n[/tool_call]",
      "[tool_call: search]\nquery: dogs\ntags:\n  - a\n  - b\n[/tool_call]",
      "[tool_call: search]\nquery: cats\nlimit: 5\n[/tool_call]",
      "[tool_call: lookup]\nuser_name: Ann\nuser_id: 7\n[/tool_call]",
      "[tool_call: other_1]\nx: 1\n[/tool_call]",
      "[tool_call: other_2]\n{x: 1, y: [1, 2]}\n[/tool_call]",
      "[ tool_call : search ]\nquery: spaced\n[/tool_call]",
      "[workflow_call: flow]\nn: 3\n[/workflow_call]",
      "[helper_call: planner]\ninput: plan it\n[/helper]",
      "[tool_call: search]\n[/tool_call]",
      // Calls that never close, or close oddly.
      "[tool_call: search]\nquery: open ended",
      "[helper_call: planner]\ninput: x\n[/helper_call] more",
      "[tool_call: search]\nq: [1, 2]\n[/component]\n",
      // Schemas.
      "[schema: Output]\nanswer: 42\ndetail_level: 3\n[/schema]",
      "[schema: Output]\n{answer: \"x\"}\n[/schema]",
      "[schema: A]\nx: hi\nbad line\n[/schema]",
      "[schema: Output]\n[/schema]",
      // Custom intents.
      "[custom: note]\ntitle: T\nmode: m\nextra: 1\n[/custom]",
      "[custom: note]\n{bad\n[/custom]",
      "[custom: my intent]\nsegment: 9\n[/custom]",
      "[custom: foo [/custom]",
      "[custom: response_schema]\ntype: z\n[/custom]",
      // Components.
      "[component: Card, c_id: \"c1\"]\ntitle: Hello\naction_save: save(id = 1)\nchildren: [\"c2\", \"c9\"]\n[/component]",
      "[component: Card, c_id: \"c2\"]\ntitle: Inner\naction_cancel: close\n[/component]",
      "[component: Page, c_id: \"p\"]\nchildren: [\"c1\", \"p\"]\n[/component]",
      "[component: Card, c_id: \"c1\"]\ntitle: Again\n[/component]",
      "[component: Card, c_id: \"c3\"]\n{oops\n[/component]",
      "[render_component]\nroot: p\n[/render_component]",
      "[render_component]\nroots: [\"c1\", \"c2\", 5]\nroot: c2\n[/render_component]",
      "[render_component]\n[/render_component]",
      "[component: Card, c_id: a]\nx: 1\n[/component]",
      // Text blocks and literals.
      "[response_text]Hi there[/response_text]",
      "[response_text]Second [tool_c[/response_text]",
      "[response_text]",
      "[/response_text]",
      "[result]\nok\n[/result]",
      "[error]x[/error]",
      "[Error]y[/error]",
      // Dropped and stray.
      "[/tool_call]",
      "[/tool]",
      " [/render_component] ",
      "[tool_call: bad name]\nq: 1\n[/tool_call]",
      "[tool_call: a [tool_call: x]q[/tool_call]",
      "[TOOL_CALL: x]",
      // Free text.
      "Hello ",
      " world. ",
      "[note] text ",
      "Use arr[0] here ",
      "é✓ 日本 ",
      "\n\n",
      "[res",
      "[tool_c",
      "[too",
      "[tool_call: sea",
      "[/resp",
      "title: x ",
      "[",
      "]",
      "\r\n",
      // Text that never closes its blocks: headers never closed by "]",
      // stray markers between blanks, headers without bodies, blocks ended
      // by the next header, open bodies, lines of "[" and text.
      "[tool_call: search word word",
      "[tool_call: search\nmore text ",
      "[custom: open name",
      "[/tool_call]\n",
      "[/tool] ",
      "[tool_call: a]",
      "[result]",
      "[render_component]\n",
      "[tool_call: search]\nquery: next\n",
      "[component: Card, c_id: \"z\"]\ntitle: t\n",
      "[custom: note]\ntitle: x\n",
      "[schema: Output]\nanswer: 1\n",
      "[\nsome text\n",
      "[[[ ",
      "[note x ",
      "[zzz: y ",
      "[ tool_call: q ",
      "[error ",
      "[/tool_ca",
      "\xE3\x80\x80",
      "\xC2\xA0",
  };
  return all;
}

std::string random_answer(std::mt19937& rng) {
  const std::vector<std::string>& f = fragments();
  std::uniform_int_distribution<std::size_t> count(1, 10);
  std::uniform_int_distribution<std::size_t> pick(0, f.size() - 1);
  std::string out;
  for (std::size_t n = count(rng); n > 0; --n) out += f[pick(rng)];
  return out;
}

// Cuts `text` into chunks of 1..max_chunk bytes (UTF-8 characters may be cut).
std::vector<std::string> chunking(const std::string& text, std::mt19937& rng, std::size_t max_chunk) {
  std::uniform_int_distribution<std::size_t> size(1, max_chunk);
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t n = std::min(size(rng), text.size() - at);
    out.push_back(text.substr(at, n));
    at += n;
  }
  return out;
}

struct Pair {
  explicit Pair(bool components = true, bool response_text = true) : reference(real) {
    register_sample_agent(real, components, response_text);
    real_events.attach(real);
    reference_events.attach(reference);
  }
  BlockOrchestrator real;
  ReferenceOrchestrator reference;
  Recorder real_events;
  Recorder reference_events;

  void write(const std::string& chunk) {
    real.write(chunk);
    reference.write(chunk);
  }
  void end() {
    real.end();
    reference.end();
  }
  void reset() {
    real.reset();
    reference.reset();
  }
};

// Feeds the chunks to both; `ends` marks chunk indexes after which `end` runs
// mid-stream as well.
void feed(Pair& p, const std::vector<std::string>& chunks, std::mt19937& rng, bool mid_ends) {
  std::bernoulli_distribution end_here(0.05);
  for (const std::string& c : chunks) {
    p.write(c);
    if (mid_ends && end_here(rng)) p.end();
  }
  p.end();
  p.end();
}

void expect_same(const Pair& p, const std::string& answer, std::size_t max_chunk) {
  ASSERT_EQ(p.real_events.events, p.reference_events.events)
      << "answer: " << ::testing::PrintToString(answer) << " max chunk " << max_chunk;
}

TEST(OrchestratorDifferential, RandomAnswersRandomChunkings) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    const std::string answer = random_answer(rng);
    for (std::size_t max_chunk : {1u, 4u, 13u, 64u}) {
      Pair p(round % 5 != 0, round % 7 != 0);
      feed(p, chunking(answer, rng, max_chunk), rng, round % 3 == 0);
      expect_same(p, answer, max_chunk);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Text around closing markers where cutting the text would change the scan:
// a marker inside a dropped header, free text pending before a stray marker,
// a custom name that ends like its own marker.
const std::vector<std::string>& marker_fragments() {
  static const std::vector<std::string> all = {
      "[error]x[/error]", "[tool_call: bad [/tool_call]", "[custom: foo [/custom]", " abc ", "  ",
      "[/tool]", "[/tool_call]", "[/custom]", "[note] text ", "[x]", "[tool_call: search]\nquery: q\n",
      "[/schema]", "[schema: Output]\nanswer: 1\n", "[response_text]r", "[/response_text]", "\n[/helper]",
      // Halves of a no-break space and of a longer character around markers.
      "a\xC2", "\xA0", "\xE2\x9C",
  };
  return all;
}

TEST(OrchestratorDifferential, AroundClosingMarkers) {
  const std::vector<std::string> answers = {
      "[error]x[/error] abc [/tool][note] text",
      "[error]x[/error][tool_call: bad [/tool_call][note] text",
      "[error]x[/error][custom: foo [/custom]more [note] text [/custom] tail",
      "[error]x[/error]  [/tool]  [note] text",
      "[tool_call: a [/tool_call][note] x",
      "abc [/tool][note] x",
      "  [/tool][note] x",
  };
  std::mt19937 rng(3);
  for (const std::string& answer : answers) {
    for (std::size_t max_chunk : {1u, 2u, 5u}) {
      Pair p;
      feed(p, chunking(answer, rng, max_chunk), rng, false);
      expect_same(p, answer, max_chunk);
    }
  }
  const std::vector<std::string>& f = marker_fragments();
  std::uniform_int_distribution<std::size_t> count(2, 12);
  std::uniform_int_distribution<std::size_t> pick(0, f.size() - 1);
  for (int round = 0; round < 400; ++round) {
    std::string answer;
    for (std::size_t n = count(rng); n > 0; --n) answer += f[pick(rng)];
    for (std::size_t max_chunk : {1u, 3u}) {
      Pair p;
      feed(p, chunking(answer, rng, max_chunk), rng, false);
      expect_same(p, answer, max_chunk);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(OrchestratorDifferential, TurnsAfterReset) {
  std::mt19937 rng(7);
  Pair p;
  for (int turn = 0; turn < 60; ++turn) {
    const std::string answer = random_answer(rng);
    feed(p, chunking(answer, rng, 6), rng, turn % 2 == 0);
    expect_same(p, answer, 6);
    if (::testing::Test::HasFatalFailure()) return;
    p.reset();
  }
}

TEST(OrchestratorDifferential, LongAnswersSettle) {
  // Many closed blocks: the settled prefix must grow, so the comparison
  // covers the incremental path and not only the full re-read.
  std::mt19937 rng(99);
  std::string answer = "Let me look. ";
  for (int i = 0; i < 40; ++i) {
    answer += "[tool_call: t" + std::to_string(i % 7) + "]\nq: item " + std::to_string(i) + "\nn: " +
              std::to_string(i) + "\n[/tool_call]\nThen ";
    if (i % 9 == 4) answer += "[schema: Output]\nanswer: a" + std::to_string(i) + "\n[/schema]";
    if (i % 11 == 3) answer += "[component: Card, c_id: \"k" + std::to_string(i) + "\"]\ntitle: x\n[/component]";
    if (i == 20) answer += "[render_component]\nroot: k14\n[/render_component]";
  }
  for (std::size_t max_chunk : {4u, 17u}) {
    Pair p;
    feed(p, chunking(answer, rng, max_chunk), rng, true);
    expect_same(p, answer, max_chunk);
    EXPECT_GT(p.real.settled_length(), answer.size() - 40);
  }
}

// Answers made of one shape repeated, many times over: each must read as a
// full re-read does, and the shapes that end their blocks for good (by a
// later header, a stray marker, a "[" that opens nothing) must settle, so
// that a write does not read them again.
TEST(OrchestratorDifferential, ShapesThatNeverClose) {
  struct Shape {
    const char* name;
    std::string head;  // once at the start
    std::string unit;  // repeated
    bool settles;      // the settled prefix reaches the last repetitions
  };
  const std::vector<Shape> shapes = {
      {"unclosed header", "Intro. [tool_call: search", " word word", false},
      {"unclosed header, lines", "[tool_call: search", " word\nline ", false},
      {"stray closers after text", "Sure. ", "[/tool_call]\n", true},
      {"stray closers after a block", "[tool_call: search]\nquery: a\n[/tool_call]", " text [/tool] more ", true},
      {"stray closers only", "", "[/tool_call][/tool] ", true},
      {"headers without bodies", "", "[tool_call: search]\n[result]", true},
      {"ended by the next header", "", "[tool_call: search]\nquery: x\nlimit: 3\n", true},
      {"components ended by the next header", "", "[component: Card, c_id: \"c1\"]\ntitle: t\n", true},
      {"open body", "[tool_call: search]\n", "query: x\n", false},
      {"open custom block", "[custom: note]\n", "title: x\n", false},
      {"open schema block", "[schema: Output]\n", "answer: 1\n", false},
      {"lines of [ and text", "", "[\nsome text\n", true},
      {"lines of [ after a block", "[result]x[/result]", "[[[ text\n", true},
      {"dropped header, open body", "[tool_call: bad name]\n", "q: 1\n", false},
      {"blanks between markers", "[tool_call: a]\nq: 1\n[/tool_call]", "\xE3\x80\x80[/tool]\xC2\xA0", true},
  };
  std::mt19937 rng(41);
  for (const Shape& shape : shapes) {
    std::string answer = shape.head;
    for (int i = 0; i < 30; ++i) answer += shape.unit;
    for (std::size_t max_chunk : {1u, 4u, 13u}) {
      Pair p;
      feed(p, chunking(answer, rng, max_chunk), rng, max_chunk == 4);
      expect_same(p, answer, max_chunk);
      if (::testing::Test::HasFatalFailure()) return;
      if (shape.settles) {
        EXPECT_GT(p.real.settled_length() + 3 * shape.unit.size(), answer.size()) << shape.name;
      }
    }
  }
}

// The ready intents of `events`, in order.
std::vector<std::string> ready_only(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (e.starts_with("R ")) out.push_back(e);
  }
  return out;
}

// Long answers of the shapes whose reading grows with the answer, in writes
// of exactly 1, 4 and 64 bytes: each reads as the full re-read does.
TEST(OrchestratorDifferential, LongShapesInFixedWrites) {
  struct Shape {
    const char* name;
    std::string text;
  };
  auto repeat = [](std::string head, const std::string& unit, std::size_t bytes, bool numbered = false) {
    for (std::size_t i = 0; head.size() < bytes; ++i) {
      std::string u = unit;
      if (numbered) u.replace(u.find('#'), 1, std::to_string(i));
      head += u;
    }
    return head;
  };
  const std::vector<Shape> shapes = {
      {"open body", repeat("[tool_call: search]\n", "query: the quick brown fox\n", 1500)},
      {"open body, keys and groups",
       repeat("[tool_call: search]\n", "k#: v\ntags#:\n  - a\n  - b\nn#:\n  x: 1\n", 1500, true)},
      {"open body, a line that fails", repeat("[tool_call: lookup]\nuser_name: a\n", "x: 1\nbad\n", 800)},
      {"open custom", repeat("[custom: note]\n", "title: the quick brown fox\nmode: m\n", 1500)},
      {"open schema", repeat("[schema: Output]\n", "answer: the quick brown fox\ndetail_level: 3\n", 1500)},
      {"open schema, literal", repeat("[schema: Output]\n{answer: \"", "the quick brown fox ", 1200) + "\"}"},
      {"run of [", std::string(700, '[') + repeat("\n", "and then text [tool_c [/x\n", 700)},
      {"run of [ after a block", "[result]x[/result]" + std::string(700, '[') + " text [[ more"},
      {"text with a marker tail", repeat("[response_text]", "words [tool_c words [/resp ", 1200)},
      // A dropped closing marker joins the text around it: the text after
      // it decides what an earlier "[" strips to.
      {"text joined around a dropped marker",
       repeat("[tool_cGabc", "[sch[/workflow_call]ema: Output]\nanswer: a\n[tool_c\n", 1200)},
      {"equal blocks", repeat("", "[tool_call: search]\n[/tool_call]", 1500)},
      {"equal blocks with bodies", repeat("", "[tool_call: search]\nquery: q\n[/tool_call]", 1500)},
      {"equal components", repeat("", "[component: Card, c_id: \"c1\"]\ntitle: t\n[/component]", 1500) +
                               "[render_component]\nroot: c1\n[/render_component]"},
  };
  for (const Shape& shape : shapes) {
    for (std::size_t write : {1u, 4u, 64u}) {
      Pair p;
      // With no partial wanted, the same ready intents.
      BlockOrchestrator quiet;
      register_sample_agent(quiet);
      Recorder quiet_events;
      quiet_events.attach(quiet);
      quiet.want_partials(false);
      for (std::size_t at = 0; at < shape.text.size(); at += write) {
        p.write(shape.text.substr(at, write));
        quiet.write(shape.text.substr(at, write));
      }
      p.end();
      quiet.end();
      ASSERT_EQ(p.real_events.events, p.reference_events.events) << shape.name << ", writes of " << write;
      ASSERT_EQ(quiet_events.events, ready_only(p.real_events.events)) << shape.name << ", writes of " << write;
    }
    // All of it in one write.
    Pair p;
    p.write(shape.text);
    p.end();
    ASSERT_EQ(p.real_events.events, p.reference_events.events) << shape.name << ", one write";
  }
}

// Without partials wanted, a write builds nothing and delivers nothing, and
// the ready intents are those of an orchestrator that delivers partials.
TEST(OrchestratorDifferential, NoPartialsWantedSameReadyIntents) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    const std::string answer = random_answer(rng);
    for (std::size_t max_chunk : {1u, 4u, 64u}) {
      Pair p(round % 5 != 0, round % 7 != 0);
      BlockOrchestrator quiet;
      register_sample_agent(quiet, round % 5 != 0, round % 7 != 0);
      Recorder quiet_events;
      quiet_events.attach(quiet);
      quiet.want_partials(false);
      std::bernoulli_distribution end_here(0.05);
      for (const std::string& c : chunking(answer, rng, max_chunk)) {
        p.write(c);
        quiet.write(c);
        if (round % 3 == 0 && end_here(rng)) {
          p.end();
          quiet.end();
        }
      }
      p.end();
      quiet.end();
      ASSERT_EQ(quiet_events.events, ready_only(p.real_events.events))
          << "answer: " << ::testing::PrintToString(answer) << " max chunk " << max_chunk;
      EXPECT_EQ(quiet.settled_length(), 0u);  // no streaming pass ran
    }
  }
}

// Partials turned off and on again mid-answer: from each turning on, the
// writes deliver what the full re-read delivers for them (the pass that
// turning on runs is not counted: its owner drops what it delivers), and
// the ready intents are the same. The partials stored before partials were
// turned off are gone: a partial under a key that the text at the turning
// on did not yield (an earlier schema block, a text dropped by the filter)
// may be delivered again, so the real partials may be more, never fewer.
TEST(OrchestratorDifferential, PartialsTurnedOnMidAnswer) {
  std::mt19937 rng(11);
  std::size_t turned_on = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string answer = random_answer(rng);
    for (std::size_t max_chunk : {1u, 4u, 64u}) {
      Pair p;
      bool muted = false;
      Recorder reference_kept;
      p.reference.on_intent_partial([&](const std::string& name, Json payload) {
        if (!muted) reference_kept.events.push_back("P " + name + " " + write_compact(payload));
      });
      p.reference.on_intent_ready([&](const std::string& name, Json payload) {
        reference_kept.events.push_back("R " + name + " " + write_compact(payload));
      });
      Recorder real_kept;
      bool turning = false;
      p.real.on_intent_partial([&](const std::string& name, PartialIntent partial) {
        if (!turning) real_kept.events.push_back("P " + name + " " + write_compact(partial_payload(partial)));
      });
      p.real.on_intent_ready([&](const std::string& name, Json payload) {
        real_kept.events.push_back("R " + name + " " + write_compact(payload));
      });
      std::bernoulli_distribution flip(0.2);
      for (const std::string& c : chunking(answer, rng, max_chunk)) {
        if (flip(rng)) {
          muted = !muted;
          turning = true;
          p.real.want_partials(!muted);
          turning = false;
          if (!muted) ++turned_on;
        }
        p.write(c);
      }
      p.end();
      // The reference's events, in order, within the real ones; the others
      // are partials.
      std::size_t at = 0;
      for (const std::string& e : real_kept.events) {
        if (at < reference_kept.events.size() && e == reference_kept.events[at]) {
          ++at;
        } else {
          ASSERT_TRUE(e.starts_with("P ")) << "answer: " << ::testing::PrintToString(answer) << " extra: " << e;
        }
      }
      ASSERT_EQ(at, reference_kept.events.size())
          << "answer: " << ::testing::PrintToString(answer) << " max chunk " << max_chunk << "\nmissing: "
          << reference_kept.events[at];
      EXPECT_EQ(ready_only(real_kept.events), ready_only(reference_kept.events));
    }
  }
  EXPECT_GT(turned_on, 100u);
}

// The streaming state let go once the text is complete: the end gives the
// events of an orchestrator that kept it, and nothing streaming is kept.
// Let go mid-answer: the next write delivers what one write of the whole
// text so far delivers to a fresh orchestrator (nothing stored), and the
// end the reference's ready intents. (The partials after that write may be
// more than the reference's, as after turning partials on.)
TEST(OrchestratorDifferential, StreamingStateLetGo) {
  std::mt19937 rng(23);
  std::size_t mid_answer_cases = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string answer = random_answer(rng);
    for (std::size_t max_chunk : {1u, 4u, 64u}) {
      const std::vector<std::string> chunks = chunking(answer, rng, max_chunk);
      const bool mid_answer = round % 2 == 0 && chunks.size() > 1;
      const std::size_t let_go_at =
          mid_answer ? std::uniform_int_distribution<std::size_t>(1, chunks.size() - 1)(rng) : chunks.size();
      Pair p(round % 5 != 0, round % 7 != 0);
      std::string so_far;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        so_far += chunks[i];
        if (i != let_go_at) {
          p.write(chunks[i]);
          continue;
        }
        ++mid_answer_cases;
        p.real.release_streaming_state();
        EXPECT_EQ(p.real.settled_length(), 0u);
        BlockOrchestrator fresh;
        register_sample_agent(fresh, round % 5 != 0, round % 7 != 0);
        Recorder fresh_events;
        fresh_events.attach(fresh);
        fresh.write(so_far);
        p.real_events.events.clear();
        p.write(chunks[i]);
        ASSERT_EQ(p.real_events.events, fresh_events.events) << "answer: " << ::testing::PrintToString(answer);
      }
      if (!mid_answer) {
        p.real.release_streaming_state();
        EXPECT_EQ(p.real.settled_length(), 0u);
      }
      p.end();
      if (mid_answer) {
        ASSERT_EQ(ready_only(p.real_events.events), ready_only(p.reference_events.events))
            << "answer: " << ::testing::PrintToString(answer) << " max chunk " << max_chunk;
      } else {
        ASSERT_EQ(p.real_events.events, p.reference_events.events)
            << "answer: " << ::testing::PrintToString(answer) << " max chunk " << max_chunk;
      }
    }
  }
  EXPECT_GT(mid_answer_cases, 100u);
}

}  // namespace
}  // namespace orvalin::testing
