// The session document written straight from the records.
//
// `write_session_document(state, out)` appends exactly the text of
// `write_pretty(to_json(state))` (session_json.h, json/writer.h): the same
// keys in the same order, the same left-out keys, two-space indentation and
// the JSON writer's string and number forms; JSON values held by the records
// (input parts, arguments, results, structured output, the initial input)
// are written as the JSON writer writes them at their depth. No JSON value
// of the records themselves is built. `SessionState::export_json` is this.
// `SessionState::export_surely_reads_back` takes the writer's own walk of
// the records, looking at each text and held value instead of writing it;
// before writing, the writer takes the same walk to count the room the
// document takes (its texts as written, a bound on the layout; held values
// aside), so that the string is made large enough once.
//
//   std::string out;
//   write_session_document(SessionState{}, out);  // appends
//   out == "{\n  \"systemPrompt\": null,\n  \"turns\": [],\n  \"stack\": [],\n  \"initialInput\": null\n}"
#pragma once

#include <string>

#include "session-state/session.h"

namespace orvalin {

void write_session_document(const SessionState& state, std::string& out);

}  // namespace orvalin
