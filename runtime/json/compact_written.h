// The compact form of a JSON text this system wrote, made without reading it.
//
// The session export is written pretty; the middleware events carry it
// compact. Reading the text back into a value and writing that compact costs
// a whole parse of a document that may be megabytes long, so the compact
// text is made from the written text directly, which gives the same bytes
// for any text that `write_pretty` or `write_compact` (json/writer.h) made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalin {

// The compact JSON text of a document written by this system's JSON writers
// (the session export), made from its text by leaving out the blanks
// between tokens: the same text as `write_compact` of the value read back
// with `parse_json`, since both writers share their string and number forms
// and reading a written string or number and writing it again gives it back
// unchanged. None when reading it back would fail (text that is not UTF-8,
// or nesting deeper than the reader allows): the caller reads it back then.
//   "{\n  \"a\": [\n    1,\n    \" x \"\n  ]\n}" -> "{\"a\":[1,\" x \"]}"
std::optional<std::string> compact_written_json(std::string_view text);
// Whether `compact_written_json` makes a text of `text`, found without
// making it: for a caller that only needs to know that the text reads back.
bool written_json_compacts(std::string_view text);

}  // namespace orvalin
