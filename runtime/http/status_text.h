// The text of an HTTP status inside the drivers' error texts: the three-digit
// code, one blank and the standard reason phrase of the code, or
// "<unknown status code>" for a code without one. Where a code's name changed
// between the HTTP RFCs, the name most HTTP libraries ship is used (413
// "Payload Too Large", 416 "Range Not Satisfiable", 422 "Unprocessable
// Entity").
//
//   status_text(429) == "429 Too Many Requests"
//   status_text(599) == "599 <unknown status code>"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalin::http {

// The standard reason phrase of `code`, or nothing.
std::optional<std::string_view> reason_phrase(int code);

std::string status_text(int code);

}  // namespace orvalin::http
