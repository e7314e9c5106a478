// YAML text of a JSON value: one block-style document that a YAML 1.1
// reader (PyYAML's safe loader) and a YAML 1.2 core-schema reader both read
// back as the value, kind for kind: a string stays a string however much it
// looks like a number, a date or a boolean, and a float stays a float.
// Nothing here reads YAML.
//
//   write_yaml({"a":[1,"2"],"b":null,"c":{}}) == "a:\n  - 1\n  - \"2\"\nb: null\nc: {}"
//   write_yaml({"items":[{"id":1,"tags":["x"]}]})
//       == "items:\n  - id: 1\n    tags:\n      - x"
//
// Layout (yaml-cpp's block style, which the texts written before this
// writer had):
//   - a non-empty object is a block mapping, "key: value" per member in
//     member order; a non-empty array a block sequence, "- item" per element;
//   - a block collection under a key is indented two columns below it
//     ("a:\n  b: 1", "a:\n  - 1"); a mapping that is a sequence item starts
//     on the item's line ("- a: 1\n  b: 2"), a sequence that is one on the
//     next line ("-\n  - 1");
//   - "[]" and "{}" for empty arrays and objects, "null", "true", "false";
//   - a key whose written text is longer than 1024 bytes is an explicit key
//     ("? key", then ": value" on the next line, a block collection starting
//     on that line): readers take at most 1024 characters for an implicit
//     key;
//   - no "---" marker, no comment, no line feed at the end, no blank at
//     either end.
//
// Numbers: integers in decimal. Floats as `format_float` writes them, with
// ".0" put before an exponent that has no point and "+" before an exponent
// that has no sign ("2.5", "-0.0", "1.0e+300", "1.0e-7", "5.0e-324"): YAML
// 1.1 reads a float only with a point and a signed exponent. Infinities and
// NaN are ".inf", "-.inf" and ".nan".
//
// Strings (values and keys alike) are plain when all of these hold, else
// double-quoted:
//   - not empty; every character a printable one that is not white space
//     other than the space: ASCII from ' ' to '~', or well-formed UTF-8 of
//     U+00A1 and above except the Unicode white space characters (U+1680,
//     U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), U+FEFF,
//     U+FFFE and U+FFFF;
//   - not starting with a blank or one of , [ ] { } # & * ! | > ' " % @ `,
//     nor with - ? : unless a non-blank follows; not ending with a blank or
//     ':'; no ": " and no " #" inside;
//   - at the start of a line of the document (a document that is a string,
//     a key of the outermost mapping): not "---" or "..." alone or followed
//     by a blank, which would mark a document's start or end;
//   - not a word that either version reads as something else: ~, null,
//     Null, NULL, the booleans of YAML 1.1 in their three spellings (y, yes,
//     true, on, n, no, false, off: lower case, capitalized, upper case), and
//     "=" and "<<" (PyYAML's value and merge keys);
//   - not starting with a digit, '+', '-' or '.' and reading as a number or
//     a timestamp: an integer or float of either version (underscores,
//     "0x", "0o", "0b", colon-separated sexagesimal, ".inf", ".nan", a sign
//     before any of them; the test is wider than either version's patterns,
//     "1_" and "0x_" are quoted too, never narrower), or YAML 1.1's date or
//     date and time ("2024-01-05", "2024-01-05 10:30:00", but not
//     "2024-01-05 10:30").
// In double quotes, '"' and '\' get a backslash, \n \t \r \b \f are
// written as such, the other control characters, DEL, U+0080..U+00A0 as
// \xhh, U+2028, U+2029, U+FEFF, U+FFFE, U+FFFF as \uhhhh (lower-case hex);
// every other character as it is, so a quoted string is one line. A byte
// that is not part of well-formed UTF-8 is written as U+FFFD.
//
// Errors: a value nested deeper than `kYamlMaxDepth` arrays and objects is
// not written: the error "recursion limit exceeded" (`json_texts::
// kRecursionLimit`, without a position), and the text left as it was.
//
// Cost: linear in the size of the value; each string is looked at twice at
// most (plain or not, then its quoted form), and the text goes into the one
// string given. Written from a JSON text, a value costs no allocation
// beyond the decoding of strings with escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/json_error.h"

namespace orvalin {

// Deepest nesting of arrays and objects that the writer renders; the
// outermost value is at depth 0, and a collection at depth kYamlMaxDepth or
// deeper fails.
inline constexpr std::size_t kYamlMaxDepth = 256;

// Appends the document of `value`.
[[nodiscard]] JsonResult<void> write_yaml(const Json& value, std::string& out);
// The document of `value`.
[[nodiscard]] JsonResult<std::string> write_yaml(const Json& value);

// Appends one member of the outermost mapping of a document, `key` with
// `value` one level down, as `write_yaml` writes each member of an object:
// the members of an object written in order, one line feed between each
// two, give the object's document, so a document is written from parts
// without building the object. `value` stands at depth 1, so it may nest
// kYamlMaxDepth - 1 levels.
//   write_yaml_member("args", {"q":"cats"}, out)   // appends "args:\n  q: cats"
[[nodiscard]] JsonResult<void> write_yaml_member(std::string_view key, const Json& value, std::string& out);

// The same two, for the value of `json_text`, a JSON text: the text
// `write_yaml(parse_json(json_text))` and `write_yaml_member(key,
// parse_json(json_text))` give, byte for byte, read from the text as it is
// written, without building the value. An object that repeats a key (the
// parsed value keeps one member for it, in the first one's place) makes the
// text parsed after all and that value written. Errors: the parsing error
// of a text that is not JSON (`parse_json`'s, with its position), or
// "recursion limit exceeded"; the text left as it was.
//   write_yaml_member_of_text("result", R"({"hits": [1, "2"]})", out)
//       // appends "result:\n  hits:\n    - 1\n    - \"2\""
[[nodiscard]] JsonResult<void> write_yaml_of_text(std::string_view json_text, std::string& out);
[[nodiscard]] JsonResult<void> write_yaml_member_of_text(std::string_view key, std::string_view json_text,
                                                         std::string& out);

}  // namespace orvalin
