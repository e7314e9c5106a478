#include "drivers/line_framing.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace orvalin {
namespace {

// Each document becomes a text delta holding its compact text, so a case
// shows exactly which documents a line gave; {"err": text} ends the piece.
std::expected<void, std::string> as_text(const Json& doc, std::vector<ModelEvent>& out) {
  if (doc.is_object() && doc.contains("err")) return std::unexpected(write_compact(doc["err"]));
  out.push_back(ModelEvent::TextDelta{write_compact(doc)});
  return {};
}

// The items of the pieces, one text per item ("!" before an error's text).
std::vector<std::string> texts(LineFraming& framing, const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    for (const ModelStreamItem& item : framing.feed(piece, as_text)) {
      out.push_back(item ? std::get<ModelEvent::TextDelta>(item->value).text : "!" + item.error());
    }
  }
  return out;
}

// Without a document prefix (newline-delimited JSON) every line is one
// document.
TEST(LineFramingTest, EveryLineIsADocument) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {{"{\"a\":1}\n"}, {"{\"a\":1}"}},
      {{"[1,2]\r\n"}, {"[1,2]"}},
      {{"1\n\"x\"\nnull\n"}, {"1", "\"x\"", "null"}},
      {{" \t{\"a\":1} \n"}, {"{\"a\":1}"}},
      {{"\n\r\n  \n"}, {}},
      {{"not json\n"}, {}},
      {{"data: {\"a\":1}\n"}, {}},
      {{"{\"a\":1}"}, {}},
      {{"{\"a\":", "1}\n"}, {"{\"a\":1}"}},
      {{"{\"t\":\"\xC3", "\xA9\"}\n"}, {"{\"t\":\"\xC3\xA9\"}"}},
      {{"1\n\xFF\n"}, {"!bad: invalid utf-8 sequence of 1 bytes from index 0"}},
      {{"1\n{\"err\":\"boom\"}\n2\n", ""}, {"!\"boom\"", "2"}},
  };
  for (const Case& c : cases) {
    LineFraming framing("bad: ");
    EXPECT_EQ(texts(framing, c.pieces), c.items) << c.pieces.front();
  }
}

// With a document prefix, only the lines that begin with it carry one.
TEST(LineFramingTest, DocumentPrefix) {
  LineFraming framing("", "> ");
  EXPECT_EQ(texts(framing, {"> {\"a\":1}\n< {\"b\":2}\n>{\"c\":3}\n  > 4\n"}),
            (std::vector<std::string>{"{\"a\":1}", "4"}));
}

}  // namespace
}  // namespace orvalin
