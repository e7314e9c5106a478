// Fuzz target: the Gemini stream parser and the answer-document reader.
//
// The input is cut into pieces at fuzzer-chosen offsets (fuzz_support.h) and
// fed through `StreamParser::parse_sse_chunk`. Never a crash. When the text
// is valid UTF-8 and carries no provider error, the items equal those of
// feeding it one line at a time. Every "data: " document of the text, and
// the whole text read as one document (the single call's answer), also go
// through `gemini::response_events` and `gemini::stream_error`.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "drivers/gemini_events.h"
#include "fuzz_support.h"
#include "json/source.h"
#include "json/utf8.h"
#include "sse_lines.h"

namespace {

void read_document(std::string_view text) {
  orvalin::JsonResult<orvalin::Json> doc = orvalin::parse_json(text);
  if (!doc) return;
  (void)orvalin::gemini::response_events(*doc);
  if (auto error = orvalin::gemini::stream_error(*doc))
    FUZZ_CHECK(error->starts_with("Gemini streaming error: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalin;
  fuzz::CutInput in = fuzz::cut_input(data, size, 4096);

  gemini::StreamParser cut;
  std::vector<ModelStreamItem> cut_items;
  for (std::string_view piece : in.pieces) fuzz::append(cut_items, cut.parse_sse_chunk(piece));

  gemini::StreamParser lines;
  std::vector<ModelStreamItem> line_items;
  for (std::string_view piece : fuzz::line_pieces(in.text)) fuzz::append(line_items, lines.parse_sse_chunk(piece));

  if (!text::utf8_error(in.text) && !fuzz::has_error(line_items)) FUZZ_CHECK(cut_items == line_items);

  ModelStreamItem failed = gemini::StreamParser::read_failure("connection reset");
  FUZZ_CHECK(!failed && failed.error() == "Stream error: connection reset");

  read_document(in.text);
  for (std::string_view line : fuzz::line_pieces(in.text)) {
    std::size_t at = line.find("data: ");
    if (at != std::string_view::npos) read_document(line.substr(at + 6));
  }
  return 0;
}
