/*
 * Exercises BlockOrchestrator by writing answer text in chunks and comparing, with the Recorder,
 * every partial ("P") and ready ("R") event line against expected compact JSON. The `%P` and `%W`
 * shorthands are expanded into those lines before comparison. Each case follows the same order of
 * calls: register_sample_agent, attach a Recorder, write, end, and, where a test needs a new turn,
 * reset. Other tests call the free helpers directly: ready_key, partial_key, with_raw,
 * PartialText, read_text_body, block_payload and the ready-key digests, and compare them with full
 * payloads or with a ReferenceOrchestrator. The old_digest helpers build two long texts whose 64
 * KiB chunks hash alike under std::hash, to check that the current digest still tells them apart.
 */
#include "block-intents/orchestrator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator_fixture.h"
#include "reference_orchestrator.h"

namespace orvalin::testing {
namespace {

// "%P" stands for a pending slot, "%W" for the structured partial members of
// segment N (written "%W0", "%W1", ...) without "raw".
std::string expand(std::string s) {
  // The search restarts from the front after each replacement; this ends because the inserted text
  // holds no "%". Expected lines can therefore use several `%P` slots.
  for (std::size_t at = s.find("%P"); at != std::string::npos; at = s.find("%P")) {
    s.replace(at, 2, R"({"$state":"pending"})");
  }
  // Exactly one character after "%W" is taken as the segment, so only segments 0 to 9 can be
  // written this way: "%W1" becomes ..."segment":1. The digit is read before the replace runs,
  // because call arguments are evaluated first.
  for (std::size_t at = s.find("%W"); at != std::string::npos; at = s.find("%W")) {
    s.replace(at, 3, std::string(R"("partial":true,"complete":false,"mode":"structured","segment":)") + s[at + 2]);
  }
  return s;
}

// Expands the shorthand in every expected line. The order of the lines is kept, since the event
// lists are compared in order.
std::vector<std::string> expand_all(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(expand(l));
  return out;
}

// One scripted answer. The chunks are written in order, and the events are the full expected
// Recorder log, partials included, written with `%P` and `%W` shorthand.
struct Case {
  const char* name;
  std::vector<std::string> chunks;  // "<end>" runs end()
  std::vector<std::string> events;
};

// Each case gets a fresh orchestrator, so no dedup state or buffered text carries over from one
// case to the next. The two flags go to register_sample_agent and decide whether the sample
// components and response_text intents are registered.
void run_cases(const std::vector<Case>& cases, bool components = true, bool response_text = true) {
  for (const Case& c : cases) {
    BlockOrchestrator o;
    register_sample_agent(o, components, response_text);
    Recorder r;
    r.attach(o);
    for (const std::string& chunk : c.chunks) {
      if (chunk == "<end>") {
        // In every case here end() reports its outcome only through the callbacks and returns a
        // null Json.
        EXPECT_TRUE(o.end().is_null());
      } else {
        o.write(chunk);
      }
    }
    // The whole log is compared, so an extra or reordered partial fails the case just as a wrong
    // payload does.
    EXPECT_EQ(r.events, expand_all(c.events)) << c.name;
  }
}

TEST(Orchestrator, TextAndFallback) {
  run_cases({
      {"plain text streams",
       {"Hel", "lo", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hel","raw":"Hel"})",
        R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hello","raw":"Hello"})",
        R"(R response_text {"text":"Hello","_raw":"Hello"})"}},
      {"empty chunk delivers nothing", {"Hello", ""}, {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hello","raw":"Hello"})"}},
      {"marker prefix held back", {"[res"}, {}},
      {"short prefix held back", {"[too"}, {}},
      // What stripping leaves of a marker still being typed ("_c") is never
      // shown: the end waits until it is a marker or plainly is not.
      {"marker being typed held back", {"[tool_c"}, {}},
      {"text before a marker being typed",
       {"Let me look. [tool_c"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Let me look. ","raw":"Let me look. "})"}},
      {"held end shown once it is no marker",
       {"See [tool_c", "hest]", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"See ","raw":"See "})",
        R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"See _chest]","raw":"See _chest]"})",
        R"(R response_text {"text":"See _chest]","_raw":"See [tool_chest]"})"}},
      {"bracketed free text stays",
       {"[note] text", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"[note] text","raw":"[note] text"})",
        R"(R response_text {"text":"[note] text","_raw":"[note] text"})"}},
      {"fallback without blocks",
       {"[tool_call: a b]title: x", "<end>"},
       {R"(P response_text {"text":"title: x"})", R"(R response_text {"text":"title: x","_raw":"[tool_call: a b]title: x"})"}},
      {"response text literal",
       {"Sure. [response_text]Hi[/response_text]", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hi","raw":"Hi"})",
        R"(R response_text {"text":"Hi","_raw":"[response_text]Hi[/response_text]"})"}},
      {"free text dropped once a block is written",
       {"Let me look. ", "[error]e[/error]", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Let me look.","raw":"Let me look."})"}},
      {"lone bracket held back while streaming, kept as text at the end",
       {"Hello [", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hello","raw":"Hello"})",
        R"(R response_text {"text":"Hello [","_raw":"Hello ["})"}},
      {"unclosed header held back while streaming, kept as text at the end",
       {"Hi [tool_call: search\nquery: x", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hi","raw":"Hi"})",
        R"(R response_text {"text":"Hi query: x","_raw":"Hi [tool_call: search\nquery: x"})"}},
      {"cut character held back by the fallback too",
       {"\xC3", "\xA9t", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"ét","raw":"ét"})",
        R"(R response_text {"text":"ét","_raw":"ét"})"}},
      {"character cut by the end of a text without blocks kept as U+FFFD",
       {"Caf\xC3", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Caf","raw":"Caf"})",
        "R response_text {\"text\":\"Caf\xEF\xBF\xBD\",\"_raw\":\"Caf\xEF\xBF\xBD\"}"}},
      {"character cut by the end of a text block kept as U+FFFD",
       {"[response_text]Caf\xE2\x9C", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Caf","raw":"Caf"})",
        "R response_text {\"text\":\"Caf\xEF\xBF\xBD\",\"_raw\":\"[response_text]Caf\xEF\xBF\xBD\"}"}},
      {"character cut by the end of a call body kept as U+FFFD",
       {"[tool_call: search]\nquery: \xF0\x9F\x98", "<end>"},
       {R"(P tool_call {"type":"search","args":{"query":%P,"limit":%P,"tags":[]},%W0,"raw":"query:"})",
        "R tool_call {\"type\":\"search\",\"args\":{\"query\":\"\xEF\xBF\xBD\"},"
        "\"_raw\":\"[tool_call: search]\\nquery: \xEF\xBF\xBD\"}"}},
      {"two text blocks share a key",
       {"[response_text]a[/response_text][response_text]b", "c", "<end>"},
       {R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"a","raw":"a"})",
        R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":1,"text":"b","raw":"b"})",
        R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"a","raw":"a"})",
        R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":1,"text":"bc","raw":"bc"})",
        R"(R response_text {"text":"a","_raw":"[response_text]a[/response_text]"})",
        R"(R response_text {"text":"bc","_raw":"[response_text]bc"})"}},
  });
  // With response_text left unregistered, the same text that yields a fallback above yields no
  // events at all.
  run_cases({{"fallback needs response_text registered", {"[tool_call: a b]title: x", "<end>"}, {}}}, true, false);
}

TEST(Orchestrator, Calls) {
  // Already a quoted JSON string with `\n` escapes, so it can be spliced after `"_raw":` in the
  // expected ready line.
  const std::string search_raw = R"("[tool_call: search]\nquery: x\n[/tool_call]")";
  // The first case runs end() twice yet expects one ready event: an intent already delivered is
  // not delivered again. "identical calls collapse" shows the same for two calls whose members
  // only differ in order. "unreadable body" shows that a body that cannot be read still streams
  // its template but never becomes ready.
  run_cases({
      {"tool call merged onto its template, ready once with _raw",
       {"[tool_call: search]", "\nquery: x", "\n[/tool_call]", "<end>", "<end>"},
       {R"(P tool_call {"type":"search","args":{"query":"x","limit":%P,"tags":[]},%W0,"raw":"query: x"})",
        R"(R tool_call {"type":"search","args":{"query":"x"},"_raw":)" + search_raw + "}"}},
      {"array and unknown members",
       {"[tool_call: search]\ntags: [a, b]\nextra: 1\n[/tool_call]", "<end>"},
       {R"(P tool_call {"type":"search","args":{"query":%P,"limit":%P,"tags":["a","b"],"extra":1},%W0,"raw":"tags: [a, b]\nextra: 1"})",
        R"(R tool_call {"type":"search","args":{"tags":["a","b"],"extra":1},"_raw":"[tool_call: search]\ntags: [a, b]\nextra: 1\n[/tool_call]"})"}},
      {"nested arguments unflattened",
       {"[tool_call: lookup]\nuser_name: Ann\n[/tool_call]", "<end>"},
       {R"(P tool_call {"type":"lookup","args":{"user":{"name":"Ann","id":%P}},%W0,"raw":"user_name: Ann"})",
        R"(R tool_call {"type":"lookup","args":{"user":{"name":"Ann"}},"_raw":"[tool_call: lookup]\nuser_name: Ann\n[/tool_call]"})"}},
      {"unregistered callee",
       {"[workflow_call: other]\nn: 1\n[/workflow_call]", "<end>"},
       {R"(P workflow_call {"type":"other","args":{"n":1},%W0,"raw":"n: 1"})",
        R"(R workflow_call {"type":"other","args":{"n":1},"_raw":"[workflow_call: other]\nn: 1\n[/workflow_call]"})"}},
      {"helper call with its input template",
       {"[helper_call: planner]\n", "input: plan it\n[/helper]", "<end>"},
       {R"(P helper_call {"type":"planner","args":{"input":"plan it"},%W0,"raw":"input: plan it"})",
        R"(R helper_call {"type":"planner","args":{"input":"plan it"},"_raw":"[helper_call: planner]\ninput: plan it\n[/helper]"})"}},
      {"unreadable body: template partial, no ready intent",
       {"[tool_call: search]\n{1: x}\n[/tool_call]", "<end>"},
       {R"(P tool_call {"type":"search","args":{"query":%P,"limit":%P,"tags":[]},%W0,"raw":"{1: x}"})"}},
      {"identical calls collapse",
       {"[tool_call: t]\na: 1\nb: 2\n[/tool_call] [tool_call: t]\n{b: 2, a: 1}\n[/tool_call]", "<end>", "<end>"},
       {R"(P tool_call {"type":"t","args":{"a":1,"b":2},%W0,"raw":"a: 1\nb: 2"})",
        R"(P tool_call {"type":"t","args":{"b":2,"a":1},%W1,"raw":"{b: 2, a: 1}"})",
        R"(R tool_call {"type":"t","args":{"a":1,"b":2},"_raw":"[tool_call: t]\na: 1\nb: 2\n[/tool_call]"})"}},
      {"result and error blocks yield nothing", {"[result]\nok\n[/result][error]bad[/error]", "<end>"}, {}},
      {"text block after a call has segment 1",
       {"[tool_call: t]\na: 1\n[/tool_call][response_text]done[/response_text]", "<end>"},
       {R"(P tool_call {"type":"t","args":{"a":1},%W0,"raw":"a: 1"})",
        R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":1,"text":"done","raw":"done"})",
        R"(R tool_call {"type":"t","args":{"a":1},"_raw":"[tool_call: t]\na: 1\n[/tool_call]"})",
        R"(R response_text {"text":"done","_raw":"[response_text]done[/response_text]"})"}},
  });
}

// In the first case the earlier schema yields no event at all. The tool call still gets segment 1
// and the last schema segment 2, so segments count every block, including the dropped one.
TEST(Orchestrator, SchemasAreDeferred) {
  run_cases({
      {"last schema only, after every other intent",
       {"[schema: Output]\nanswer: a\n[/schema][tool_call: t]\nx: 1\n[/tool_call][schema: Output]\nanswer: b\ndetail_level: 3\n[/schema]",
        "<end>"},
       {R"(P tool_call {"type":"t","args":{"x":1},%W1,"raw":"x: 1"})",
        R"(P response_schema {"type":"Output","response":{"answer":"b","detail":{"level":3}},%W2,"raw":"answer: b\ndetail_level: 3"})",
        R"(R tool_call {"type":"t","args":{"x":1},"_raw":"[tool_call: t]\nx: 1\n[/tool_call]"})",
        R"(R response_schema {"type":"Output","response":{"answer":"b","detail":{"level":3}},"_raw":"[schema: Output]\nanswer: b\ndetail_level: 3\n[/schema]"})"}},
      {"schema streamed onto its template",
       {"[schema: Output]\n", "answer: a", "<end>"},
       {R"(P response_schema {"type":"Output","response":{"answer":"a","detail":{"level":%P}},%W0,"raw":"answer: a"})",
        R"(R response_schema {"type":"Output","response":{"answer":"a"},"_raw":"[schema: Output]\nanswer: a"})"}},
      {"object literal schema and unknown name",
       {"[schema: Other]\n{answer: \"x\"}\n[/schema]", "<end>"},
       {R"(P response_schema {"type":"Other","response":{"answer":"x","detail":{"level":%P}},%W0,"raw":"{answer: \"x\"}"})",
        R"(R response_schema {"type":"Other","response":{"answer":"x"},"_raw":"[schema: Other]\n{answer: \"x\"}\n[/schema]"})"}},
      {"empty schema body is the empty object at the end",
       {"[schema: Output][/schema]", "<end>"},
       {R"(R response_schema {"type":"Output","response":{},"_raw":"[schema: Output][/schema]"})"}},
  });
}

// For a registered custom intent the partial merges the body's fields onto the template's order
// ("title", "mode") and appends unknown fields. A body that cannot be read ends as a single
// "content" string instead.
TEST(Orchestrator, CustomIntents) {
  run_cases({
      {"fields merged while streaming, as they are at the end",
       {"[custom: note]\ntitle: T\nextra: 1\n[/custom]", "<end>"},
       {R"(P note {"title":"T","mode":"structured","extra":1,"partial":true,"complete":false,"segment":0,"raw":"title: T\nextra: 1"})",
        R"(R note {"title":"T","extra":1,"_raw":"[custom: note]\ntitle: T\nextra: 1\n[/custom]"})"}},
      {"unreadable body ends as content",
       {"[custom: note]\n{1: x}\n[/custom]", "<end>"},
       {R"(P note {"title":%P,"mode":"structured","partial":true,"complete":false,"segment":0,"raw":"{1: x}"})",
        R"(R note {"content":"{1: x}","_raw":"[custom: note]\n{1: x}\n[/custom]"})"}},
      {"unregistered custom intent with a type",
       {"[custom: my intent]\ntype: z\n[/custom]", "<end>"},
       {R"(P my intent {"type":"z",%W0,"raw":"type: z"})",
        R"(R my intent {"type":"z","_raw":"[custom: my intent]\ntype: z\n[/custom]"})"}},
  });
}

// The render block comes first and names its root by c_id; the components it refers to are written
// after it. Their resolution is shown by the render payloads below.
TEST(Orchestrator, ComponentsAndRenderTrees) {
  const std::string answer =
      "[render_component]\nroot: page\n[/render_component]"
      "[component: Page, c_id: \"page\"]\nchildren: [\"hdr\", \"body\"]\n[/component]"
      "[component: Card, c_id: \"hdr\"]\ntitle: Top\naction_save: save(id = 1)\n[/component]"
      "[component: Card, c_id: \"body\"]\ntitle: Main\naction_cancel: close\n[/component]";
  // Ready payloads of the three components. The expected component ready lines reuse them with the
  // closing brace cut off, so that "_raw" can be appended.
  const std::string page = R"({"type":"Page","c_id":"page","children":["hdr","body"]})";
  const std::string hdr =
      R"({"type":"Card","c_id":"hdr","props":{"title":"Top"},"action":{"save":{"name":"save","args":{"id":1}}}})";
  const std::string body = R"({"type":"Card","c_id":"body","props":{"title":"Main"},"action":{"cancel":{"name":"close"}}})";
  // The tree nests the children's payloads in place of their c_id strings, e.g. "hdr" becomes the
  // whole hdr object; the registry maps each c_id to its payload.
  const std::string tree =
      R"({"type":"Page","c_id":"page","children":[)" + hdr + "," + body + "]}";
  const std::string registry = R"({"page":)" + page + R"(,"hdr":)" + hdr + R"(,"body":)" + body + "}";
  // While streaming, a component's "action" holds every action slot the Card shape knows: the one
  // not written is a pending slot and "children" is an empty list. The ready payloads drop both.
  run_cases({
      {"render resolves components written after it",
       {answer, "<end>"},
       {
           // Streaming payloads come from the merged arguments.
           R"(P render_component {"root":"page","tree":{"type":"Page","c_id":"page","children":[)"
           R"({"type":"Card","c_id":"hdr","props":{"title":"Top"},"action":{"cancel":%P,"save":{"name":"save","args":{"id":1}}},"children":[]},)"
           R"({"type":"Card","c_id":"body","props":{"title":"Main"},"action":{"cancel":{"name":"close"},"save":%P},"children":[]}]},)"
           R"("registry":{"page":{"type":"Page","c_id":"page","children":["hdr","body"]},)"
           R"("hdr":{"type":"Card","c_id":"hdr","props":{"title":"Top"},"action":{"cancel":%P,"save":{"name":"save","args":{"id":1}}},"children":[]},)"
           R"("body":{"type":"Card","c_id":"body","props":{"title":"Main"},"action":{"cancel":{"name":"close"},"save":%P},"children":[]}},)"
           R"(%W0,"raw":"root: page"})",
           R"(P component {"type":"Page","c_id":"page","children":["hdr","body"],%W1,"raw":"children: [\"hdr\", \"body\"]"})",
           R"j(P component {"type":"Card","c_id":"hdr","props":{"title":"Top"},"action":{"cancel":%P,"save":{"name":"save","args":{"id":1}}},"children":[],%W2,"raw":"title: Top\naction_save: save(id = 1)"})j",
           R"(P component {"type":"Card","c_id":"body","props":{"title":"Main"},"action":{"cancel":{"name":"close"},"save":%P},"children":[],%W3,"raw":"title: Main\naction_cancel: close"})",
           R"(R render_component {"root":"page","tree":)" + tree + R"(,"registry":)" + registry +
               R"(,"_raw":"[render_component]\nroot: page\n[/render_component]"})",
           R"(R component )" + page.substr(0, page.size() - 1) +
               R"(,"_raw":"[component: Page, c_id: \"page\"]\nchildren: [\"hdr\", \"body\"]\n[/component]"})",
           R"(R component )" + hdr.substr(0, hdr.size() - 1) +
               R"j(,"_raw":"[component: Card, c_id: \"hdr\"]\ntitle: Top\naction_save: save(id = 1)\n[/component]"})j",
           R"(R component )" + body.substr(0, body.size() - 1) +
               R"(,"_raw":"[component: Card, c_id: \"body\"]\ntitle: Main\naction_cancel: close\n[/component]"})",
       }},
      {"render without components",
       {"[render_component]\nroot: x\n[/render_component]", "<end>"},
       {R"(P render_component {"root":"x",%W0,"raw":"root: x"})",
        R"(R render_component {"root":"x","_raw":"[render_component]\nroot: x\n[/render_component]"})"}},
  });
  // With components unregistered a component block is still delivered, but its payloads carry only
  // type and c_id, without the body's title.
  run_cases({{"component delivered without registered components",
              {"[component: Card, c_id: \"c\"]\ntitle: T\n[/component]", "<end>"},
              {R"(P component {"type":"Card","c_id":"c",%W0,"raw":"title: T"})",
               R"(R component {"type":"Card","c_id":"c","_raw":"[component: Card, c_id: \"c\"]\ntitle: T\n[/component]"})"}}},
            false);
}

// The ready key is the name, a colon and the payload as compact JSON with members sorted bytewise
// ("B" before "b" before "é") and every "_raw" member dropped at any depth. The partial key is
// just the name, plus ":" and the type for a tool_call.
TEST(Orchestrator, DedupKeysAndRaw) {
  struct KeyCase {
    const char* name;
    const char* payload;
    const char* ready;
    const char* partial;
  };
  const KeyCase keys[] = {
      {"tool_call", R"({"type":"search","args":{"q":"x"},"_raw":"[tool_call: search]"})",
       R"(tool_call:{"args":{"q":"x"},"type":"search"})", "tool_call:search"},
      {"note", R"({"b":{"_raw":1,"z":[{"_raw":2,"y":1,"x":2}],"a":3},"_raw":"r","B":0,"é":1})",
       R"(note:{"B":0,"b":{"a":3,"z":[{"x":2,"y":1}]},"é":1})", "note"},
      {"component", R"({"type":7})", R"(component:{"type":7})", "component"},
      {"response_text", R"("text")", R"(response_text:"text")", "response_text"},
  };
  for (const KeyCase& c : keys) {
    const Json payload = Json::parse(c.payload);
    EXPECT_EQ(ready_key(c.name, payload), c.ready) << c.payload;
    // ready_key_size must give the key's length without building it; for "component" that is 21
    // bytes, the size of `component:{"type":7}`.
    EXPECT_EQ(ready_key_size(c.name, payload), std::string_view(c.ready).size()) << c.payload;
    EXPECT_EQ(partial_key(c.name, payload), c.partial) << c.payload;
  }
  // with_raw trims the raw text ("  [x]\n" gives "[x]"). It overwrites an existing "_raw" in its
  // place, adds nothing when the trimmed text is empty or `include` is false, and leaves a
  // non-object payload as it is.
  struct RawCase {
    const char* payload;
    const char* raw;
    bool include;
    const char* expected;
  };
  const RawCase raws[] = {
      {R"({"a":1})", "  [x]\n", true, R"({"a":1,"_raw":"[x]"})"},
      {R"({"_raw":0,"a":1})", "r", true, R"({"_raw":"r","a":1})"},
      {R"({"a":1})", " \n ", true, R"({"a":1})"},
      {R"({"a":1})", "r", false, R"({"a":1})"},
      {R"([1])", "r", true, R"([1])"},
  };
  for (const RawCase& c : raws) {
    EXPECT_EQ(write_compact(with_raw(Json::parse(c.payload), c.raw, c.include)), c.expected) << c.payload;
  }
}

// A text block's partial is kept as its segment and text; compared with
// each other or with any other partial, and updated in place, it behaves as
// its compact JSON text.
TEST(Orchestrator, PartialTextActsAsCompactText) {
  // Builds a text partial in the member order the orchestrator emits, so that its compact text
  // matches the orchestrator's.
  auto text = [](int segment, const char* t) {
    Json j = Json::parse(R"({"partial":true,"complete":false,"mode":"text"})");
    j["segment"] = static_cast<std::uint64_t>(segment);
    j["text"] = t;
    j["raw"] = t;
    return j;
  };
  // Left default, the block counts as a text block; the other block is made a custom "note" so
  // that the same payload is also tried through the generic form.
  Block text_block;  // a text block: the text form
  Block custom;      // another kind: the compact text
  custom.kind = BlockKind::Custom;
  custom.name = "note";
  struct Case {
    const Block* block_a;
    Json a;
    const Block* block_b;
    Json b;
  };
  const Case cases[] = {
      {&text_block, text(0, "Hello"), &text_block, text(0, "Hello")},
      {&text_block, text(0, "Hello"), &text_block, text(0, "Hello!")},
      {&text_block, text(0, "Hi"), &text_block, text(1, "Hi")},
      {&text_block, text(12, "q\"b\\c\n\x01\x7f/\xC3\xA9"), &text_block, text(12, "q\"b\\c\n\x01\x7f/\xC3\xA9")},
      {&text_block, text(3, "Hi"), &custom, text(3, "Hi")},
      {&custom, text(3, "Hi"), &text_block, text(3, "Hi")},
      {&custom, text(3, "Hi"), &text_block, text(3, "Ho")},
      {&custom, Json::parse(R"({"text":"Hi"})"), &text_block, text(0, "Hi")},
      {&text_block, text(0, "Hi"), &custom, Json::parse(R"({"text":"Hi"})")},
      // Structured partials: kept without their raw string.
      {&custom, Json::parse(R"({"a":1,"raw":"q: x","segment":0})"), &custom,
       Json::parse(R"({"a":1,"raw":"q: x","segment":0})")},
      {&custom, Json::parse(R"({"a":1,"raw":"q: x","segment":0})"), &custom,
       Json::parse(R"({"a":1,"raw":"q: xy","segment":0})")},
      {&custom, Json::parse(R"({"a":1,"raw":"q: x","segment":0})"), &custom,
       Json::parse(R"({"a":2,"raw":"q: x","segment":0})")},
      {&custom, Json::parse(R"({"a":1,"raw":"q\"\n","segment":0})"), &custom,
       Json::parse(R"({"a":1,"segment":0,"raw":"q\"\n"})")},
      {&custom, Json::parse(R"({"raw":"x"})"), &custom, Json::parse(R"({"raw":1})")},
      {&custom, Json::parse(R"({"raw":1})"), &custom, Json::parse(R"({"raw":1})")},
      {&custom, Json::parse(R"({"v":{"raw":"x"}})"), &custom, Json::parse(R"({"v":{"raw":"x"}})")},
      {&custom, Json::parse(R"({"raw":"Hi"})"), &text_block, text(0, "Hi")},
      {&text_block, text(0, "Hi"), &custom, Json::parse(R"({"raw":"Hi","text":"Hi"})")},
  };
  // For every pair, json() must reproduce the compact text, and equality must agree with comparing
  // the two compact texts, whichever block kind produced each side.
  for (const Case& c : cases) {
    const std::string a = write_compact(c.a);
    const std::string b = write_compact(c.b);
    // A custom block with a text-shaped payload, and a text block whose payload is not
    // text-shaped, must still compare as their compact text does.
    const PartialText pa = PartialText::of_partial(*c.block_a, c.a);
    const PartialText pb = PartialText::of_partial(*c.block_b, c.b);
    EXPECT_EQ(pa.json(), a);
    EXPECT_EQ(pa == pb, a == b) << a << " " << b;
    EXPECT_EQ(pa == PartialText::of_json(b), a == b) << a << " " << b;
    // The scratch buffer's earlier text plays no part.
    for (std::string scratch : {std::string(), std::string("{\"stale\":1}"), a}) {
      PartialText updated = pa;
      // update returns true exactly when the new payload's compact text equals the stored one.
      // After the call the stored partial must read as `b` in every case.
      EXPECT_EQ(updated.update(*c.block_b, c.b, scratch), a == b) << a << " " << b;
      EXPECT_EQ(updated.json(), b);
      EXPECT_TRUE(updated == pb) << b;
    }
  }
}

// A text partial kept as a shared text compares and updates as one kept as
// its own copy, against every form.
TEST(Orchestrator, ASharedPartialTextActsAsItsCopy) {
  // Same builder as in the previous test, giving the orchestrator's text-partial member order.
  auto text = [](int segment, const char* t) {
    Json j = Json::parse(R"({"partial":true,"complete":false,"mode":"text"})");
    j["segment"] = static_cast<std::uint64_t>(segment);
    j["text"] = t;
    j["raw"] = t;
    return j;
  };
  Block text_block;
  Block custom;
  custom.kind = BlockKind::Custom;
  custom.name = "note";
  struct Form {
    const Block* block;
    Json payload;
  };
  const Form forms[] = {
      {&text_block, text(0, "Hello")},        {&text_block, text(0, "Hello!")},
      {&text_block, text(1, "Hello")},        {&text_block, text(0, "")},
      {&custom, text(0, "Hello")},            {&custom, Json::parse(R"({"raw":"Hello"})")},
      {&custom, Json::parse(R"({"text":"Hello"})")},
  };
  struct Shared {
    std::uint64_t segment;
    const char* text;
  };
  // The last entry holds a quote, a newline and a two-byte character, so the shared form must
  // escape exactly as the copied form does.
  const Shared shared_forms[] = {{0, "Hello"}, {0, "Hello!"}, {1, "Hello"}, {0, ""}, {0, "q\"\n\xC3\xA9"}};
  for (const Shared& s : shared_forms) {
    // One shared string; its use_count below shows whether the partials took the pointer or made
    // their own copy.
    auto kept = std::make_shared<const std::string>(s.text);
    // A partial made from a segment and a shared text only, with no payload built for it.
    const PartialText shared = PartialText::of_text(s.segment, kept);
    const PartialText copy = PartialText::of_partial(text_block, text(static_cast<int>(s.segment), s.text));
    EXPECT_EQ(shared.json(), copy.json()) << s.text;
    for (const Form& f : forms) {
      const PartialText other = PartialText::of_partial(*f.block, f.payload);
      // The copied form gives the expected answer; the shared form must match it from either side
      // of the comparison.
      const bool equal = copy == other;
      EXPECT_EQ(shared == other, equal) << s.text << " " << other.json();
      EXPECT_EQ(other == shared, equal) << s.text << " " << other.json();
      // Updating a stored partial of any form to the shared text.
      PartialText updated = other;
      // update_text returns true when nothing changed; in both cases the stored partial must then
      // read exactly as the shared text's.
      EXPECT_EQ(updated.update_text(s.segment, kept), equal) << s.text << " " << other.json();
      EXPECT_EQ(updated.json(), copy.json());
      // Taken as it is, not copied (`kept`, `shared` and `updated`).
      if (!equal) {
        // Only checked when the value changed: then the update holds `kept` itself, giving three
        // owners. When equal, the update may keep what it had.
        EXPECT_EQ(kept.use_count(), 3) << s.text << " " << other.json();
      }
      // And a stored shared text to any form.
      PartialText back = shared;
      std::string scratch;
      EXPECT_EQ(back.update(*f.block, f.payload, scratch), equal) << s.text << " " << other.json();
      EXPECT_EQ(back.json(), other.json());
    }
  }
}

// Every text partial (an open or settled text block's, the fallback's)
// reaches the one partial callback as a `TextPartial`, its text shared with
// the orchestrator's stored partial, and every other partial as a
// `JsonPartial`; their payloads are those the reference reading gives, in
// the same order.
TEST(Orchestrator, TextPartialsHandTheirTextOverShared) {
  // Chunkings cover plain text, a marker cut across writes, text blocks around a tool call, a cut
  // multi-byte character, repeated text blocks and, last, an answer with no block that only the
  // fallback reads.
  const std::vector<std::vector<std::string>> answers = {
      {"Hel", "lo", " ", " there", "\n", "!"},
      {"Hello [resp", "onse_text]x", " y"},
      {"[response_text]\nHi", " you", "[/response_text]", "[tool_call: search]\nquery: a", "b\n", "[/tool_call]",
       " After", " that"},
      {"[response_text]\nHi", " \"you\"", "[/response_text]", "[tool_call: search]\nquery: a", "b\n",
       "[/tool_call]", " After", " that"},
      {"A [tool_c", "all: search]\nquery: x\n[/tool_call]\nB", "C", "<end>"},
      {"[note]\ntitle: T", "\n[/note]", "[response_text]\n", "  ", "Z", "[/resp", "onse_text]", "<end>"},
      {"caf\xC3", "\xA9 ", "\xE2\x82", "\xAC"},
      {"[response_text]A[/response_text]", "[response_text]B", "[/response_text]", "[response_text]C"},
      {"[response_text]A[/response_text]", "[response_text]B", "[/resp", "onse_text]", "[response_text]C", "<end>"},
      // No block: the fallback's.
      {"[tool_call: a b]ti", "tle: \"x\"", " and more", "<end>"},
  };
  // Counted across all answers and checked after the loop, so that at least one answer exercises
  // the fallback path.
  std::size_t fallbacks = 0;
  for (const auto& chunks : answers) {
    BlockOrchestrator split;
    register_sample_agent(split);
    ReferenceOrchestrator reference(split);
    Recorder expected;
    expected.attach(reference);
    Recorder got;
    got.attach(split);
    std::shared_ptr<const std::string> last_text;
    std::size_t texts = 0;
    // The handler writes each P line into `got.events` itself, in the Recorder's format, so that
    // `got` can still be compared line for line with the reference's log.
    split.on_intent_partial([&](const std::string& name, PartialIntent partial) {
      got.events.push_back("P " + name + " " + write_compact(partial_payload(partial)));
      // Only response_text partials may arrive as TextPartial; any other name must come as the
      // JSON form.
      TextPartial* text = std::get_if<TextPartial>(&partial);
      EXPECT_EQ(text != nullptr, name == "response_text") << name;
      if (text == nullptr) return;
      ASSERT_NE(text->text, nullptr);
      ++texts;
      // The fallback's (its payload written above) has no segment of its
      // own.
      if (!text->raw) {
        ++fallbacks;
        EXPECT_EQ(text->segment, 0u);
      }
      // The orchestrator keeps this very text for its next comparison (and
      // a settled block for its own partial).
      EXPECT_GE(text->text.use_count(), 2) << *text->text;
      // Moving the pointer out keeps the text alive after the callback returns; the test only
      // checks that some text arrived.
      last_text = std::move(text->text);
    });
    for (const std::string& chunk : chunks) {
      if (chunk == "<end>") {
        // Both orchestrators end at the same point of the chunk list, so their logs stay
        // comparable.
        reference.end();
        (void)split.end();
      } else {
        reference.write(chunk);
        split.write(chunk);
      }
    }
    EXPECT_EQ(got.events, expected.events) << chunks.front();
    EXPECT_NE(last_text, nullptr) << chunks.front();
    EXPECT_GT(texts, 0u) << chunks.front();
  }
  EXPECT_GT(fallbacks, 0u);
}

// The one reading of a body that is text: fragments stripped, and while
// streaming an end that may grow into a marker (a cut closing marker
// above all) held back; a text block's payloads carry that reading.
TEST(Orchestrator, ATextBodyReadsOneWay) {
  // A std::nullopt reading means there is no text at all. The block payload must then be absent
  // for that pass, as the assertions below check.
  struct Case {
    const char* body;
    std::optional<std::string> streaming;
    std::optional<std::string> final;
  };
  // Examples: "Hello [" holds back the lone "[" while streaming and keeps it at the end; "[/resp"
  // shows nothing while streaming; "  [tool_c" ends as "  _c" once the stripped fragment is known
  // to be no marker; an empty body or a lone closing marker gives no text either way.
  const Case cases[] = {
      {"Looking up flights\n[/resp", "Looking up flights\n", "Looking up flights\n[/resp"},
      {"Looking up flights\n[/response_text", "Looking up flights\n", "Looking up flights\n"},
      {"Hello [", "Hello ", "Hello ["},
      {"Hello [tool_call: a] there", "Hello  there", "Hello  there"},
      {"  [tool_c", "  ", "  _c"},
      {"[/resp", std::nullopt, "[/resp"},
      {"[/helper] thanks", " thanks", " thanks"},
      {"", std::nullopt, std::nullopt},
      {"[/response_text]", std::nullopt, std::nullopt},
      {"a [note", "a [note", "a [note"},
  };
  for (const Case& c : cases) {
    // The second argument selects the final reading, in which an end that could still grow into a
    // marker is kept as text.
    EXPECT_EQ(read_text_body(c.body, false), c.streaming) << c.body;
    EXPECT_EQ(read_text_body(c.body, true), c.final) << c.body;
    // The reading a text block's payloads carry.
    Block b;
    b.kind = BlockKind::ResponseText;
    b.content = c.body;
    b.raw = c.body;
    const IntentShapes shapes;
    // No shapes are registered: a text block's reading does not depend on them.
    const BlockReading reading = read_block(b, shapes);
    for (const bool final_pass : {false, true}) {
      // The payload's "text" member must equal read_text_body's result for the same pass,
      // streaming or final.
      const std::optional<Json> payload = block_payload(b, reading, shapes, ComponentRegistry(), 0, final_pass);
      const std::optional<std::string>& expected = final_pass ? c.final : c.streaming;
      ASSERT_EQ(payload.has_value(), expected.has_value()) << c.body;
      if (payload) {
        EXPECT_EQ((*payload)["text"], *expected) << c.body;
      }
    }
  }
}

// A block whose reading is spent on its payload gets the payload it would
// get otherwise, partial and ready, member for member.
TEST(Orchestrator, SpentReadingGivesTheSamePayload) {
  // Cases cover text, custom, tool, helper and schema blocks, with empty, unreadable and
  // unregistered bodies, so both the payload and the no-payload branches are compared.
  struct Case {
    BlockKind kind;
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {BlockKind::ResponseText, nullptr, "Hello"},
      {BlockKind::ResponseText, nullptr, ""},
      {BlockKind::ResponseText, nullptr, "  "},
      {BlockKind::ResponseText, nullptr, "[tool_c"},
      {BlockKind::ResponseText, nullptr, "See [tool_c"},
      {BlockKind::ResponseText, nullptr, "a [tool_call: x] b"},
      {BlockKind::ResponseText, nullptr, "  [res  "},
      {BlockKind::ResponseText, nullptr, "x [/helper]"},
      {BlockKind::Custom, "note", "Hello"},
      {BlockKind::Custom, "note", ""},
      {BlockKind::Custom, "note", "title: T\nextra: [1, 2]"},
      {BlockKind::Custom, "other", "x: 1"},
      {BlockKind::ToolCall, "t", "a: 2\nb"},
      {BlockKind::ToolCall, "t", "b: 3\nc: {d: 1}\na: 2"},
      {BlockKind::ToolCall, "t", "{bad"},
      {BlockKind::ToolCall, "t", ""},
      {BlockKind::ToolCall, "unknown", "a: 1"},
      {BlockKind::HelperCall, "h", "input: x"},
      {BlockKind::Schema, nullptr, "answer: 42\nextra: x"},
      {BlockKind::Schema, "Other", "answer: 1"},
      {BlockKind::Schema, nullptr, "{bad"},
  };
  // "t", "note" and the output shape are registered; "other", "unknown", "h" and "Other" are not,
  // which also covers unshaped reading.
  IntentShapes shapes;
  shapes.register_tool_shape("t", Json::parse(R"({"a":{"type":"number"},"b":{"type":"number"}})"), nullptr);
  shapes.register_custom_intent_shape("note", Json::parse(R"({"title":{"type":"string"},"mode":{"type":"string"}})"),
                                      nullptr);
  shapes.register_output_shape(Json::parse(R"({"answer":{"type":"number"},"detail":{"type":"string"}})"), nullptr);
  const ComponentRegistry registry;
  for (const Case& c : cases) {
    Block b;
    b.kind = c.kind;
    if (c.name != nullptr) b.name = c.name;
    b.content = c.body;
    b.raw = c.body;
    const BlockReading reading = read_block(b, shapes);
    for (const bool final_pass : {false, true}) {
      const std::optional<Json> expected = block_payload(b, reading, shapes, registry, 4, final_pass);
      // spent_block_payload takes the reading by value and may consume it, so it gets a copy while
      // the intact `reading` produces the expected payload.
      BlockReading spent = reading;
      const std::optional<Json> got = spent_block_payload(b, std::move(spent), shapes, registry, 4, final_pass);
      ASSERT_EQ(got.has_value(), expected.has_value()) << c.body;
      if (got) {
        // Compared as compact text, so member order counts as well as member values.
        EXPECT_EQ(write_compact(*got), write_compact(*expected)) << c.body;
      }
    }
  }
}

// A ready intent found while no callback is attached is not lost. The end after attaching delivers
// it, and a further end does not deliver it again.
TEST(Orchestrator, ReadyIntentWaitsForItsCallback) {
  BlockOrchestrator o;
  register_sample_agent(o);
  o.write("[tool_call: t]\na: 1\n[/tool_call]");
  o.end();  // no callback yet: nothing recorded
  Recorder r;
  r.attach(o);
  o.end();
  o.end();
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          R"(R tool_call {"type":"t","args":{"a":1},"_raw":"[tool_call: t]\na: 1\n[/tool_call]"})"}));
}

// An orchestrator given another's shapes reads blocks as that one does,
// without registering them; a shape registered later on either side is
// that side's alone, and the shared shapes stay as they were.
TEST(Orchestrator, SharedShapesReadAlikeAndLaterRegistrationsStayOnTheirSide) {
  BlockOrchestrator built;
  register_sample_agent(built);
  BlockOrchestrator sharing;
  // Only the intent names are registered on the second orchestrator; its shapes come solely from
  // share_shapes.
  for (const std::string& name : built.registered_intents()) sharing.register_intent(name);
  const std::shared_ptr<const IntentShapes> shared = built.shared_shapes();
  sharing.share_shapes(shared);
  // The same object, not a copy: shapes() returns the shared instance itself.
  EXPECT_EQ(&sharing.shapes(), shared.get());
  // Each run ends with reset, so the same orchestrator can be run again later and start a new
  // turn.
  const auto events_of = [](BlockOrchestrator& o) {
    Recorder r;
    r.attach(o);
    o.write("[tool_call: search]\nquery: x\nlimit: 2\n[/tool_call]");
    o.end();
    o.reset();
    return r.events;
  };
  const std::vector<std::string> expected = events_of(built);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(events_of(sharing), expected);

  // Snapshot of the shared template, to show that later registrations on either side leave it
  // untouched.
  const std::string t_before = write_compact(shared->tool_templates.at("search"));
  // Registering after sharing changes only the registering side: the shared object keeps neither
  // the new "u" nor the replaced "search", as the checks below show.
  sharing.register_tool_shape("u", Json::parse(R"({"c":{"type":"number"}})"), nullptr);
  built.register_tool_shape("search", Json::parse(R"({"z":{"type":"string"}})"), nullptr);
  EXPECT_FALSE(shared->tool_templates.contains("u"));
  EXPECT_EQ(write_compact(shared->tool_templates.at("search")), t_before);
  EXPECT_TRUE(sharing.shapes().tool_templates.contains("u"));
  EXPECT_EQ(write_compact(sharing.shapes().tool_templates.at("search")), t_before);
  EXPECT_FALSE(built.shapes().tool_templates.contains("u"));
  EXPECT_NE(write_compact(built.shapes().tool_templates.at("search")), t_before);
  // After both registrations the sharing side still reads the call as before, because its "search"
  // template is still the shared one.
  EXPECT_EQ(events_of(sharing), expected);
}

// The second turn's ready event is expected again. This shows that reset also empties the store
// that otherwise collapses a repeated ready intent.
TEST(Orchestrator, ResetStartsANewTurn) {
  BlockOrchestrator o;
  register_sample_agent(o);
  Recorder r;
  r.attach(o);
  o.write("Hi");
  o.end();
  o.reset();
  EXPECT_EQ(o.buffer(), "");
  o.write("Hi");
  o.end();
  const std::string partial = R"(P response_text {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hi","raw":"Hi"})";
  const std::string ready = R"(R response_text {"text":"Hi","_raw":"Hi"})";
  EXPECT_EQ(r.events, (std::vector<std::string>{partial, ready, partial, ready}));
}

// The settled length is the byte count of text whose blocks are closed. Here that is 38 bytes:
// "Intro " (6), the header (14), "\n" (1), "x: 1" (4), "\n" (1) and the closing marker (12).
TEST(Orchestrator, ClosedBlocksSettle) {
  BlockOrchestrator o;
  register_sample_agent(o);
  const std::string closed = "Intro [tool_call: a]\nx: 1\n[/tool_call]";
  o.write(closed);
  EXPECT_EQ(o.settled_length(), closed.size());
  // An open block does not settle: the scan resumes at its header.
  o.write(" more [tool_call: b]\nx: [1]");
  // The open block's header is not settled, so the length stops before it: 38 + 6 = 44.
  EXPECT_EQ(o.settled_length(), closed.size() + std::string(" more ").size());
  o.reset();
  EXPECT_EQ(o.settled_length(), 0u);
}

}  // namespace
}  // namespace orvalin::testing

namespace orvalin::testing::final_pass_moves_test {

// The final pass moves a tail text block's content and raw text into its
// payload; the ready events are those of an orchestrator that reads the
// same text from a fresh start, the text stays whole, and after `reset` the
// orchestrator reads it again as a fresh one does.
TEST(Orchestrator, FinalPassMovesKeepTheWholeTextAndTheSameReadyIntents) {
  // The cases cover plain text, padded text, a bracket and a stray closing marker in free text, an
  // explicit text block, and a tool call between two stretches of text.
  const std::vector<std::vector<std::string>> cases = {
      {"Hello ", "world"},
      {"  padded \n", "answer\n\n"},
      {"a [ bracket ", "and [/tool_call] a marker"},
      {"[response_text]\nHi", "\n[/response_text]"},
      {"before\n[tool_call: search]\nq: x\n", "[/tool_call]\nafter"},
  };
  for (const std::vector<std::string>& chunks : cases) {
    std::string whole;
    for (const std::string& chunk : chunks) whole += chunk;
    BlockOrchestrator taken;
    register_sample_agent(taken, true, true);
    Recorder first;
    first.attach(taken);
    for (const std::string& chunk : chunks) taken.write(chunk);
    (void)taken.end();
    // The final pass moves content into payloads, yet the buffer must still hold every byte
    // written.
    EXPECT_EQ(taken.buffer(), whole);
    taken.reset();
    EXPECT_EQ(taken.buffer(), "");
    // The same orchestrator, its dedup store emptied with its text, reads
    // the text again as a fresh one does.
    Recorder again;
    again.attach(taken);
    // Written in one piece, like `fresh`, so that the whole log, partials included, can be
    // compared and not only the ready events.
    taken.write(whole);
    (void)taken.end();
    BlockOrchestrator fresh;
    register_sample_agent(fresh, true, true);
    Recorder expected;
    expected.attach(fresh);
    fresh.write(whole);
    (void)fresh.end();
    // Partials differ with the cut into writes; the ready intents do not.
    const auto ready = [](const std::vector<std::string>& events) {
      std::vector<std::string> out;
      for (const std::string& e : events) {
        if (e.starts_with("R ")) out.push_back(e);
      }
      return out;
    };
    // The chunked first turn and the one-piece fresh reading must agree on ready intents. The
    // check after it makes sure there was at least one to compare.
    EXPECT_EQ(ready(first.events), ready(expected.events)) << whole;
    EXPECT_FALSE(ready(expected.events).empty()) << whole;
    EXPECT_EQ(again.events, expected.events) << whole;
  }
}

// Long ready keys stand as digests of their texts, read 64 KiB at a time:
// equal for payloads whose keys are equal (members in another order,
// another "_raw"), of the key's length, and different where the key text
// differs by one byte anywhere, at the bounds of the slices a long string
// is escaped in included, whether the byte changes the length or not.
TEST(Orchestrator, LongReadyKeysComparedByTheirDigests) {
  // Over 200 KiB of lines with a quote, a backslash, a tab, a control byte and a two-byte
  // character, so the escaped key is longer than the text and spans several 64 KiB slices.
  std::string text;
  for (int i = 0; text.size() < 200 * 1024; ++i) {
    text += "line " + std::to_string(i) + " \"q\" \\ \t\x01 \xC3\xA9\n";
  }
  // The member order flips with `text_first`, and "_raw" varies, to check that neither affects the
  // digest.
  const auto payload = [](const std::string& t, const char* raw, bool text_first) {
    Json p = Json::object();
    if (text_first) p["text"] = t;
    p["_raw"] = raw;
    p["args"] = Json::parse(R"({"b":[1,2.5,null],"a":"x"})");
    if (!text_first) p["text"] = t;
    return p;
  };
  const Json base = payload(text, "r", true);
  // The digest records the full key's length; its size must match ready_key's output.
  const ReadyKeyDigest digest = ready_key_digest("response_text", base);
  EXPECT_EQ(digest.size, ready_key("response_text", base).size());
  EXPECT_EQ(ready_key_digest("response_text", payload(text, "other", false)), digest);
  // A one-letter change in the name, outside the long text, must also change the digest.
  EXPECT_NE(ready_key_digest("response_tex", base), digest);
  // Where the text starts inside the key. Subtracting it places the chosen offsets near the 64 KiB
  // slice bounds, with more positions later in the text, at its middle and at its last byte.
  const std::size_t key_start = ready_key("response_text", base).find("line 0");
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{65535} - key_start, std::size_t{65536} - key_start,
                         std::size_t{65537}, std::size_t{131072}, text.size() / 2, text.size() - 1}) {
    // '#' needs no escape in JSON while '\n' and '\x02' do, so each change either keeps the
    // escaped length or alters it.
    for (char c : {'#', '\n', '\x02'}) {
      std::string changed = text;
      // A position that already holds the byte would change nothing; for example, the last byte of
      // the text is a '\n'.
      if (changed[at] == c) continue;
      changed[at] = c;
      EXPECT_NE(ready_key_digest("response_text", payload(changed, "r", true)), digest) << at << " " << int(c);
    }
  }
}

// Long ready keys were once compared by a digest made of `std::hash` of
// their 64 KiB chunks. libstdc++'s string hash mixes the text 8 bytes at a
// time with invertible steps and a fixed seed, so two texts that share it
// are made by hand: for 16 bytes at an 8-aligned place of a chunk, pick the
// first 8 anew and solve for the next 8 that bring the hash's state back to
// what it was. The helpers below do that (alphanumeric bytes only, as a
// model could be led to write them).
namespace old_digest {

// kMul is odd, which is what gives it an inverse modulo 2^64 for `unmixed`.
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t kSeed = 0xc70f6907ULL;

// The shift of 47 is more than half of 64, so the top 17 bits pass unchanged, and xoring their
// shift in again cancels it.
std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse

// Starting from `odd` itself gives 3 correct low bits, since an odd square is 1 mod 8. Five steps
// take that through 6, 12, 24 and 48 to 96, covering all 64 bits.
std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's steps, each doubling the bits that hold
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

// Reads 8 bytes in the host's byte order; `s` must hold at least 8 bytes.
std::uint64_t word(std::string_view s) {
  std::uint64_t w = 0;
  std::memcpy(&w, s.data(), 8);
  return w;
}

// Both steps of `mixed` (the multiply by an odd constant and shift_mix) can be undone, so
// `unmixed(mixed(w)) == w` for every word.
std::uint64_t mixed(std::uint64_t w) { return shift_mix(w * kMul) * kMul; }
std::uint64_t unmixed(std::uint64_t m) { return shift_mix(m * inverse(kMul)) * inverse(kMul); }

// The hash's state after the words of `text` before `at`, for a text of
// `text.size()` bytes.
std::uint64_t state_at(std::string_view text, std::size_t at) {
  // The state starts from the seed xored with the length times kMul, then folds in each 8-byte
  // word before `at`. `at` must be a multiple of 8 within the text.
  std::uint64_t h = kSeed ^ (text.size() * kMul);
  for (std::size_t i = 0; i < at; i += 8) h = (h ^ mixed(word(text.substr(i, 8)))) * kMul;
  return h;
}

// Checks all 8 bytes, lowest byte first, which is also the order they take in memory on a
// little-endian host.
bool alphanumeric(std::uint64_t w) {
  for (int i = 0; i < 8; ++i) {
    const auto c = static_cast<unsigned char>(w >> (8 * i));
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// `text` with its 16 bytes at `at` (a multiple of 8) changed so that the
// state after them, and so the hash of the whole, stays.
std::string twin(std::string text, std::size_t at) {
  // `before` is the state entering the 16 bytes and `after` the state leaving them. Any pair of
  // words that maps `before` to `after` leaves the rest of the hash unchanged.
  const std::uint64_t before = state_at(text, at);
  const std::uint64_t after = (((before ^ mixed(word(std::string_view(text).substr(at, 8)))) * kMul) ^
                               mixed(word(std::string_view(text).substr(at + 8, 8)))) * kMul;
  // Sixty-two symbols: n is spelt in base 62, least significant digit first, to give each
  // candidate first word.
  const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::uint64_t n = 0;
  for (;; ++n) {
    char first[8];
    std::uint64_t rest = n;
    for (char& c : first) {
      c = digits[rest % 62];
      rest /= 62;
    }
    const std::uint64_t a = word(std::string_view(first, 8));
    const std::uint64_t h1 = (before ^ mixed(a)) * kMul;
    // From after = (h1 ^ mixed(b)) * kMul it follows that mixed(b) = after * inverse(kMul) ^ h1;
    // `unmixed` then recovers b.
    const std::uint64_t b = unmixed((after * inverse(kMul)) ^ h1);
    // A candidate is skipped when its first word is the original, since that would give back the
    // same text, or when the solved second word has a byte that is not alphanumeric.
    if (a == word(std::string_view(text).substr(at, 8)) || !alphanumeric(b)) continue;
    std::memcpy(text.data() + at, &a, 8);
    std::memcpy(text.data() + at + 8, &b, 8);
    return text;
  }
}

}  // namespace old_digest

// Two long tool calls whose arguments differ in 16 bytes chosen so that the
// old digests of their ready keys were equal: both are delivered, and their
// digests differ.
TEST(Orchestrator, LongReadyKeysThatSharedTheOldDigestStayApart) {
  // 100 KiB of filler makes each ready key longer than 64 KiB, so keys are compared by digest; the
  // 40-byte head is where the crafted bytes go.
  const std::string filler(100 * 1024, 'f');
  const std::string head(40, 'x');
  const auto call = [](const std::string& query) { return "[tool_call: search]\nquery: " + query + "\n[/tool_call]\n"; };
  // The ready key of a call, as the orchestrator makes it.
  std::optional<Json> first;
  {
    BlockOrchestrator o;
    register_sample_agent(o);
    // Captures the first call's ready payload, so the key is built exactly as the orchestrator
    // builds it.
    o.on_intent_ready([&](const std::string& name, Json payload) {
      if (name == "tool_call") first = std::move(payload);
    });
    o.write(call(head + filler));
    (void)o.end();
  }
  ASSERT_TRUE(first.has_value());
  const std::string key = ready_key("tool_call", *first);
  const std::size_t query_at = key.find(head);
  ASSERT_NE(query_at, std::string::npos);
  // Rounds up to the next multiple of 8, e.g. 37 becomes 40. That adds at most 7 bytes, so the 16
  // changed bytes stay inside the 40-byte head.
  const std::size_t at = (query_at + 7) / 8 * 8;
  // Only the first 64 KiB slice is rebuilt, so its std::hash stays the same while its bytes
  // differ.
  const std::string chunk = key.substr(0, 64 * 1024);
  const std::string changed = old_digest::twin(chunk, at);
  ASSERT_NE(changed, chunk);
  // Checks that the crafted slice really hashes like the original under the std::hash in use.
  ASSERT_EQ(std::hash<std::string_view>()(changed), std::hash<std::string_view>()(chunk));
  std::string other_head = head;
  // The head's 'x' bytes appear unescaped in the key, and the twin's bytes are alphanumeric, so
  // copying them into the query reproduces the crafted slice in the new key.
  other_head.replace(at - query_at, 16, changed.substr(at, 16));

  BlockOrchestrator o;
  register_sample_agent(o);
  std::vector<Json> ready;
  o.on_intent_ready([&](const std::string& name, Json payload) {
    if (name == "tool_call") ready.push_back(std::move(payload));
  });
  o.write(call(head + filler) + call(other_head + filler));
  (void)o.end();
  // Two ready events: the calls are not collapsed as duplicates, even though their first slices
  // hash alike.
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0]["args"]["query"], head + filler);
  EXPECT_EQ(ready[1]["args"]["query"], other_head + filler);
  // Confirms that the second call's key begins with exactly the crafted slice, so the equal-hash
  // case really arises in the orchestrator.
  EXPECT_EQ(ready_key("tool_call", ready[1]).substr(0, 64 * 1024), changed);
  EXPECT_NE(ready_key_digest("tool_call", ready[0]), ready_key_digest("tool_call", ready[1]));
}

// An ended answer's text lent out and given back: what the orchestrator
// delivers for the writes and the end after it is what it delivers with the
// text kept in place, long ready keys matched from their hashes included
// (a long text block ended again is not delivered twice).
TEST(Orchestrator, LentTextGivenBackReadsOnAsKeptText) {
  // 100 KiB of text makes the ready keys long, so they are matched through digests, including
  // after the text is lent and given back.
  const std::string long_text(100 * 1024, 'x');
  struct Case {
    std::vector<std::string> answer;
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {{"Hello ", "world"}, {" and more"}},
      {{"before\n[tool_call: search]\nq: x\n", "[/tool_call]\nafter"}, {" [tool_call: search]\nq: y\n[/tool_call]"}},
      {{"[response_text]\n" + long_text, "\n[/response_text]"}, {" "}},
      {{"[response_text]\n" + long_text, "\n[/response_text]"}, {"[tool_call: search]\nq: x\n[/tool_call]"}},
      {{long_text}, {" tail"}},
      {{"[tool_call: search]\nq: " + long_text + "\n[/tool_call]"}, {"\n", "[tool_call: search]\nq: z\n[/tool_call]"}},
  };
  for (const Case& c : cases) {
    std::string whole;
    for (const std::string& chunk : c.answer) whole += chunk;
    BlockOrchestrator lent;
    BlockOrchestrator kept;
    Recorder lent_events;
    Recorder kept_events;
    // Both orchestrators read the same answer and end; only `lent` then lends its text out and
    // takes it back.
    for (auto [orch, recorder] : {std::pair{&lent, &lent_events}, std::pair{&kept, &kept_events}}) {
      register_sample_agent(*orch, true, true);
      recorder->attach(*orch);
      for (const std::string& chunk : c.answer) orch->write(chunk);
      (void)orch->end();
    }
    // The text leaves the orchestrator whole, and its buffer is empty until give_text_back returns
    // it.
    std::string text = lent.lend_text();
    EXPECT_EQ(text, whole);
    EXPECT_EQ(lent.buffer(), "");
    lent.give_text_back(std::move(text));
    EXPECT_EQ(lent.buffer(), whole);
    for (auto* orch : {&lent, &kept}) {
      for (const std::string& chunk : c.after) orch->write(chunk);
      (void)orch->end();
    }
    EXPECT_EQ(lent.buffer(), kept.buffer());
    // The logs must be equal line for line after the later writes and ends, so a long text block
    // ended a second time is not delivered again on the lent side.
    EXPECT_EQ(lent_events.events, kept_events.events) << whole.substr(0, 80);
  }
}

}  // namespace orvalin::testing::final_pass_moves_test
