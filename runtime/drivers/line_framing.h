// The line framing of a streamed answer whose documents come one a line,
// shared by every driver family: a server-sent-event wire (`SseFraming`,
// sse_framing.h, whose documents are its "data: " lines) and a
// newline-delimited JSON wire (`LineFraming` with no document prefix, where
// every line is one document).
//
// A streamed answer arrives as byte pieces cut anywhere, also inside a line
// or a multi-byte character. `LineFraming` keeps the bytes not yet handled
// (normally the unfinished last line) and, for each piece, handles every line
// the piece completes:
//
//   1. the bytes up to and including the first line feed form one line;
//   2. the line must be valid UTF-8, else the piece yields exactly one error
//      item, the prefix given at construction followed by the description
//      of `text::utf8_error` (json/utf8.h), and the events of earlier lines
//      of the piece are dropped;
//   3. carriage returns and line feeds at its end are removed, then Unicode
//      white space at its start (other white space at the end stays);
//   4. a line that does not begin with the document prefix given at
//      construction (exactly, blanks included) is skipped; with the empty
//      prefix no line is;
//   5. the rest after the prefix is parsed as one JSON document (blanks
//      around allowed); a rest that is not JSON (a blank line too) is
//      skipped without an error;
//   6. the document goes to the caller's handler, which appends zero or more
//      events, or ends the piece with an error text: the piece then yields
//      that one item and drops its earlier events.
// After an error the lines still buffered stay for the next piece. Bytes
// after the last line feed are kept until a later piece ends their line; a
// last line without a line feed when the body ends is never handled.
//
// Each byte is scanned for a line feed once and checked once, so feeding a
// long line in small pieces costs about the same as feeding it whole.
// Running out of memory throws `std::bad_alloc` (drivers/model_driver.h).
//
//   LineFraming framing("Acme stream contained invalid UTF-8: ");   // every line a document
//   DocumentHandler handler = [](const Json& doc, std::vector<ModelEvent>& out)
//       -> std::expected<void, std::string> {
//     if (auto t = doc.find("t"); t != doc.end() && t->is_string())
//       out.push_back(ModelEvent::TextDelta{t->get<std::string>()});
//     return {};
//   };
//   framing.feed("{\"t\":\"he", handler);        // {} (line not finished)
//   framing.feed("llo\"}\n\n{\"t\":\"!\"}\n", handler);
//   // {TextDelta{"hello"}, TextDelta{"!"}} (the blank line is skipped)
//   framing.feed("\xFF\n", handler);
//   // {unexpected("Acme stream contained invalid UTF-8: invalid utf-8
//   //   sequence of 1 bytes from index 0")}
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-types/model_event.h"
#include "json/function_ref.h"
#include "json/json.h"

namespace orvalin {

// Handles one parsed document: appends its events to `events`, or returns an
// error text that ends the handling of the piece.
using DocumentHandler =
    std::function<std::expected<void, std::string>(const Json& document, std::vector<ModelEvent>& events)>;

// Reads the text of one document (step 5's rest) straight into events,
// without building it as a `Json`: true when it did, with the very events
// `handler` would have appended for the parsed document; false, with nothing
// appended and nothing changed, when the document is to be parsed and handed
// to the handler (a form it does not read, an error, or text that is no
// JSON). A driver gives one for the documents it sees most.
using DirectReader = FunctionRef<bool(std::string_view text, std::vector<ModelEvent>& events)>;

class LineFraming {
 public:
  // `invalid_utf8_prefix` comes before the UTF-8 description in the error
  // item of a line that is not UTF-8 (the driver's wording);
  // `document_prefix` is what a line carrying a document begins with (none:
  // every line carries one).
  explicit LineFraming(std::string invalid_utf8_prefix = {}, std::string document_prefix = {});

  // Handles the lines that `piece` completes. Returns the piece's items: its
  // events in order, or exactly one error item; an empty list when the piece
  // completes no line that yields anything.
  std::vector<ModelStreamItem> feed(std::string_view piece, const DocumentHandler& handler);
  // The same, each document first offered to `direct`; the handler sees
  // only those it declines.
  std::vector<ModelStreamItem> feed(std::string_view piece, const DocumentHandler& handler, DirectReader direct);
  // The same, the piece's items put in `items` in place of what it held, so
  // that a reader handing out one piece's items at a time keeps one list.
  void feed(std::string_view piece, const DocumentHandler& handler, DirectReader direct,
            std::vector<ModelStreamItem>& items);

  // Bytes received and not yet handled.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  void feed_lines(std::string_view piece, const DocumentHandler& handler, const DirectReader* direct,
                  std::vector<ModelStreamItem>& items);

  std::string invalid_utf8_prefix_;
  std::string document_prefix_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not yet handled
  std::size_t scan_ = 0;   // bytes in [start_, scan_) hold no line feed
  // The events of the piece being handled; empty between pieces, kept so
  // that its room serves every piece of the stream.
  std::vector<ModelEvent> events_;
};

}  // namespace orvalin
