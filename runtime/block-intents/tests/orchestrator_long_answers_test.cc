// Long and adversarial answers: whatever shape a model's text takes, a pass
// must neither exhaust the stack nor grow its payloads beyond the text.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "orchestrator_fixture.h"

namespace orvalin::testing {
namespace {

// Component blocks c0 .. c(n-1), each naming the one before it as its child.
// With `distinct_types` each block has a component type of its own (B0, B1,
// ...): blocks of one type share a partial key, and every write delivers
// all partials of a shared key again, which small writes of a long chain of
// one type would multiply.
std::string component_chain(std::size_t n, bool distinct_types = false) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string type = distinct_types ? "B" + std::to_string(i) : std::string("Card");
    out += "[component: " + type + ", c_id: \"c" + std::to_string(i) + "\"]\n";
    if (i > 0) out += "children: [\"c" + std::to_string(i - 1) + "\"]\n";
    out += "[/component]";
  }
  return out;
}

// Levels of a tree, following the first child.
std::size_t tree_depth(const Json& tree) {
  std::size_t depth = 0;
  for (const Json* node = &tree;;) {
    ++depth;
    auto children = node->find("children");
    if (children == node->end() || !children->is_array() || children->empty()) return depth;
    node = &children->front();
  }
}

// How many times an instance id is placed in the trees of a render payload.
void count_instances(const Json& node, std::map<std::string, int>& counts) {
  std::vector<const Json*> todo{&node};
  while (!todo.empty()) {
    const Json* n = todo.back();
    todo.pop_back();
    if (!n->is_object()) continue;
    if (auto id = n->find("c_id"); id != n->end() && id->is_string()) ++counts[id->get<std::string>()];
    if (auto children = n->find("children"); children != n->end() && children->is_array()) {
      for (const Json& child : *children) todo.push_back(&child);
    }
  }
}

struct Captured {
  std::vector<Json> ready_renders;
  std::size_t partial_renders = 0;
};

void capture(BlockOrchestrator& o, Captured& c) {
  o.on_intent_ready([&c](const std::string& name, Json payload) {
    if (name == "render_component") c.ready_renders.push_back(std::move(payload));
  });
  o.on_intent_partial([&c](const std::string& name, const PartialIntent&) {
    if (name == "render_component") ++c.partial_renders;
  });
}

void write_in_pieces(BlockOrchestrator& o, const std::string& text, std::size_t piece) {
  for (std::size_t at = 0; at < text.size(); at += piece) o.write(std::string_view(text).substr(at, piece));
}

TEST(OrchestratorLongAnswers, ComponentChainTreeStopsAt128Levels) {
  const std::size_t n = 50000;
  const std::string answer =
      component_chain(n, true) + "[render_component]\nroot: c" + std::to_string(n - 1) + "\n[/render_component]";
  for (std::size_t piece : {answer.size(), std::size_t{64}}) {
    BlockOrchestrator o;
    register_sample_agent(o);
    Captured c;
    capture(o, c);
    write_in_pieces(o, answer, piece);
    o.end();
    ASSERT_EQ(c.ready_renders.size(), 1u) << piece;
    const Json& payload = c.ready_renders.front();
    EXPECT_EQ(tree_depth(payload["tree"]), 128u) << piece;
    EXPECT_EQ(payload["tree"]["c_id"], "c" + std::to_string(n - 1));
    EXPECT_EQ(payload["registry"].size(), n) << piece;  // the registry keeps every entry
    EXPECT_GE(c.partial_renders, 1u);
  }
}

TEST(OrchestratorLongAnswers, RepeatedRootsPlaceEachInstanceOnce) {
  // A chain of components, then a "roots" list naming its head again and
  // again: 16 KB of text.
  std::string answer = component_chain(100);
  std::string roots = "roots: [";
  while (answer.size() + roots.size() < 16 * 1024) roots += "\"c99\", ";
  roots += "\"c99\"]";
  answer += "[render_component]\n" + roots + "\n[/render_component]";
  BlockOrchestrator o;
  register_sample_agent(o);
  Captured c;
  capture(o, c);
  o.write(answer);
  o.end();
  ASSERT_EQ(c.ready_renders.size(), 1u);
  const Json& payload = c.ready_renders.front();
  ASSERT_EQ(payload["trees"].size(), 1u);
  EXPECT_EQ(tree_depth(payload["trees"][0]), 100u);
  std::map<std::string, int> counts;
  for (const Json& tree : payload["trees"]) count_instances(tree, counts);
  EXPECT_EQ(counts.size(), 100u);
  for (const auto& [id, count] : counts) EXPECT_EQ(count, 1) << id;
}

TEST(OrchestratorLongAnswers, TwoRootsSharingAChild) {
  const std::string answer =
      "[component: Card, c_id: \"a\"]\nchildren: [\"s\"]\n[/component]"
      "[component: Card, c_id: \"b\"]\nchildren: [\"s\"]\n[/component]"
      "[component: Card, c_id: \"s\"]\ntitle: shared\n[/component]"
      "[render_component]\nroots: [\"a\", \"b\"]\n[/render_component]";
  BlockOrchestrator o;
  register_sample_agent(o);
  Captured c;
  capture(o, c);
  o.write(answer);
  o.end();
  ASSERT_EQ(c.ready_renders.size(), 1u);
  EXPECT_EQ(write_compact(c.ready_renders.front()["trees"]),
            R"([{"type":"Card","c_id":"a","children":[{"type":"Card","c_id":"s","props":{"title":"shared"}}]},)"
            R"({"type":"Card","c_id":"b","children":[]}])");
}

// Left out of the sanitizer builds: their allocator is not glibc's, and its
// heap has other figures.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Bytes in use on the heap (glibc).
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Long answers of the shapes that grow each part of the streaming state:
// free text, closed blocks, an open text block, an open call.
struct LongShape {
  const char* name;
  std::string answer;
};

std::vector<LongShape> long_shapes() {
  std::string words;
  for (int i = 0; i < 40000; ++i) words += "word" + std::to_string(i % 10) + " ";
  std::string calls;
  for (int i = 0; i < 8000; ++i) calls += "[tool_call: search]\nquery: q" + std::to_string(i) + "\n[/tool_call]";
  return {
      {"free text", words},
      {"closed blocks", calls},
      {"an open text block", "[response_text]\n" + words},
      {"an open call", "[tool_call: search]\nquery: " + words},
  };
}

// A long answer, streamed in small pieces with partials on, leaves nothing
// large behind once the turn is reset: its text, its blocks, the pending
// free text of the scan, the growing block's readings and the partials'
// texts are given back, not kept as room for the next answer. Each shape
// grows a different part of that state.
TEST(OrchestratorLongAnswers, ResetGivesBackWhatALongAnswerTook) {
  for (const LongShape& c : long_shapes()) {
    BlockOrchestrator o;
    register_sample_agent(o);
    std::size_t delivered = 0;
    o.on_intent_partial([&](const std::string&, PartialIntent) { ++delivered; });
    o.on_intent_ready([&](const std::string&, Json) { ++delivered; });
    // A short turn first: the room it leaves is what a reset keeps.
    o.write("Hi");
    o.end();
    o.reset();
    const std::size_t before = heap_in_use();
    for (std::size_t at = 0; at < c.answer.size(); at += 4096) o.write(std::string_view(c.answer).substr(at, 4096));
    o.end();
    ASSERT_GT(heap_in_use(), before + c.answer.size()) << c.name;
    o.reset();
    EXPECT_LT(heap_in_use(), before + 256 * 1024) << c.name << ", answer of " << c.answer.size() << " bytes";
    EXPECT_GT(delivered, 0u) << c.name;
  }
}

// A long answer streamed with partials on, its streaming state let go once
// it is complete: the orchestrator holds its text and little more, and the
// end still delivers the answer's ready intents. Each shape grows a
// different part of that state.
TEST(OrchestratorLongAnswers, LettingGoOfTheStreamingStateKeepsTheTextAlone) {
  for (const LongShape& c : long_shapes()) {
    BlockOrchestrator o;
    register_sample_agent(o);
    std::size_t ready = 0;
    o.on_intent_partial([](const std::string&, PartialIntent) {});
    o.on_intent_ready([&](const std::string&, Json) { ++ready; });
    const std::size_t before = heap_in_use();
    for (std::size_t at = 0; at < c.answer.size(); at += 4096) o.write(std::string_view(c.answer).substr(at, 4096));
    ASSERT_GT(heap_in_use(), before + o.buffer().capacity() + c.answer.size()) << c.name;
    o.release_streaming_state();
    EXPECT_LT(heap_in_use(), before + o.buffer().capacity() + 256 * 1024)
        << c.name << ", answer of " << c.answer.size() << " bytes";
    o.end();
    EXPECT_GT(ready, 0u) << c.name;
  }
}
// The end of a long answer delivers its text block while it holds the
// text three times: its own, and the payload's "text" and "_raw". The ready
// key that keeps the block from being delivered twice is kept as a digest,
// not written out beside them as a fourth copy. Partials off, as in a run
// without a partial callable, so that the end reads the whole text.
TEST(OrchestratorLongAnswers, TheEndOfALongTextHoldsItThreeTimes) {
  std::string words;
  for (int i = 0; words.size() < (4u << 20); ++i) words += "word" + std::to_string(i % 10) + " \"q\"\n";
  for (const std::string& answer : {words, "[response_text]\n" + words + "\n[/response_text]"}) {
    BlockOrchestrator o;
    register_sample_agent(o);
    o.want_partials(false);
    std::size_t at_delivery = 0;
    o.on_intent_ready([&](const std::string& name, Json) {
      if (name == "response_text") at_delivery = heap_in_use();
    });
    for (std::size_t at = 0; at < answer.size(); at += 4096) o.write(std::string_view(answer).substr(at, 4096));
    const std::size_t before = heap_in_use();
    o.end();
    ASSERT_GT(at_delivery, before + answer.size()) << answer.substr(0, 20);
    EXPECT_LT(at_delivery, before + 2 * answer.size() + 256 * 1024) << answer.substr(0, 20);
  }
}
#endif

}  // namespace
}  // namespace orvalin::testing
