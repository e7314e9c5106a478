// Fuzz target: the OpenAI-compatible driver's two readings of one stream
// document (the text after "data: ").
//
// The stream reader reads most documents directly from their text
// (`read_document_text`) and leaves every other one to the parsed path
// (`parse_json`, then `handle_document`). The input is one document, read
// both ways from two starting tool-call tables (empty, and one with a whole
// call and a call without a name buffered, as a finish reason would find
// them). When the direct reading takes the document, the parsed path must
// accept it too ("[DONE]" aside, which yields nothing) and both must give the
// same events and leave the same table; when it declines, it must have
// appended nothing and left the table as it was. Then the document goes as
// one "data: " line through the stream's line framing, once with the direct
// reading offered first (as the driver reads) and once to the parsed path
// alone: the items and the tables must be the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/openai_stream.h"
#include "drivers/openai_texts.h"
#include "drivers/sse_framing.h"
#include "fuzz_support.h"
#include "json/source.h"

namespace {

using namespace orvalin;
using openai::BufferedToolCall;
using openai::ToolCallTable;

bool same_table(const ToolCallTable& a, const ToolCallTable& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.id != ib->second.id || ia->second.name != ib->second.name ||
        ia->second.arguments != ib->second.arguments)
      return false;
  }
  return true;
}

void compare(std::string_view text, const ToolCallTable& start) {
  // The parsed path: nothing for a text that is not JSON, else the
  // handler's events or its error text.
  ToolCallTable parsed_table = start;
  std::vector<ModelEvent> parsed;
  bool parsed_ok = false;
  std::optional<std::string> parsed_error;
  if (JsonResult<Json> doc = parse_json(text)) {
    parsed_ok = true;
    if (auto handled = openai::handle_document(parsed_table, *doc, parsed); !handled) parsed_error = handled.error();
  }

  // The direct reading, after an event already in the list.
  ToolCallTable direct_table = start;
  const ModelEvent before{ModelEvent::TextDelta{"before"}};
  std::vector<ModelEvent> direct{before};
  const bool taken = openai::read_document_text(direct_table, text, direct);
  if (!taken) {
    FUZZ_CHECK(direct.size() == 1 && direct[0] == before);
    FUZZ_CHECK(same_table(direct_table, start));
    return;
  }
  direct.erase(direct.begin());
  if (text == openai_texts::kDoneMarker) {
    FUZZ_CHECK(direct.empty());
    FUZZ_CHECK(same_table(direct_table, start));
    return;
  }
  FUZZ_CHECK(parsed_ok);
  FUZZ_CHECK(!parsed_error);
  FUZZ_CHECK(direct == parsed);
  FUZZ_CHECK(same_table(direct_table, parsed_table));
}

// The items of `text` sent as one "data: " line, read as the driver reads
// (`direct`) or by the parsed path alone.
std::vector<ModelStreamItem> framed(std::string_view text, ToolCallTable& table, bool direct) {
  SseFraming framing{std::string(openai_texts::kInvalidUtf8)};
  std::string line = "data: ";
  line += text;
  line += "\n\n";
  SseDocumentHandler handler = [&table](const Json& doc, std::vector<ModelEvent>& events) {
    return openai::handle_document(table, doc, events);
  };
  if (!direct) return framing.feed(line, handler);
  auto reader = [&table](std::string_view doc, std::vector<ModelEvent>& events) {
    return openai::read_document_text(table, doc, events);
  };
  return framing.feed(line, handler, reader);
}

void compare_framed(std::string_view text, const ToolCallTable& start) {
  ToolCallTable direct_table = start, parsed_table = start;
  FUZZ_CHECK(framed(text, direct_table, true) == framed(text, parsed_table, false));
  FUZZ_CHECK(same_table(direct_table, parsed_table));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ToolCallTable buffered;
  buffered[1] = BufferedToolCall{"c1", "search", R"({"q":"x"})"};
  buffered[3] = BufferedToolCall{"c3", std::nullopt, ""};
  for (const ToolCallTable& start : {ToolCallTable{}, buffered}) {
    compare(text, start);
    compare_framed(text, start);
  }
  return 0;
}
