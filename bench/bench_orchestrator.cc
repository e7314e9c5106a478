// The block orchestrator on answers of two sizes, four times apart, each
// measured in this one run; every section prints both times and their
// ratio. Work that grows linearly with the answer gives a ratio near 4;
// work that grows with its square gives 16 or more.
//   closed blocks   50 KB and 200 KB of 1 KB tool-call blocks with free text
//                   between them, in 4-byte writes (also MB/s of answer text)
//   unclosed blocks the same blocks without closing markers, each ended by
//                   the next header
//   never settling  answers whose text never closes a block, 50 KB and
//                   200 KB in 4-byte writes: one header never closed by
//                   "]", stray closing markers, headers without bodies,
//                   short blocks ended by the next header, lines of "[" and
//                   text; and, smaller, open bodies, whose every partial
//                   carries the whole body (those grow with its square)
//   long open shapes an open tool-call body, an open custom block and an open
//                   schema block of 64 KB and 256 KB in 4-byte writes, with
//                   no partial consumer and with one (that ratio beside the
//                   payload bytes delivered, which grow with the square of
//                   the body); a line of "[" then text, the same way; many
//                   equal blocks in one write, 256 KB and 1 MB
//   component chain 2,500 and 10,000 components, each the child of the next,
//                   and a render block naming the last, in one write
//   repeated roots  a chain of components and a "roots" list naming its head
//                   again and again, 16 KB and 64 KB in one write (peak RSS)
//   wide registry   a render block over 12,500 and 50,000 components
//   type chain      prompt text of a tool whose parameter is the head of a
//                   chain of 2,000 and 8,000 declared types
//   open shapes     ten open blocks (lines not yet pairs, lines that fail,
//                   one long word, long keys, a long list, an object body,
//                   an open schema, free text holding "[") of 16 and 64 KiB
//                   in 4-byte writes with a consumer: seconds per GB of
//                   partials delivered, beside a plain text answer's in the
//                   same run (`bench_orchestrator open-shapes [NAME]` runs
//                   only this section, or only plain text and shape NAME)
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent-definition/agent_ir.h"
#include "best_time.h"
#include "block-intents/orchestrator.h"
#include "block-prompt/block_protocol_prompt.h"
#include "json/json.h"
#include "json/source.h"

namespace {

using orvalin::BlockOrchestrator;
using orvalin::Json;
using orvalin::JsonPartial;
using orvalin::PartialIntent;
using orvalin::TextPartial;
using orvalin::text_partial_payload;

constexpr std::size_t kWrite = 4;

// One tool-call block of about 1 KB: a few declared fields, then note lines.
std::string block(std::size_t i) {
  std::string b = "[tool_call: tool_" + std::to_string(i) + "]\n";
  b += "query: find the records of batch " + std::to_string(i) + "\n";
  b += "limit: " + std::to_string(10 + i % 50) + "\n";
  b += "tags:\n  - alpha\n  - beta\n";
  for (int line = 0; b.size() < 1000; ++line) {
    b += "note_" + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
  }
  b += "[/tool_call]";
  return b;
}

// Closed blocks with free text between them, or (`closed` false) blocks
// without closing markers, each ended by the next header.
std::string answer(std::size_t bytes, bool closed = true) {
  std::string text = "Let me gather what is needed.\n";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    std::string b = block(i);
    if (!closed) b.resize(b.size() - std::string_view("[/tool_call]").size());
    text += b;
    if (closed) text += "\nThat one is done; next I look further.\n";
  }
  return text;
}

struct Run {
  double seconds = 0;
  std::size_t partials = 0;
  std::size_t ready = 0;
  std::size_t bytes = 0;
};

Run stream_text(const std::string& text) {
  BlockOrchestrator orch;
  for (const char* name : {"tool_call", "workflow_call", "response_schema", "response_text", "helper_call"}) {
    orch.register_intent(name);
  }
  const Json params = Json::parse(
      R"({"query":{"type":"string"},"limit":{"type":"int"},"tags":{"type":"array","items":"string"}})");
  for (std::size_t i = 0; i < 256; ++i) orch.register_tool_shape("tool_" + std::to_string(i), params, nullptr);
  Run run;
  run.bytes = text.size();
  orch.on_intent_partial([&](const std::string&, PartialIntent) { ++run.partials; });
  orch.on_intent_ready([&](const std::string&, Json) { ++run.ready; });

  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < text.size(); at += kWrite) orch.write(std::string_view(text).substr(at, kWrite));
  orch.end();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// Both texts streamed the same number of times, the best time of each
// kept: short runs are repeated so that a busy machine does not decide the
// ratio.
std::pair<Run, Run> stream_pair(const std::string& small_text, const std::string& large_text) {
  Run small = stream_text(small_text);
  Run large = stream_text(large_text);
  const int reps = small.seconds < 0.05 ? 9 : (small.seconds < 0.5 ? 3 : 1);
  for (int rep = 1; rep < reps; ++rep) {
    const Run s = stream_text(small_text);
    const Run l = stream_text(large_text);
    if (s.seconds < small.seconds) small = s;
    if (l.seconds < large.seconds) large = l;
  }
  return {small, large};
}

std::pair<Run, Run> stream(bool closed) {
  return stream_pair(answer(50 * 1024, closed), answer(200 * 1024, closed));
}

// `head` once, then `unit` until the text holds `bytes`; a "#" in `unit`
// stands for the number of the repetition, so that blocks of one tool do
// not share a partial key (a pass delivers every block of a shared key).
std::string repeated(const std::string& head, const std::string& unit, std::size_t bytes) {
  std::string text = head;
  const std::size_t hash = unit.find('#');
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (hash == std::string::npos) {
      text += unit;
    } else {
      text += unit.substr(0, hash) + std::to_string(i) + unit.substr(hash + 1);
    }
  }
  return text;
}

}  // namespace

// Peak resident memory of the process so far, in MB.
double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void print_ratio(const char* what, double small_s, double large_s, const char* sizes,
                 const char* expected = "below 5 expected") {
  std::printf("%-16s %s: %8.4f s  %8.4f s  ratio %.2f (%s)\n", what, sizes, small_s, large_s, large_s / small_s,
              expected);
}

// Components c0 .. c(n-1), each naming the one before it as its child, and a
// render block whose root is the last.
std::string component_chain(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += "[component: Box, c_id: \"c" + std::to_string(i) + "\"]\n";
    if (i > 0) out += "children: [\"c" + std::to_string(i - 1) + "\"]\n";
    out += "[/component]";
  }
  return out;
}

// Writes `text` at once, ends the stream, and returns the seconds taken.
double one_write(const std::string& text) {
  return bench::best_ms(3, [&] {
           BlockOrchestrator orch;
           orch.register_intent("component");
           orch.register_intent("render_component");
           std::size_t delivered = 0;
           orch.on_intent_partial([&](const std::string&, PartialIntent) { ++delivered; });
           orch.on_intent_ready([&](const std::string&, Json) { ++delivered; });
           orch.write(text);
           orch.end();
         }) /
         1000.0;
}

double chain_seconds(std::size_t n) {
  return one_write(component_chain(n) + "[render_component]\nroot: c" + std::to_string(n - 1) +
                   "\n[/render_component]");
}

// A chain of 100 components, then a render block whose "roots" list names
// the head of the chain until the answer holds `bytes`.
double repeated_roots_seconds(std::size_t bytes) {
  std::string text = component_chain(100);
  std::string roots = "roots: [";
  while (text.size() + roots.size() < bytes) roots += "\"c99\", ";
  roots += "\"c99\"]";
  return one_write(text + "[render_component]\n" + roots + "\n[/render_component]");
}

// `n` separate components, then one render block naming the first.
double wide_registry_seconds(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += "[component: Box, c_id: \"w" + std::to_string(i) + "\"]\ntitle: item " + std::to_string(i) +
            "\n[/component]";
  }
  return one_write(text + "[render_component]\nroot: w0\n[/render_component]");
}

// The prompt text of an agent with one tool whose parameter is T0, where
// each declared type T(i) has a member of type T(i + 1).
double type_chain_seconds(std::size_t n) {
  std::string types = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) types += ",";
    types += "\"T" + std::to_string(i) + "\":{\"isOutput\":false,\"properties\":{\"next\":{\"type\":{\"type\":"
             "\"typeRef\",\"name\":\"T" + std::to_string(i + 1) + "\"},\"optional\":false}}}";
  }
  types += "}";
  orvalin::JsonResult<orvalin::AgentIR> agent = orvalin::AgentIR::deserialize(
      R"({"name":"a","tools":[{"name":"deep","description":"d","params":{"x":{"type":"typeRef","name":"T0"}},"returns":null}],"types":)" +
      types + "}");
  if (!agent) {
    std::printf("type chain: definition not read: %s\n", agent.error().text().c_str());
    return 0;
  }
  std::size_t length = 0;
  const double ms = bench::best_ms(3, [&] {
    length = orvalin::block_prompt::generate_block_protocol_prompt_with_binding_rules(*agent, false).size();
  });
  if (length == 0) std::printf("type chain: empty prompt\n");
  return ms / 1000.0;
}

void print_streams(const char* what, const std::pair<Run, Run>& runs, const char* sizes,
                   const char* expected = "below 5 expected") {
  const Run& small = runs.first;
  const Run& large = runs.second;
  for (const Run* r : {&small, &large}) {
    std::printf("%7zu bytes  %6zu writes  %8.3f s  %7zu partials  %4zu ready\n", r->bytes,
                (r->bytes + kWrite - 1) / kWrite, r->seconds, r->partials, r->ready);
  }
  print_ratio(what, small.seconds, large.seconds, sizes, expected);
  std::printf("%-16s throughput: %.2f MB/s (small), %.2f MB/s (large); %.1f us per write (large)\n", "",
              small.bytes / small.seconds / 1e6, large.bytes / large.seconds / 1e6,
              large.seconds * 1e6 / static_cast<double>((large.bytes + kWrite - 1) / kWrite));
}

// The bytes of a payload's strings and member names: what a consumer that
// reads the payload reads.
std::size_t payload_bytes(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  std::size_t n = 0;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + payload_bytes(it.value());
  } else if (value.is_array()) {
    for (const Json& item : value) n += payload_bytes(item);
  }
  return n;
}

// `payload_bytes` of the partial's payload, without writing a text
// partial's: its text counts once per member that holds it.
std::size_t partial_bytes(const PartialIntent& partial) {
  if (const auto* text = std::get_if<TextPartial>(&partial)) {
    return payload_bytes(text_partial_payload(text->segment, text->raw, "")) +
           text->text->size() * (text->raw ? 2 : 1);
  }
  return payload_bytes(std::get<JsonPartial>(partial).payload);
}

struct LongRun {
  double seconds = 0;
  std::size_t partials = 0;
  std::size_t payload = 0;  // bytes of the partials delivered
  std::size_t ready = 0;
};

// `text` in writes of `write` bytes (all of it at once when 0), with or
// without a partial consumer, then the end of the stream.
LongRun stream_long(const std::string& text, bool consumer, std::size_t write = kWrite) {
  BlockOrchestrator orch;
  for (const char* name : {"tool_call", "workflow_call", "response_schema", "response_text", "helper_call", "note"}) {
    orch.register_intent(name);
  }
  const Json params = Json::parse(R"({"query":{"type":"string"},"note":{"type":"string"}})");
  orch.register_tool_shape("tool_3", params, nullptr);
  orch.register_tool_shape("a", params, nullptr);
  orch.register_custom_intent_shape("note", Json::parse(R"({"title":{"type":"string"}})"), nullptr);
  orch.register_output_shape(Json::parse(R"({"answer":{"type":"string"}})"), nullptr);
  LongRun run;
  // Without a consumer no partial is wanted, as an engine without a
  // partial handler says.
  orch.want_partials(consumer);
  if (consumer) {
    orch.on_intent_partial([&](const std::string&, PartialIntent partial) {
      ++run.partials;
      run.payload += partial_bytes(partial);
    });
  }
  orch.on_intent_ready([&](const std::string&, Json) { ++run.ready; });
  const auto start = std::chrono::steady_clock::now();
  const std::size_t step = write == 0 ? text.size() : write;
  for (std::size_t at = 0; at < text.size(); at += step) orch.write(std::string_view(text).substr(at, step));
  orch.end();
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// Both sizes, the best of a few runs when they are short.
std::pair<LongRun, LongRun> long_pair(const std::string& small_text, const std::string& large_text, bool consumer,
                                      std::size_t write = kWrite) {
  LongRun small = stream_long(small_text, consumer, write);
  LongRun large = stream_long(large_text, consumer, write);
  const int reps = large.seconds < 0.5 ? 3 : 1;
  for (int rep = 1; rep < reps; ++rep) {
    const LongRun s = stream_long(small_text, consumer, write);
    const LongRun l = stream_long(large_text, consumer, write);
    if (s.seconds < small.seconds) small = s;
    if (l.seconds < large.seconds) large = l;
  }
  return {small, large};
}

void print_long(const char* what, const std::pair<LongRun, LongRun>& runs, const char* sizes, bool consumer) {
  const LongRun& small = runs.first;
  const LongRun& large = runs.second;
  if (consumer) {
    std::printf("%-16s %s, consumer: %8.4f s  %8.4f s  ratio %.2f beside payload %.1f MB / %.1f MB (ratio %.2f)\n",
                what, sizes, small.seconds, large.seconds, large.seconds / small.seconds, small.payload / 1e6,
                large.payload / 1e6, static_cast<double>(large.payload) / static_cast<double>(small.payload));
    return;
  }
  std::printf("%-16s %s, no consumer: %8.4f s  %8.4f s  ratio %.2f (below 5 expected)\n", what, sizes,
              small.seconds, large.seconds, large.seconds / small.seconds);
}

// `head`, then `unit` until the text holds `bytes`.
std::string filled(const std::string& head, const std::string& unit, std::size_t bytes) {
  std::string text = head;
  while (text.size() < bytes) text += unit;
  return text;
}

// A line of "[" of half the answer, then lines of text.
std::string bracket_run(std::size_t bytes) {
  std::string text(bytes / 2, '[');
  text += '\n';
  return filled(text, "and then the text goes on, line after line.\n", bytes);
}

void long_answers() {
  struct Open {
    const char* name;
    const char* head;
    const char* unit;
  };
  const Open open[] = {
      {"open body", "[tool_call: tool_3]\n", "note: the quick brown fox\n"},
      {"open body, keys", "[tool_call: tool_3]\n", "note_#: the quick brown fox\n"},
      {"open custom", "[custom: note]\n", "title: the quick brown fox\n"},
      {"open schema", "[schema: Output]\n", "answer: the quick brown fox\n"},
  };
  for (const Open& shape : open) {
    const std::string small = repeated(shape.head, shape.unit, 64 * 1024);
    const std::string large = repeated(shape.head, shape.unit, 256 * 1024);
    print_long(shape.name, long_pair(small, large, false), "64 KB / 256 KB, 4-byte writes", false);
  }
  for (const Open& shape : open) {
    const std::string small = repeated(shape.head, shape.unit, 64 * 1024);
    const std::string large = repeated(shape.head, shape.unit, 256 * 1024);
    print_long(shape.name, long_pair(small, large, true), "64 KB / 256 KB, 4-byte writes", true);
  }
  const std::string small_run = bracket_run(64 * 1024);
  const std::string large_run = bracket_run(256 * 1024);
  print_long("runs of [", long_pair(small_run, large_run, false), "64 KB / 256 KB, 4-byte writes", false);
  print_long("runs of [", long_pair(small_run, large_run, true), "64 KB / 256 KB, 4-byte writes", true);
  const std::string unit = "[tool_call: a]\n[/tool_call]";
  const std::string small_equal = filled("", unit, 256 * 1024);
  const std::string large_equal = filled("", unit, 1024 * 1024);
  print_long("equal blocks", long_pair(small_equal, large_equal, false, 0), "256 KB / 1 MB, one write", false);
  print_long("equal blocks", long_pair(small_equal, large_equal, true, 0), "256 KB / 1 MB, one write", true);
}

// Seconds per GB of partial payload delivered, for each open shape beside a
// plain text answer of the same size: the payload every write must build is
// then the whole cost, and a shape that reads its open block again on each
// write shows as a multiple of plain text's rate.
void open_shapes(std::string_view only = {}) {
  struct OpenShape {
    const char* name;
    std::string head;
    std::string unit;
  };
  const std::string long_key(2000, 'k');
  const OpenShape shapes[] = {
      {"plain text", "", "the quick brown fox jumps over the lazy dog\n"},
      {"k: v lines", "[tool_call: tool_3]\n", "k: v\n"},
      {"note_i lines", "[tool_call: tool_3]\n", "note_#: the quick brown fox jumps over the lazy dog\n"},
      {"k: v and no", "[tool_call: tool_3]\n", "k: v\nno\n"},
      {"a: 1 and - x", "[tool_call: tool_3]\n", "a: 1\n- x\n"},
      {"one long word", "[tool_call: tool_3]\nquery: x\n", "abcdefghij"},
      {"2,000-char keys", "[tool_call: tool_3]\n", long_key + "_#: v\n"},
      {"tags: list", "[tool_call: tool_3]\ntags:\n", "  - alpha\n"},
      {"object body", "[tool_call: tool_3]\n{query: \"x\", tags: [\n", "\"a\",\n"},
      {"open schema", "[schema: Output]\n", "answer: x\n"},
      {"text with [", "[response_text]\n", "x ["},
  };
  for (const std::size_t kib : {16, 64}) {
    double plain = 0;
    for (const OpenShape& shape : shapes) {
      if (plain != 0 && !only.empty() && std::string_view(shape.name) != only) continue;
      const std::string text = repeated(shape.head, shape.unit, kib * 1024);
      LongRun run = stream_long(text, true);
      if (run.seconds < 0.5) {
        for (int rep = 0; rep < 2; ++rep) {
          const LongRun again = stream_long(text, true);
          if (again.seconds < run.seconds) run = again;
        }
      }
      const double per_gb = run.seconds / (static_cast<double>(run.payload) / 1e9);
      if (plain == 0) plain = per_gb;
      std::printf("%-16s %2zu KiB, consumer: %8.4f s  %7.1f MB of partials  %7.3f s per GB  (%.2f times plain text)\n",
                  shape.name, kib, run.seconds, run.payload / 1e6, per_gb, per_gb / plain);
    }
  }
}

// Text that never closes its blocks.
struct Shape {
  const char* name;
  std::string head;
  std::string unit;
};

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "open-shapes") {
    open_shapes(argc > 2 ? std::string_view(argv[2]) : std::string_view());
    return 0;
  }
  print_streams("closed blocks", stream(true), "50 KB / 200 KB, 4-byte writes");
  print_streams("unclosed blocks", stream(false), "50 KB / 200 KB, 4-byte writes");

  const Shape never[] = {
      {"unclosed header", "[tool_call: search", " word"},
      {"stray closers", "Sure. ", "[/tool_call][/tool]"},
      {"no bodies", "", "[tool_call: tool_1]\n[result]\n"},
      {"next header", "", "[tool_call: tool_#]\nquery: x\nlimit: 3\n"},
      {"lines of [", "[result]ok[/result] Then:", "\n[[[[ and text"},
  };
  for (const Shape& shape : never) {
    print_streams(shape.name,
                  stream_pair(repeated(shape.head, shape.unit, 50 * 1024), repeated(shape.head, shape.unit, 200 * 1024)),
                  "50 KB / 200 KB, 4-byte writes");
  }
  // Every write delivers the whole open body again: the delivered bytes,
  // and so the time, grow with the square of the body.
  const Shape open[] = {
      {"open body", "[tool_call: tool_3]\n", "note: the quick brown fox\n"},
      {"open custom", "[custom: note]\n", "title: the quick brown fox\n"},
      {"open schema", "[schema: Output]\n", "answer: the quick brown fox\n"},
  };
  for (const Shape& shape : open) {
    print_streams(shape.name,
                  stream_pair(repeated(shape.head, shape.unit, 4 * 1024), repeated(shape.head, shape.unit, 16 * 1024)),
                  "4 KB / 16 KB, 4-byte writes", "about 16: the payload grows with the body");
  }

  long_answers();

  print_ratio("component chain", chain_seconds(2500), chain_seconds(10000), "2,500 / 10,000 in one write");

  const double roots_small = repeated_roots_seconds(16 * 1024);
  const double peak_small = peak_mb();
  const double roots_large = repeated_roots_seconds(64 * 1024);
  print_ratio("repeated roots", roots_small, roots_large, "16 KB / 64 KB in one write");
  std::printf("%-16s peak RSS: %.1f MB after 16 KB, %.1f MB after 64 KB\n", "", peak_small, peak_mb());

  print_ratio("wide registry", wide_registry_seconds(12500), wide_registry_seconds(50000),
              "12,500 / 50,000 components");
  print_ratio("type chain", type_chain_seconds(2000), type_chain_seconds(8000), "2,000 / 8,000 types, prompt");
  open_shapes();
  return 0;
}
