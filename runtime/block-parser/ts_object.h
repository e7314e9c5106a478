// Grammar of block bodies: object literals and indented key-value lines.
//
// A block body carries fields in one of two forms:
//   object literal   {query: "cats", limit: 5}
//   indented lines   query: cats
//                    limit: 5
//                    tags:
//                      - a
//                      - b
// Errors are plain texts (table in ts_object.cc); the entry points of
// block_fields.h turn every error into "no fields".
//
// Object literals (`parse_ts_object`, tokens of tokenizer.h). One value is
// read; whatever follows it is ignored.
//   - strings, numbers, true/false, null: that value;
//   - [ ... ]: an array; commas optional, the end of the text closes it;
//   - { ... }: an object of `key: value` or `key = value` entries, keys being
//     words or strings; commas optional; the end of the text closes it;
//   - word( ... ): a call with `name = value` arguments;
//   - a word otherwise starts bare words: the value is the text from the
//     first character of that word up to the last character of the last word
//     that follows (words, numbers, true/false/null; a word followed by ":"
//     or "=" is the next key and is left), exactly as written:
//     {a: big red b: 2} gives a = "big red", b = 2; {name: José} "José".
//
// Indented lines (`parse_indented_assignment_object`). A line splits at its
// first ":" (else its first "="): key before, value text V after. Lines
// deeper than a key with an empty V hold its value: "- " items make an
// array, key lines an object, a bracketed first line a literal. V on the
// key's line reads as:
//   - "[..." or "{...": the literal, continued over the deeper lines below;
//   - a quote, apostrophe, "-" or digit start, or a "(" inside: the literal;
//   - "(...": the text; "true", "false", "null": that value;
//   - anything else: the text exactly as written.
// A literal reading counts only when it takes in the whole of V; otherwise V
// stays the text: "limit: 10 items" gives "10 items", "when: 2024-01-01T10:00"
// gives "2024-01-01T10:00", "a: f(x=1)" a call. Array items ("- item",
// "- key: value") read the same way.
//
// `parse_assignment_object` tries, for a text of several lines, the
// indented form, then the text as an object literal without its braces, then
// reports the indented form's error. A one-line text is read as an object
// literal without braces only when that reading takes in every character
// and each value ends at a comma or at the end of the line
// ("query: cats, limit: 5" gives two fields); otherwise the line rules hold.
//
// Nesting (arrays, objects, calls and indented levels together) is bounded
// at 128 levels; a deeper text fails with "Nesting deeper than 128 levels",
// and no text fallback hides that failure. Work is linear in the text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "block-parser/ast.h"

namespace orvalin {

template <class T>
using GrammarResult = std::expected<T, std::string>;

inline constexpr int kMaxBodyNesting = 128;

// One value of an object literal; what follows it is ignored.
[[nodiscard]] GrammarResult<ASTValue> parse_ts_object(std::string_view text);

// The fields of a body that is not an object literal (rules above).
[[nodiscard]] GrammarResult<ASTMap> parse_assignment_object(std::string_view text);

// The fields of indented lines: the object at the first line's indentation;
// lines after the point where it stops (a shallower line, a lone "}" or
// "]") are ignored. No line gives an empty map.
[[nodiscard]] GrammarResult<ASTMap> parse_indented_assignment_object(std::string_view text);

struct IndentedLine {
  std::size_t indent = 0;  // leading whitespace characters, a TAB counting 4
  std::string_view text;   // the line trimmed, never empty (a view of the input)
  std::size_t begin = 0;   // byte offsets of the line in the input, without
  std::size_t end = 0;     // its line feed
};

// The non-blank lines of a text (split at LF, one trailing CR removed).
[[nodiscard]] std::vector<IndentedLine> collect_indented_lines(std::string_view text);

// The line of `text` from `begin` to `end` (no line feed inside) as
// `collect_indented_lines` reads it, or none when it is blank.
[[nodiscard]] std::optional<IndentedLine> indented_line(std::string_view text, std::size_t begin, std::size_t end);

// Key and value of a line, both trimmed: split at the first ":", or at the
// first "=" when the line has no ":". None when the key is empty.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> split_key_value(std::string_view line);

}  // namespace orvalin
