// Growth of the evaluator's reads of large values, and of the server-sent-
// event framing when every line fails. Each figure is the ratio of two sizes
// measured in this run (4x the input each time); a cost linear in the input
// gives about 4, one that copies a whole value per read, or moves a whole
// backlog per piece, gives about 16.
//
//   1. A prompt of member accesses ctx.<section>.<group>.<key>, one per 64
//      bytes of context, over a context of 64 KB and of 256 KB: every access
//      reads one member of the context.
//   2. 1,000 and 4,000 workflow statements y = x.<section>.<group>.<key>
//      over the same 256 KB variable x, spread over all its members.
//   3. A body of 256 KB and of 1 MB whose every line is invalid UTF-8, fed
//      to the framing in 64-byte pieces; each piece completes two lines and
//      handles one, so the kept lines pile up.
//   4. A prompt over a flat context of small members, one member per 64
//      bytes (1,024 members at 64 KB, 16,384 at 1 MB), each read once, by
//      member access context.<key> and by context reference in turn: every
//      read looks one key up among all the context's members, at 64 KB,
//      256 KB and 1 MB.
// In cases 1 and 2 the context's objects hold at most 16 members each (16
// sections at 256 KB, 4 at 64 KB), so what grows is the amount of context;
// case 4 grows the width of one object.
// Each run starts with the caches filled by other data: a read now costs
// little more than the memory it touches, and a small case that stayed in
// the caches from run to run would flatter it against the large one.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "agent-definition/expression.h"
#include "best_time.h"
#include "drivers/sse_framing.h"
#include "evaluator/evaluator.h"
#include "json/json.h"

namespace {

using orvalin::AgentIR;
using orvalin::Evaluator;
using orvalin::Json;
using orvalin::Scope;
using E = orvalin::ExpressionIR;

constexpr std::size_t kKB = 1024;
constexpr std::size_t kPerAccess = 64;  // bytes of context per member access
constexpr std::size_t kWidth = 16;      // members of each object
constexpr int kRuns = 7;

// The fastest of `runs` runs of `fn`, each after writing 32 MB of other
// data.
double cold_best_ms(int runs, const std::function<void()>& fn) {
  static std::vector<char> other(32u << 20);
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    for (std::size_t at = 0; at < other.size(); at += 64) other[at] = static_cast<char>(other[at] + i + 1);
    best = std::min(best, bench::best_ms(1, fn));
  }
  return best;
}

std::vector<std::string> path_of(std::size_t i) {
  return {"section" + std::to_string(i / (kWidth * kWidth)), "group" + std::to_string(i / kWidth % kWidth),
          "key" + std::to_string(i % kWidth)};
}

// About `bytes` of context: sections of kWidth members whose values make
// each member about kPerAccess bytes of JSON text.
struct Context {
  Json value = Json::object();
  std::size_t members = 0;
};

Context make_context(std::size_t bytes) {
  Context c;
  c.members = bytes / kPerAccess;
  for (std::size_t i = 0; i < c.members; ++i) {
    // "keyNN":"..." plus punctuation is about 64 bytes.
    const std::vector<std::string> path = path_of(i);
    c.value[path[0]][path[1]][path[2]] = std::string(52, static_cast<char>('a' + i % 26));
  }
  return c;
}

E member_of(const std::string& variable, std::size_t i) {
  return E::MemberAccess{E(E::VarRef{variable}), path_of(i)};
}

// Case 1: one "parts" node reading every member once; the prompt's length.
double prompt_ms(const AgentIR& agent, std::size_t bytes, std::size_t& text_size) {
  Context c = make_context(bytes);
  E::List nodes;
  for (std::size_t i = 0; i < c.members; ++i) nodes.push_back(member_of("ctx", i));
  const E prompt = E::Parts{std::move(nodes)};
  Scope scope{{"context", c.value}, {"ctx", c.value}};
  const Evaluator ev(agent);
  return cold_best_ms(kRuns, [&] {
    auto r = ev.evaluate(prompt, scope);
    text_size = r && r->is_string() ? r->get_ref<const std::string&>().size() : 0;
  });
}

// Case 2: `count` statements, each declaring y as one member of x.
double statements_ms(const AgentIR& agent, std::size_t count, std::size_t& failed) {
  Context c = make_context(256 * kKB);
  std::vector<E> body;
  for (std::size_t i = 0; i < count; ++i) {
    body.push_back(E::VariableDeclaration{"y", member_of("x", i * c.members / count)});
  }
  Scope scope{{"x", c.value}};
  return cold_best_ms(kRuns, [&] {
    failed = 0;
    for (const E& statement : body) {
      // An evaluator per statement: a workflow keeps one for the
      // statements between two helper calls, the narrow objects here
      // are scanned either way.
      if (!Evaluator(agent).evaluate(statement, scope)) ++failed;
    }
  });
}

// Case 4: a flat context of about `bytes`, every member read once in one
// "parts" node; the prompt's length.
double wide_prompt_ms(const AgentIR& agent, std::size_t bytes, std::size_t& text_size) {
  Json context = Json::object();
  E::List nodes;
  for (std::size_t i = 0; i < bytes / kPerAccess; ++i) {
    // "keyNNNNN":"..." plus punctuation is about 64 bytes.
    std::string key = "key" + std::to_string(i);
    context[key] = std::string(50, static_cast<char>('a' + i % 26));
    if (i % 2 == 0) {
      nodes.push_back(E::MemberAccess{E(E::VarRef{"context"}), {std::move(key)}});
    } else {
      nodes.push_back(E::ContextRef{std::move(key)});
    }
  }
  const E prompt = E::Parts{std::move(nodes)};
  Scope scope{{"context", context}, {"ctx", context}};
  const Evaluator ev(agent);
  return cold_best_ms(kRuns, [&] {
    auto r = ev.evaluate(prompt, scope);
    text_size = r && r->is_string() ? r->get_ref<const std::string&>().size() : 0;
  });
}

// Case 3: every line "data: \xFF..." (32 bytes) fails; 64-byte pieces.
double framing_ms(std::size_t bytes, std::size_t& errors) {
  std::string body;
  const std::string line = std::string("data: \xFF") + std::string(24, 'x') + "\n";
  while (body.size() < bytes) body += line;
  const orvalin::SseDocumentHandler handler = [](const Json&, std::vector<orvalin::ModelEvent>&)
      -> std::expected<void, std::string> { return {}; };
  return cold_best_ms(kRuns, [&] {
    orvalin::SseFraming framing("bad: ");
    errors = 0;
    for (std::size_t at = 0; at < body.size(); at += 64) {
      errors += framing.feed(std::string_view(body).substr(at, 64), handler).size();
    }
  });
}

}  // namespace

int main() {
  auto agent = AgentIR::deserialize(R"({"name":"bench"})");
  if (!agent) return 1;
  bool ok = true;

  std::size_t small_text = 0, large_text = 0;
  const double p64 = prompt_ms(*agent, 64 * kKB, small_text);
  const double p256 = prompt_ms(*agent, 256 * kKB, large_text);
  ok = ok && small_text > 0 && large_text > small_text;
  std::printf("member accesses, context  64 KB (%5zu reads): %9.2f ms\n", 64 * kKB / kPerAccess, p64);
  std::printf("member accesses, context 256 KB (%5zu reads): %9.2f ms\n", 256 * kKB / kPerAccess, p256);
  std::printf("ratio 256 KB / 64 KB: %.2f (at most 5)\n\n", p256 / p64);

  std::size_t failed_small = 0, failed_large = 0;
  const double s1 = statements_ms(*agent, 1000, failed_small);
  const double s4 = statements_ms(*agent, 4000, failed_large);
  ok = ok && failed_small == 0 && failed_large == 0;
  std::printf("statements y = x.s.g.k, x of 256 KB, 1000: %9.2f ms\n", s1);
  std::printf("statements y = x.s.g.k, x of 256 KB, 4000: %9.2f ms\n", s4);
  std::printf("ratio 4000 / 1000: %.2f (at most 5)\n\n", s4 / s1);

  std::size_t errors_small = 0, errors_large = 0;
  const double f256 = framing_ms(256 * kKB, errors_small);
  const double f1m = framing_ms(1024 * kKB, errors_large);
  ok = ok && errors_small == 256 * kKB / 64 && errors_large == 1024 * kKB / 64;
  std::printf("framing, every line failing, 256 KB in 64-byte pieces: %9.2f ms\n", f256);
  std::printf("framing, every line failing,   1 MB in 64-byte pieces: %9.2f ms\n", f1m);
  std::printf("ratio 1 MB / 256 KB: %.2f (at most 5)\n\n", f1m / f256);

  std::size_t w64_text = 0, w256_text = 0, w1m_text = 0;
  const double w64 = wide_prompt_ms(*agent, 64 * kKB, w64_text);
  const double w256 = wide_prompt_ms(*agent, 256 * kKB, w256_text);
  const double w1m = wide_prompt_ms(*agent, 1024 * kKB, w1m_text);
  ok = ok && w64_text > 0 && w256_text > w64_text && w1m_text > w256_text;
  std::printf("reads of a flat context,   64 KB (%5zu members): %9.2f ms\n", 64 * kKB / kPerAccess, w64);
  std::printf("reads of a flat context,  256 KB (%5zu members): %9.2f ms\n", 256 * kKB / kPerAccess, w256);
  std::printf("reads of a flat context,    1 MB (%5zu members): %9.2f ms\n", 1024 * kKB / kPerAccess, w1m);
  std::printf("ratio 256 KB / 64 KB: %.2f (at most 5)\n", w256 / w64);
  std::printf("ratio 1 MB / 256 KB: %.2f (at most 5)\n", w1m / w256);
  return ok ? 0 : 1;
}
