// The line framing of a server-sent-event body, used by both driver
// families: `LineFraming` (line_framing.h, where the rules are) whose
// documents are the lines that begin with "data: " (with the blank), the
// rest of such a line being the document. Every other line (an "event:" or
// "id:" field, a ": " comment, a blank line, "data:" without the blank) is
// skipped; a "data: " rest that is no JSON, such as "[DONE]", too.
//
//   SseFraming framing("OpenAI stream contained invalid UTF-8: ");
//   SseDocumentHandler handler = [](const Json& doc, std::vector<ModelEvent>& out)
//       -> std::expected<void, std::string> {
//     if (auto t = doc.find("t"); t != doc.end() && t->is_string())
//       out.push_back(ModelEvent::TextDelta{t->get<std::string>()});
//     return {};
//   };
//   framing.feed("data: {\"t\":\"he", handler);   // {} (line not finished)
//   framing.feed("llo\"}\r\n\r\n", handler);      // {TextDelta{"hello"}}
//   framing.feed("data: \xFF\n", handler);
//   // {unexpected("OpenAI stream contained invalid UTF-8: invalid utf-8
//   //   sequence of 1 bytes from index 6")}
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "drivers/line_framing.h"

namespace orvalin {

// What a server-sent event's document line begins with.
inline constexpr std::string_view kSseDataPrefix = "data: ";

using SseDocumentHandler = DocumentHandler;
using SseDirectReader = DirectReader;

class SseFraming : public LineFraming {
 public:
  // `invalid_utf8_prefix` as for `LineFraming`.
  explicit SseFraming(std::string invalid_utf8_prefix = {})
      : LineFraming(std::move(invalid_utf8_prefix), std::string(kSseDataPrefix)) {}
};

}  // namespace orvalin
