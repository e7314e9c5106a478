// The OpenAI-compatible stream parser, one whole event per body piece as a
// streamed answer mostly arrives, for three event forms:
//   - short: the content delta of a minimal service ("index", "delta",
//     "finish_reason": null);
//   - full: the same with the members OpenAI adds to every chunk ("id",
//     "object", "created", "model", "system_fingerprint", "logprobs",
//     "usage": null), all read past;
//   - escaped: the short form whose text has escapes (quotes, line feeds);
//   - arguments: a piece of a tool call's arguments.
// Prints the time per piece of each form. Each form is decoded by its own
// function (decode_short, decode_full, decode_escaped, decode_arguments), so that an
// instruction count can be taken of one of them alone:
//   valgrind --tool=callgrind --toggle-collect='*decode_full*' bench_openai_pieces 10000
// and divided by the pieces (the first argument, default 200,000).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "best_time.h"
#include "drivers/openai_stream.h"

namespace {

using orvalin::ModelStreamItem;
using orvalin::openai::OpenAIStreamState;

const std::string kShort =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" the answer\"},\"finish_reason\":null}]}\n\n";
const std::string kFull =
    "data: {\"id\":\"chatcmpl-AbC123xyz456DEF789ghi\",\"object\":\"chat.completion.chunk\",\"created\":1734400000,"
    "\"model\":\"gpt-4o-mini-2024-07-18\",\"system_fingerprint\":\"fp_0ba0d124f1\",\"choices\":[{\"index\":0,"
    "\"delta\":{\"content\":\" the answer\"},\"logprobs\":null,\"finish_reason\":null}],\"usage\":null}\n\n";
const std::string kEscaped =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" the \\\"answer\\\":\\n\\n- one\"},"
    "\"finish_reason\":null}]}\n\n";
const std::string kArguments =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":"
    "\"{\\\"city\\\": \\\"Par\"}}]},\"finish_reason\":null}]}\n\n";

[[gnu::noinline]] std::size_t decode(const std::string& piece, std::size_t pieces) {
  OpenAIStreamState state;
  std::vector<ModelStreamItem> items;
  std::size_t count = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    orvalin::openai::parse_sse_chunk(state, std::string_view(piece), items);
    count += items.size();
  }
  return count;
}

[[gnu::noinline]] std::size_t decode_short(std::size_t pieces) { return decode(kShort, pieces); }
[[gnu::noinline]] std::size_t decode_full(std::size_t pieces) { return decode(kFull, pieces); }
[[gnu::noinline]] std::size_t decode_escaped(std::size_t pieces) { return decode(kEscaped, pieces); }
[[gnu::noinline]] std::size_t decode_arguments(std::size_t pieces) { return decode(kArguments, pieces); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t pieces = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  struct Form {
    const char* name;
    std::size_t (*run)(std::size_t);
  };
  const Form forms[] = {{"short", decode_short}, {"full", decode_full}, {"escaped", decode_escaped},
                       {"arguments", decode_arguments}};
  for (const Form& f : forms) {
    std::size_t items = 0;
    double ms = bench::best_ms(3, [&] { items = f.run(pieces); });
    std::printf("%-9s %zu pieces, %zu items: %.1f ns per piece\n", f.name, pieces, items, ms * 1e6 / pieces);
  }
  return 0;
}
