/*
 * Feeds SseFraming byte pieces and compares the stream items each feed returns with the expected
 * ones. test_handler turns each parsed document into a text delta or an error, and one test adds a
 * direct reader that claims some documents before the handler sees them. The cases cover lines and
 * UTF-8 characters split across pieces, leading blanks and CRLF, and invalid UTF-8 reported with
 * its byte index. They also check that an error drops the events its piece had already gathered
 * and holds later lines for the next feed, and that buffered() tracks the bytes not yet handled.
 */
#include "drivers/sse_framing.h"

#include <gtest/gtest.h>

namespace orvalin {
namespace {

// {"t": text} yields one text delta; {"err": text} ends the piece with text.
std::expected<void, std::string> test_handler(const Json& doc, std::vector<ModelEvent>& out) {
  // A non-object document yields nothing and no error; "err" is looked at before "t", so a
  // document holding both ends the piece.
  if (!doc.is_object()) return {};
  if (auto e = doc.find("err"); e != doc.end() && e->is_string()) return std::unexpected(e->get<std::string>());
  if (auto t = doc.find("t"); t != doc.end() && t->is_string()) out.push_back(ModelEvent::TextDelta{t->get<std::string>()});
  return {};
}

// Builders for expected items: a text delta event, or an error carrying the given text.
ModelStreamItem text(std::string t) { return ModelEvent{ModelEvent::TextDelta{std::move(t)}}; }
ModelStreamItem error(std::string t) { return std::unexpected(std::move(t)); }

using Items = std::vector<ModelStreamItem>;

// Each case feeds its pieces in order; `expected[i]` is what piece i yields.
TEST(SseFramingTest, PiecesYieldTheirEvents) {
  // expected holds one Items per piece, so it must be as long as pieces.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Items> expected;
  };
  // Error indexes count bytes from the start of the line: "data: " is 6 bytes, so a bad byte right
  // after it is at index 6, and after "event: " it is at index 7.
  const Case cases[] = {
      {"one_line", {"data: {\"t\":\"a\"}\n"}, {{text("a")}}},
      {"split_line_yields_with_its_line_feed", {"data: {\"t\":", "\"ab\"}\n"}, {{}, {text("ab")}}},
      {"split_multibyte_character", {"data: {\"t\":\"\xE2\x82", "\xAC\"}\n"}, {{}, {text("\xE2\x82\xAC")}}},
      {"leading_blanks_and_crlf", {"  \t data: {\"t\":\"a\"}\r\n"}, {{text("a")}}},
      {"leading_unicode_space", {"\xC2\xA0" "data: {\"t\":\"a\"}\n"}, {{text("a")}}},
      {"trailing_blanks_stay_and_parse", {"data: {\"t\":\"a\"} \t\n"}, {{text("a")}}},
      {"no_blank_after_colon", {"data:{\"t\":\"a\"}\n"}, {{}}},
      {"other_fields_and_comments", {"event: x\nid: 1\n: hi\n\ndata: {\"t\":\"a\"}\n"}, {{text("a")}}},
      {"last_line_without_line_feed", {"data: {\"t\":\"a\"}"}, {{}}},
      {"rest_not_json", {"data: [DONE]\ndata: {\"t\":\n"}, {{}}},
      {"several_lines_in_order", {"data: {\"t\":\"a\"}\n\ndata: {\"t\":\"b\"}\n"}, {{text("a"), text("b")}}},
      {"invalid_utf8_drops_earlier_events",
       {"data: {\"t\":\"a\"}\ndata: \xFF\n"},
       {{error("invalid utf-8 sequence of 1 bytes from index 6")}}},
      {"truncated_sequence_before_line_feed",
       {"data: \xE2\x82\n"},
       {{error("invalid utf-8 sequence of 2 bytes from index 6")}}},
      {"invalid_in_skipped_line_still_fails", {"event: \xC0\x80\n"}, {{error("invalid utf-8 sequence of 1 bytes from index 7")}}},
      {"handler_error_drops_earlier_events",
       {"data: {\"t\":\"a\"}\ndata: {\"err\":\"boom\"}\n"},
       {{error("boom")}}},
      {"lines_after_an_error_wait_for_next_piece",
       {"data: {\"err\":\"boom\"}\ndata: {\"t\":\"b\"}\ndata: {\"t\":\"c", "\"}\n"},
       {{error("boom")}, {text("b"), text("c")}}},
      {"lines_after_invalid_line_wait_for_next_piece",
       {"data: \xFF\ndata: {\"t\":\"b\"}\n", ""},
       {{error("invalid utf-8 sequence of 1 bytes from index 6")}, {text("b")}}},
  };
  for (const auto& c : cases) {
    // A fresh framing per case, so a case's unfinished line never reaches the next case.
    SseFraming framing;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(framing.feed(c.pieces[i], test_handler), c.expected[i]) << c.name << " piece " << i;
    }
  }
}

// A direct reader takes the documents it accepts (its events in their
// place among the handler's); those it declines reach the handler; an error
// of the handler or of the line still ends the piece.
TEST(SseFramingTest, DirectReaderTakesWhatItAccepts) {
  // Accepts a rest that starts with "d:", yielding the text after it.
  auto direct = [](std::string_view rest, std::vector<ModelEvent>& out) {
    // Returning false declines the document, which then goes to test_handler as JSON.
    if (!rest.starts_with("d:")) return false;
    out.push_back(ModelEvent::TextDelta{std::string(rest.substr(2))});
    return true;
  };
  struct Case {
    const char* name;
    std::string piece;
    Items expected;
  };
  const Case cases[] = {
      {"accepted", "data: d:a\n", {text("a")}},
      {"declined_to_the_handler", "data: {\"t\":\"b\"}\n", {text("b")}},
      {"mixed_in_order", "data: d:a\ndata: {\"t\":\"b\"}\ndata: d:c\n", {text("a"), text("b"), text("c")}},
      {"not_data_lines_never_offered", "event: d:x\n: d:y\n", {}},
      {"rest_after_the_prefix_only", "  data: d:a \r\n", {text("a ")}},
      {"declined_and_not_json_skipped", "data: x\ndata: d:a\n", {text("a")}},
      {"handler_error_drops_accepted_events", "data: d:a\ndata: {\"err\":\"boom\"}\n", {error("boom")}},
      {"invalid_utf8_drops_accepted_events", "data: d:a\ndata: d:\xFF\n",
       {error("bad: invalid utf-8 sequence of 1 bytes from index 8")}},
  };
  for (const Case& c : cases) {
    // The prefix is put in front of the UTF-8 error text; after "data: d:" the bad byte is at
    // index 8.
    SseFraming framing("bad: ");
    EXPECT_EQ(framing.feed(c.piece, test_handler, direct), c.expected) << c.name;
  }
}

TEST(SseFramingTest, PrefixWordsTheInvalidUtf8Item) {
  SseFraming framing("OpenAI stream contained invalid UTF-8: ");
  EXPECT_EQ(framing.feed("data: \xFF\n", test_handler),
            Items{error("OpenAI stream contained invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 6")});
}

TEST(SseFramingTest, KeepsOnlyTheUnfinishedLine) {
  SseFraming framing;
  framing.feed("data: {\"t\":\"a\"}\ndata: {", test_handler);
  // The first line was handled; "data: {" is the 7 unfinished bytes held back.
  EXPECT_EQ(framing.buffered(), 7u);
  framing.feed("}\n", test_handler);
  EXPECT_EQ(framing.buffered(), 0u);
}

// Lines that keep failing stay buffered while more arrive (each piece
// handles one of them); whatever the piece sizes, every line is handled
// once and in order, and buffered() counts exactly the bytes fed and not
// yet handled.
TEST(SseFramingTest, KeptLinesComeOutOnceInOrder) {
  std::vector<std::string> lines, expected;
  // Sixty failing lines: every third has invalid UTF-8 at index 6, and the others make the handler
  // fail with "e" followed by the line number.
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    if (i % 3 == 0) {
      lines.push_back("data: \xFF" + n + "\n");
      expected.push_back("bad: invalid utf-8 sequence of 1 bytes from index 6");
    } else {
      lines.push_back("data: {\"err\":\"e" + n + "\"}\n");
      expected.push_back("e" + n);
    }
  }
  // Twenty good lines follow, ending in CRLF; they come out only after every failing line ahead of
  // them.
  for (int i = 0; i < 20; ++i) {
    lines.push_back("data: {\"t\":\"t" + std::to_string(i) + "\"}\r\n");
    expected.push_back("t" + std::to_string(i));
  }
  std::string body;
  for (const std::string& line : lines) body += line;

  // Piece sizes run from one byte up to the whole body in a single piece.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{64}, body.size()}) {
    SseFraming framing("bad: ");
    std::vector<std::string> got;
    std::size_t fed = 0, handled = 0;
    auto feed = [&](std::string_view p) {
      for (const auto& item : framing.feed(p, test_handler)) {
        got.push_back(item ? std::get<ModelEvent::TextDelta>(item->value).text : item.error());
        // Items arrive one per line and in order, so the count so far picks the line just handled,
        // and its length is added to handled.
        handled += lines[got.size() - 1].size();
      }
      fed += p.size();
      // After every feed, the bytes held must equal the bytes fed minus the bytes of lines already
      // handled.
      EXPECT_EQ(framing.buffered(), fed - handled) << piece;
    };
    for (std::size_t at = 0; at < body.size(); at += piece) feed(std::string_view(body).substr(at, piece));
    // Empty pieces hand out what the errors left behind.
    for (int k = 0; k < 100 && framing.buffered() > 0; ++k) feed("");
    EXPECT_EQ(got, expected) << piece;
    EXPECT_EQ(framing.buffered(), 0u) << piece;
  }
}

}  // namespace
}  // namespace orvalin
