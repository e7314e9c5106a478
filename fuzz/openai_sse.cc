// Fuzz target: the OpenAI-compatible stream parser.
//
// The input is cut into pieces at fuzzer-chosen offsets (fuzz_support.h) and
// fed through `parse_sse_chunk`, with a failed body read after the first
// piece, then the stream is finished. Never a crash; the failed read yields
// exactly its one "Stream error: " item. When the text is valid UTF-8 and
// carries no provider error, the items equal those of feeding it one line at
// a time: where the body was cut never changes the events.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/openai_stream.h"
#include "fuzz_support.h"
#include "json/utf8.h"
#include "sse_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalin;
  using Piece = std::expected<std::string_view, std::string>;
  fuzz::CutInput in = fuzz::cut_input(data, size, 4096);

  openai::OpenAIStreamState cut;
  std::vector<ModelStreamItem> cut_items;
  bool first = true;
  for (std::string_view piece : in.pieces) {
    fuzz::append(cut_items, openai::parse_sse_chunk(cut, Piece(piece)));
    if (first) {
      first = false;
      std::vector<ModelStreamItem> failed =
          openai::parse_sse_chunk(cut, Piece(std::unexpected(std::string("connection reset"))));
      FUZZ_CHECK(failed.size() == 1);
      FUZZ_CHECK(!failed[0] && failed[0].error() == "Stream error: connection reset");
    }
  }
  fuzz::append(cut_items, openai::finish_stream(cut));

  openai::OpenAIStreamState lines;
  std::vector<ModelStreamItem> line_items;
  for (std::string_view piece : fuzz::line_pieces(in.text))
    fuzz::append(line_items, openai::parse_sse_chunk(lines, Piece(piece)));
  fuzz::append(line_items, openai::finish_stream(lines));

  if (!text::utf8_error(in.text) && !fuzz::has_error(line_items)) FUZZ_CHECK(cut_items == line_items);
  return 0;
}
