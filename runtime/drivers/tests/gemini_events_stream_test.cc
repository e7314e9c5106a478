/*
 * Feeds SSE text to gemini::StreamParser piece by piece and compares the items that each
 * parse_sse_chunk call returns, written through the shared notation as compact JSON. One parser
 * lives across all pieces of a case. Bytes and lines left over from one piece must therefore show
 * up in the items of a later one.
 */
#include <gtest/gtest.h>

#include "drivers/gemini_events.h"
#include "drivers/tests/stream_notation.h"
#include "json/writer.h"

namespace orvalin {
namespace {

using testing_notation::notation;

std::string items_of(gemini::StreamParser& parser, std::string_view piece) {
  return write_compact(notation(parser.parse_sse_chunk(piece)));
}

TEST(GeminiStreamTest, Pieces) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> items;  // per piece
  };
  // Each case lists pieces and the items expected after each piece. "data: " is six bytes, so the
  // bad byte sits at index 6 of its line, and the earlier text of that piece is dropped as well.
  // Leading spaces before "data:" are accepted. The half character held back after the first piece
  // comes out whole with the second piece.
  const Case cases[] = {
      {"a provider error drops the earlier text of its piece",
       {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\n"
        "data: {\"error\":{\"message\":\"overloaded\"}}\n"},
       {R"([{"Error":"Gemini streaming error: \"overloaded\""}])"}},
      {"lines after the error wait for the next piece",
       {"data: {\"error\":{\"message\":1}}\ndata: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"b\"}]}}]}\n",
        "\n"},
       {R"([{"Error":"Gemini streaming error: 1"}])", R"([{"TextDelta":"b"}])"}},
      {"invalid UTF-8",
       {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\ndata: \xFF\n"},
       {R"([{"Error":"Gemini stream contained invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 6"}])"}},
      {"[DONE] and other lines are skipped",
       {"data: [DONE]\n\nevent: x\n: comment\ndata:{\"usageMetadata\":{}}\n"},
       {"[]"}},
      {"a line cut inside a character, with CR LF framing",
       {"  data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\xC3", "\xA9\"}]}}]}\r\n\r\n"},
       {"[]", R"([{"TextDelta":"é"}])"}},
      {"an error object without a message is an ordinary document",
       {"data: {\"error\":{\"code\":500},\"candidates\":[{\"finishReason\":\"STOP\"}]}\n"},
       {R"([{"Finish":"stop"}])"}},
  };
  for (const Case& c : cases) {
    gemini::StreamParser parser;
    ASSERT_EQ(c.pieces.size(), c.items.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(items_of(parser, c.pieces[i]), c.items[i]) << c.what << " piece " << i;
    }
  }
}

// read_failure wraps a transport message with the "Stream error: " prefix.
TEST(GeminiStreamTest, ReadFailure) {
  EXPECT_EQ(write_compact(notation(gemini::StreamParser::read_failure("connection reset"))),
            R"({"Error":"Stream error: connection reset"})");
}

}  // namespace
}  // namespace orvalin
