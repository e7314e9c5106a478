// Streams Gemini answers of 1 MB and 4 MB, in the provider's chunk form (one
// "data: " document per text piece, CR LF CR LF after each, usage in every
// document), through the Gemini stream parser in 16-byte pieces, and prints
// the time of each and their ratio. The parser keeps only the unfinished
// line between pieces, so the 4 MB answer should cost about 4 times the
// 1 MB one; the bound is 5.
#include <algorithm>
#include <cstdio>
#include <string>

#include "best_time.h"
#include "drivers/gemini_events.h"

namespace {

// One streamed document holding about 100 bytes of text.
std::string chunk(std::size_t index) {
  std::string text = "piece " + std::to_string(index) + " of the answer, with \\\"quotes\\\" and é, ";
  while (text.size() < 100) text += "words ";
  return "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"" + text +
         "\"}],\"role\": \"model\"},\"index\": 0}],\"usageMetadata\": {\"promptTokenCount\": 18,"
         "\"candidatesTokenCount\": " + std::to_string(index) + ",\"totalTokenCount\": 158},"
         "\"modelVersion\": \"gemini-x\",\"responseId\": \"abc\"}\r\n\r\n";
}

std::string answer(std::size_t bytes) {
  std::string body;
  for (std::size_t i = 0; body.size() < bytes; ++i) body += chunk(i);
  return body;
}

std::size_t run(const std::string& body) {
  orvalin::gemini::StreamParser parser;
  std::size_t items = 0;
  for (std::size_t at = 0; at < body.size(); at += 16) {
    items += parser.parse_sse_chunk(std::string_view(body).substr(at, 16)).size();
  }
  return items;
}

}  // namespace

int main() {
  const std::string small = answer(1 << 20);
  const std::string large = answer(4 << 20);
  std::size_t small_items = 0;
  std::size_t large_items = 0;
  // Rounds alternate the two sizes, so that a busy spell of the machine
  // touches both; each keeps its fastest run.
  double small_ms = 1e300;
  double large_ms = 1e300;
  for (int round = 0; round < 9; ++round) {
    small_ms = std::min(small_ms, bench::best_ms(1, [&] { small_items = run(small); }));
    large_ms = std::min(large_ms, bench::best_ms(1, [&] { large_items = run(large); }));
  }
  std::printf("gemini stream, 16-byte pieces:\n");
  std::printf("  1 MB answer (%zu bytes, %zu items): %.2f ms\n", small.size(), small_items, small_ms);
  std::printf("  4 MB answer (%zu bytes, %zu items): %.2f ms\n", large.size(), large_items, large_ms);
  double ratio = large_ms / small_ms;
  std::printf("  ratio 4 MB / 1 MB: %.2f (bound 5) %s\n", ratio, ratio < 5.0 ? "ok" : "TOO SLOW");
  return ratio < 5.0 ? 0 : 1;
}
