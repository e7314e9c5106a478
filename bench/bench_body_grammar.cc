// The longest readable prefix of a block body (`parse_partial_block_fields`)
// on bodies of 1,000 and 4,000 lines, measured in this one run, with the
// ratio of their times. Each body is "x: [" followed by lines "1," and a
// last line "- bad": only its first line reads, and every longer prefix
// fails only at its own end. One pass over the body gives a ratio near 4;
// reading every prefix again gives 16.
#include <cstddef>
#include <cstdio>
#include <string>

#include "best_time.h"
#include "block-parser/block_fields.h"

namespace {

std::string body(std::size_t lines) {
  std::string out = "x: [\n";
  for (std::size_t i = 0; i < lines; ++i) out += "1,\n";
  return out + "- bad";
}

double seconds(std::size_t lines) {
  const std::string text = body(lines);
  std::size_t fields = 0;
  const double ms = bench::best_ms(30, [&] {
    std::optional<orvalin::ASTMap> m = orvalin::parse_partial_block_fields(text);
    fields = m ? m->size() : 0;
  });
  if (fields != 1) std::printf("unexpected reading of %zu lines: %zu fields\n", lines, fields);
  return ms / 1000.0;
}

}  // namespace

int main() {
  const double small = seconds(1000);
  const double large = seconds(4000);
  std::printf("longest readable prefix  1,000 / 4,000 lines: %9.6f s  %9.6f s  ratio %.2f (below 5 expected)\n",
              small, large, large / small);
  return 0;
}
