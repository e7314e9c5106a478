// The error record of the JSON reader and writer.
//
// A `JsonError` holds the reader's or writer's message and, for errors raised
// while reading JSON text, the position in that text. `line == 0` means the
// error carries no position (errors of the writer, and of readers that work on
// an already parsed value or on kept-aside content).
//
//   JsonError{"EOF while parsing a value", 1, 0}.text()
//       == "EOF while parsing a value at line 1 column 0"
//   JsonError{"trailing comma"}.text() == "trailing comma"
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace orvalin {

struct JsonError {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 = no position
  std::size_t column = 0;  // bytes after the last line feed before the offset

  bool has_position() const { return line != 0; }

  // The message, followed by " at line L column C" when positioned.
  std::string text() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

}  // namespace orvalin
