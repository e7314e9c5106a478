// Feeds one 1 MB "data: " line to the server-sent-event line framing, once in
// 16-byte pieces and once whole, and prints both times and their ratio. A
// framing that scans only the new bytes of each piece stays near 1; one that
// searched the buffer from its start on every piece would be hundreds of times
// slower.
#include <cstdio>
#include <string>

#include "best_time.h"
#include "drivers/sse_framing.h"

namespace {

using orvalin::Json;
using orvalin::ModelEvent;
using orvalin::SseFraming;

constexpr std::size_t kPiece = 16;

std::expected<void, std::string> count_text(const Json& doc, std::vector<ModelEvent>& out) {
  if (auto t = doc.find("t"); doc.is_object() && t != doc.end() && t->is_string()) {
    out.push_back(ModelEvent::TextDelta{t->get<std::string>()});
  }
  return {};
}

std::size_t feed(const std::string& line, std::size_t piece) {
  SseFraming framing;
  const orvalin::SseDocumentHandler handler = count_text;
  std::size_t items = 0;
  for (std::size_t at = 0; at < line.size(); at += piece) {
    items += framing.feed(std::string_view(line).substr(at, piece), handler).size();
  }
  return items;
}

}  // namespace

int main() {
  std::string line = "data: {\"t\":\"";
  while (line.size() < (std::size_t{1} << 20)) line += "the quick brown fox jumps over the lazy dog \\u00e9 ";
  line += "\"}\n";

  std::size_t items_small = 0, items_whole = 0;
  const double small = bench::best_ms(5, [&] { items_small = feed(line, kPiece); });
  const double whole = bench::best_ms(5, [&] { items_whole = feed(line, line.size()); });
  std::printf("line of %zu bytes in %zu-byte pieces: %8.3f ms (%zu item)\n", line.size(), kPiece, small, items_small);
  std::printf("line of %zu bytes in one piece:      %8.3f ms (%zu item)\n", line.size(), whole, items_whole);
  std::printf("ratio pieces/whole: %.2f (at most 3)\n", small / whole);
  return items_small == 1 && items_whole == 1 ? 0 : 1;
}
