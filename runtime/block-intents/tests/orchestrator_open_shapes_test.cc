// Open blocks that grow write after write, each write delivering its
// partial: the shapes whose reading is kept from write to write (lines not
// yet pairs, lines that fail, one long word, long keys, a long list, an
// object body, an open schema, free text holding "["), and the texts of the
// fuzz corpora, fed in writes of every size from 1 byte up and at once.
// Every partial and ready intent must be the one a full re-read of the same
// text delivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orchestrator_fixture.h"
#include "reference_orchestrator.h"

namespace orvalin::testing {
namespace {

struct Named {
  std::string name;
  std::string text;
};

// `head`, then `unit` until the text holds `bytes`; "#" in `unit` stands for
// the number of the repetition.
std::string repeat(std::string head, const std::string& unit, std::size_t bytes) {
  for (std::size_t i = 0; head.size() < bytes; ++i) {
    std::string u = unit;
    if (const std::size_t hash = u.find('#'); hash != std::string::npos) u.replace(hash, 1, std::to_string(i));
    head += u;
  }
  return head;
}

std::vector<Named> open_shapes() {
  const std::string long_key(150, 'k');
  return {
      {"k: v lines", repeat("[tool_call: search]\n", "k: v\n", 300)},
      {"note_i lines", repeat("[tool_call: search]\n", "note_#: the quick brown fox\n", 400)},
      {"k: v and no", repeat("[tool_call: search]\n", "k: v\nno\n", 300)},
      {"a: 1 and - x", repeat("[tool_call: search]\n", "a: 1\n- x\n", 300)},
      {"one long word", repeat("[tool_call: search]\nquery: x\n", "abcdefghij", 300)},
      {"long keys", repeat("[tool_call: search]\n", long_key + "_#: v\n", 500)},
      {"tags: list", repeat("[tool_call: search]\ntags:\n", "  - alpha\n", 300)},
      {"object body", repeat("[tool_call: search]\n{query: \"x\", tags: [\n", "\"a\",\n", 300)},
      {"open schema", repeat("[schema: Output]\n", "answer: x\n", 300)},
      {"text with [", repeat("[response_text]\n", "x [", 300)},
      // Neighbours of those: what may follow them or break them off.
      {"k: v then a literal", repeat("[tool_call: search]\n", "k: v\n", 120) + "x: {a: [1, 2\n]}\nk: 'q'\n"},
      {"no lines then a call", repeat("[tool_call: search]\n", "k: v\nno\n", 120) + "f: g(a = 1)\n[/tool_call]"},
      {"pairs, then lines under them", repeat("[custom: note]\n", "title: t\nno\n", 120) + "  x: 1\n  - y\nz"},
      {"bare words across lines", repeat("[tool_call: search]\n", "query: a b c\nd e\n", 200)},
      {"quoted values", repeat("[tool_call: search]\n", "q: \"a\\\" b\"\n'r': 'x\n", 240)},
      {"list items and keys", repeat("[tool_call: search]\ntags:\n", "  - a\n  k: 1\n", 240)},
      {"object body, nested lists, objects and calls",
       repeat("[tool_call: search]\n{query: \"x\", a: {b: [1,\n", "{c: f(x = 1, y = [2,\n3]), d: e f\n}, ['g',\n 'h'] k\n",
              400)},
      {"object body closed, then lines", repeat("[tool_call: search]\n{a: [\n", "1,\n", 60) + "]}\ntrailing: x\n{b: 1\n"},
      {"object body failing in a list", repeat("[tool_call: search]\n{a: [\n", "2,\n", 60) + "} x\n3,\n4\n"},
      {"object body failing at a key", repeat("[tool_call: search]\n{a: {\n", "k: v,\n", 60) + "[x]: 1\nk: 2\n"},
      {"object body nested too deep", repeat("[tool_call: search]\n{a: ", "[\n", 300) + "1\n"},
      {"object body just within the nesting bound", repeat("[tool_call: search]\n{a: ", "[\n", 127) + "1\n"},
      {"text with [ ended by its marker", repeat("[response_text]\n", "x [", 200) + "[ y [/respo" + "nse_text] after ["},
      {"text with [ and bracketed words",
       repeat("[response_text]\n", "a [b] [ c [tool_call: bad name] [/x\n", 400) + "[tool_call: search]\nquery: q\n"},
      {"text with [ ended by a header", repeat("[response_text]\n", "x [ ", 120) + "[tool_call: search]\nq: [1\n"},
      {"tool body with [", repeat("[tool_call: search]\nquery: \"", "x [ ", 160) + "\"\n[/tool_call] [custom: note]\nt [x"},
      {"one long word of multi-byte characters, then a wide blank",
       repeat("[tool_call: search]\nquery: x\n", "ab\xe6\x97\xa5\xc3\xa9", 300) + "\xe3\x80\x80" "c: d\n"},
      {"one long word that becomes a key", repeat("[tool_call: search]\nquery: x\n", "abcdefghij", 300) + ": v\nk: w\n"},
      {"one long word ended by its marker",
       repeat("[tool_call: search]\nquery: x\n", "abcdefghij", 300) + "[/tool_call] after [tool_call: search]\nq: 'a"},
      {"long words after lines that fail", repeat("[tool_call: search]\nq: x\nno\n", "abcdefghij", 200) + " k: 1 " +
                                               std::string(150, 'z') + "\n"},
      {"a fragment's rest ended by a dropped marker", repeat("", "[/tool_call :earchP[/tool]\xa0 x ", 300)},
      {"lines ended by a header", repeat("[tool_call: search]\n", "k: v\nno\n", 120) + "[tool_call: lookup]\nuser:\n"},
  };
}

// The texts of the fuzz corpora: an answer after the four bytes that choose
// the cuts; a body of the body grammar's corpus goes into a tool call.
std::vector<Named> corpus_texts() {
  std::vector<Named> out;
  for (const char* target : {"block_scanner", "body_grammar"}) {
    const std::filesystem::path dir = std::filesystem::path(ORVALIN_FUZZ_CORPUS) / target;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (data.size() >= 4) data.erase(0, 4);
      if (std::string_view(target) == "body_grammar") data = "[tool_call: search]\n" + data;
      out.push_back({std::string(target) + "/" + file.filename().string(), std::move(data)});
    }
  }
  return out;
}

// Writes of `size` bytes (all at once when 0) to the real orchestrator and
// to the full re-read, then the end.
void expect_same_in_writes(const Named& n, std::size_t size) {
  BlockOrchestrator real;
  register_sample_agent(real);
  ReferenceOrchestrator reference(real);
  Recorder real_events;
  Recorder reference_events;
  real_events.attach(real);
  reference_events.attach(reference);
  const std::size_t step = size == 0 ? std::max<std::size_t>(n.text.size(), 1) : size;
  for (std::size_t at = 0; at < n.text.size(); at += step) {
    const std::string chunk = n.text.substr(at, step);
    real.write(chunk);
    reference.write(chunk);
  }
  real.end();
  reference.end();
  ASSERT_EQ(real_events.events, reference_events.events) << n.name << ", writes of " << size;
}

TEST(OrchestratorOpenShapes, EveryWriteSizeAsAFullReRead) {
  for (const Named& n : open_shapes()) {
    for (std::size_t size = 0; size <= 24; ++size) {
      expect_same_in_writes(n, size);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(OrchestratorOpenShapes, CorpusTextsAsAFullReRead) {
  const std::vector<Named> texts = corpus_texts();
  ASSERT_GT(texts.size(), 20u);
  for (const Named& n : texts) {
    // Long texts in fewer sizes: the full re-read costs the square of them.
    const std::size_t largest = n.text.size() > 4096 ? 0 : 16;
    for (std::size_t size = 0; size <= largest; ++size) {
      expect_same_in_writes(n, size);
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (largest == 0) {
      for (std::size_t size : {97u, 256u, 1000u}) expect_same_in_writes(n, size);
    }
  }
}

}  // namespace
}  // namespace orvalin::testing
