// The fixed cost of a run outside the model calls: the system prompt and the
// session export, which every run does three and two times. Two
// definitions: the one-tool agent of the Python add() scenario (a literal
// prompt, no context) and a larger agent (tools, workflows, helpers and an
// output with declared nested types; a prompt showing a context symbol, and
// a context). Each has a two-turn session like the one an add() run ends
// with. Prints, per definition, the best of several runs of:
//   - prompt: `generate_prompt()` on one engine, repeated;
//   - instructions: both forms of the block-protocol instructions, which
//     an engine's first prompt builds;
//   - fresh:  a new engine from a copy of the definition and its first
//     prompt, against the copy and the new engine alone;
//   - export: `export_session()`, against writing the same document from an
//     already built JSON value (the JSON writer's own speed);
// in microseconds per call, and each ratio to its reference.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "agent-definition/agent_ir.h"
#include "best_time.h"
#include "block-prompt/block_protocol_prompt.h"
#include "engine/engine.h"
#include "json/json.h"
#include "json/writer.h"
#include "session-state/session.h"

namespace {

using bench::best_ms;
using orvalin::AgentIR;
using orvalin::Json;
using orvalin::OrvalinEngine;

constexpr int kRuns = 9;
constexpr int kCalls = 2000;

const char* const kAdder = R"({"name":"adder",
  "tools":[{"name":"add","params":{"a":{"type":"number"},"b":{"type":"number"}},"returns":null}],
  "modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},
    "prompt":{"type":"literal","value":"You add numbers with the add tool."}}}]})";

const char* const kLarger = R"({"name":"planner",
  "types":{"Address":{"isOutput":false,"properties":{"street":{"type":"string","optional":false},"zip":{"type":"string","optional":true}}},
           "Person":{"isOutput":false,"properties":{"name":{"type":"string","optional":false,"description":"full name"},
                     "home":{"type":"Address","optional":false},"tags":{"type":"array","items":"string","optional":true}}}},
  "tools":[{"name":"find","description":"Finds people","params":{"who":{"type":"Person"},"limit":{"type":"number","optional":true}},
            "returns":null,"examples":[{"who":{"name":"Ann","home":{"street":"Main"},"tags":["a"]},"limit":2}]},
           {"name":"add","params":{"a":{"type":"number"},"b":{"type":"number"}},"returns":null}],
  "workflows":[{"flowName":"plan","flowParams":{"day":{"type":"string"},"people":{"type":"array","items":"Person"}},
                "returns":null,"description":"Plans a day","body":[],"examples":[{"day":"mon","people":[]}]}],
  "helpers":[{"name":"writer","description":"Writes","input":{"text":{"type":"string"}},"examples":[{"text":"x"}],
              "modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},
                "prompt":{"type":"literal","value":"You write."}}}]}],
  "output":{"Summary":{"type":"object","properties":{"title":{"type":"string"},"owner":{"type":"Person"}}}},
  "modelConfig":[{"defaultConfig":{"model":{"type":"openai","modelName":"m"},
    "prompt":{"type":"parts","value":[{"type":"literal","value":"Plan for "},
      {"type":"memberAccess","object":{"type":"varRef","value":"ctx"},"properties":["user"]}]}}}]})";

AgentIR read(const char* text) {
  auto ir = AgentIR::deserialize(text);
  if (!ir) {
    std::fprintf(stderr, "definition: %s\n", ir.error().text().c_str());
    std::exit(1);
  }
  return std::move(*ir);
}

// The session an add() run ends with.
orvalin::SessionState two_turns() {
  orvalin::SessionState s;
  s.stack = {"adder"};
  s.start_turn("What is 2 + 3?");
  s.set_model_response("[tool_call: add]\na: 2\nb: 3\n[/tool_call]");
  s.start_turn("[result]\nadd:\n  args:\n    a: 2\n    b: 3\n  result: 5\n[/result]");
  s.set_model_response("[response_text]\nThe answer is 5.\n[/response_text]");
  return s;
}

void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

void measure(const char* label, const AgentIR& ir, bool with_context) {
  auto engine = OrvalinEngine::create(ir.clone());
  if (with_context) engine->set_context(Json::parse(R"({"user":"ann","city":"Oslo","n":3})"));
  auto session = two_turns().export_json();
  must(session.has_value() && engine->import_session(*session).has_value(), "session");

  volatile std::size_t sink = 0;
  const double prompt = best_ms(kRuns, [&] {
    for (int i = 0; i < kCalls; ++i) {
      auto r = engine->generate_prompt();
      must(r.has_value(), "prompt");
      sink = sink + r->size();
    }
  });

  const double instructions = best_ms(kRuns, [&] {
    for (int i = 0; i < kCalls; ++i) {
      orvalin::block_prompt::BlockProtocolPrompts both = orvalin::block_prompt::generate_block_protocol_prompts(ir);
      sink = sink + both.with_bindings.size();
    }
  });

  const double fresh = best_ms(kRuns, [&] {
    for (int i = 0; i < kCalls / 4; ++i) {
      auto e = OrvalinEngine::create(ir.clone());
      auto r = e->generate_prompt();
      must(r.has_value(), "fresh prompt");
      sink = sink + r->size();
    }
  });
  const double bare = best_ms(kRuns, [&] {
    for (int i = 0; i < kCalls / 4; ++i) {
      auto e = OrvalinEngine::create(ir.clone());
      sink = sink + e->ir.name.size();
    }
  });

  const double exported = best_ms(kRuns, [&] {
    for (int i = 0; i < kCalls; ++i) {
      auto r = engine->export_session();
      must(r.has_value(), "export");
      sink = sink + r->size();
    }
  });
  auto text = engine->export_session();
  must(text.has_value(), "export");
  const Json value = Json::parse(*text);
  const double written = best_ms(kRuns, [&] {
    for (int i = 0; i < kCalls; ++i) sink = sink + orvalin::write_pretty(value).size();
  });

  const double us = 1000.0 / kCalls;
  std::printf("%s\n", label);
  std::printf("  prompt:         %8.2f us per call\n", prompt * us);
  std::printf("  instructions:   %8.2f us per definition (both forms)\n", instructions * us);
  std::printf("  fresh engine:   %8.2f us with its first prompt, %8.2f us without (ratio %.2f)\n",
              fresh * us * 4, bare * us * 4, fresh / bare);
  std::printf("  export:         %8.2f us per call, writing the built value %8.2f us (ratio %.2f)\n",
              exported * us, written * us, exported / written);
}

}  // namespace

int main() {
  measure("one-tool agent, no context", read(kAdder), false);
  measure("larger agent, context with a symbol", read(kLarger), true);
  return 0;
}
