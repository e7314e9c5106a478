// The JSON form of the session records, one reader and one writer per record.
// `SessionState::export_json` and `SessionState::import_json` (session.h) are
// built on them; use these for a single record.
//
// Writing (`to_json`): keys in field order. An optional that is none is
// written as null, except where the key is left out: `SessionState`'s
// "bindingCursor" and `Turn`'s "inputParts", "protocol",
// "nativeAssistantTurn" and "nativeToolResults". `turnIndex` is an unsigned
// integer.
//
// Reading (`json_read`, see json/source.h): each record is an object (any key
// order, other keys skipped, a repeated key of the record refused with
// "duplicate field `k`") or an array of its fields in order. An absent key of
// an optional field, or null, gives none; any other absent key gives "missing
// field `k`". The array form may end early only before `SessionState`'s
// "bindingCursor" and `Turn`'s "protocol", "nativeAssistantTurn" and
// "nativeToolResults" (a turn whose array ends before "inputParts" still
// lacks "model_response"); otherwise it fails with
// "invalid length i, expected struct X with N elements", and a longer array
// with "trailing characters". Expectations in "invalid type" errors: "struct
// SessionState", "struct Turn", "struct NativeAssistantTurn", "struct
// NativeToolCallRecord", "struct NativeToolResult", "struct BindingCursor",
// "a string", "a sequence", "usize" (a negative `turnIndex` is an "invalid
// value").
#pragma once

#include "json/json.h"
#include "json/source.h"
#include "session-state/session.h"

namespace orvalin {

Json to_json(const NativeToolCallRecord& record);
Json to_json(const NativeToolResult& result);
Json to_json(const NativeAssistantTurn& turn);
Json to_json(const Turn& turn);
Json to_json(const BindingCursor& cursor);
Json to_json(const SessionState& state);

JsonResult<void> json_read(Source& s, NativeToolCallRecord& out);
JsonResult<void> json_read(Source& s, NativeToolResult& out);
JsonResult<void> json_read(Source& s, NativeAssistantTurn& out);
JsonResult<void> json_read(Source& s, Turn& out);
JsonResult<void> json_read(Source& s, BindingCursor& out);
JsonResult<void> json_read(Source& s, SessionState& out);

}  // namespace orvalin
