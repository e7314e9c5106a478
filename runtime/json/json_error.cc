/*
 * Formats a JsonError, appending its position only when line is nonzero.
 */
#include "json/json_error.h"

namespace orvalin {

std::string JsonError::text() const {
  if (!has_position()) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

}  // namespace orvalin
