// Fields of block bodies as JSON.
//
// `parse_block_fields` reads a whole body: an empty body gives no fields, a
// body starting with "{" must read as an object literal, any other body is
// read by `parse_assignment_object` (ts_object.h). Errors give none.
//
// `parse_partial_block_fields` serves bodies still being streamed: the fields
// of the whole body when it reads, else those of its longest prefix of whole
// lines (lines joined by line feeds) that reads, else none. A prefix need
// not have readable shorter prefixes. No work bound changes the result:
//   "x: [\n1,\n1,\n ... \n- bad"  ->  {"x": []} (only the first line reads)
// The object-literal readings of all prefixes are decided in one pass over
// the body; line-by-line readings that fail carry their failure over to
// every prefix that holds the line they failed at, and a bracketed value
// below a key that runs to the end is read for all its cut ends in one pass
// too. So a body whose prefixes fail only at their ends is still read in
// time linear in its length.
//
// `ast_to_json`: strings, booleans, null as such; arrays in order; objects
// in key order; a call as {"__kind": "call", "name": NAME, "args": {...}}.
// Numbers: an integer literal within the 64-bit ranges is exact (u64 when
// >= 0, "-0" included, else i64); otherwise, from the double: not finite ->
// null; with a fraction -> f64; integral in [0, 2^64] -> u64 (2^64 gives
// 18446744073709551615); integral in [-2^63, 0) -> i64; else f64.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block-parser/ast.h"
#include "block-parser/ts_object.h"
#include "json/json.h"

namespace orvalin {

[[nodiscard]] std::optional<ASTMap> parse_block_fields(std::string_view body);

[[nodiscard]] std::optional<ASTMap> parse_partial_block_fields(std::string_view body);

// `parse_partial_block_fields` for a body that grows at its end and is read
// again after each addition (the open block of a streamed answer). When the
// complete lines of the body all hang under top-level "key: value" lines
// (none less indented than the first, no top-level line that is no pair or
// starts with "-", "[" or "{", and they read line by line), a last line
// "key: value" at the first line's indentation cannot change how they read:
// the body reads as their fields with that one entry set. Those lines read
// as the entries of their top-level groups (a top-level line and the deeper
// lines under it) read one by one, each group on its own: a group is read
// once it is followed by the next top-level line, and the last group again
// when a line under it completes. So a completed line costs that line (and
// the last group's lines when it hangs under the last group), never the
// lines before; a last line under the last group is read with that group
// alone. Several such lines read as a whole body as they read line by line
// (the grammar tries that reading first), so a body that is those lines
// again (its last line cut off, as a closing marker does) costs no reading
// but the assembly of their fields. Any other body is read whole; when it
// does not read so, and no complete line ends with a CR, it reads as its
// longest prefix of whole lines that reads, which is one of the complete
// lines' prefixes: the partial reading of the complete lines (the one
// above when it applies), made once while they stay. A last line
// `key: "...` (a word key, blanks, a string literal still open, ending in no
// blank) reads as that key with the literal's text so far: the literal is
// decoded as it grows, up to its last 12 bytes once, so that line costs
// what it added and a copy of its text. A last group that is a key with
// a list of lone items below it ("tags:" then "  - a" lines) keeps its
// items read, so a line under it costs that line. The object-literal
// reading that a body falls back to (a last line not yet a pair, lines
// that are no pairs) resumes at its last entry within the complete lines
// (`grammar_trace::GrowingBraceless`), a reading that failed within them
// is not tried again, and the partial reading of lines that grew by one
// line is that line's reading or the one before. A body that starts with
// "{" keeps its open lists and objects read up to its last value within
// the complete lines (`grammar_trace::GrowingBraced`), so a write costs
// the values after it and a copy of those read. A body that starts
// with blanks (which the grammar trims away before it sets the
// indentation) is read as `parse_partial_block_fields` reads it. The
// result is always that of `parse_partial_block_fields`.
//   GrowingBodyFields f;
//   f.read("query: cats\nlimit: 1");    // reads both lines
//   f.read("query: cats\nlimit: 10");   // reads "limit: 10" only
//   f.read("query: cats\nlimit: 10\nx: 2");   // reads "limit: 10", "x: 2"
class GrowingBodyFields {
 public:
  [[nodiscard]] std::optional<ASTMap> read(std::string_view body);

 private:
  std::string lines_;  // the complete lines last seen
  bool has_cr_ = false;  // some complete line ends with a CR
  // Whether the complete lines have the shape above; then `indent_` is
  // their first line's indentation, `done_` the fields of their groups
  // but the last (none when one of them does not read), `group_` the
  // offset of the last group's top line in `lines_` and `group_fields_`
  // its reading.
  bool plain_ = false;
  std::size_t indent_ = 0;
  std::optional<ASTMap> done_;
  std::size_t group_ = 0;
  std::optional<ASTMap> group_fields_;
  // The last group as a list: its top line "key:" and, below it, lines
  // "- item" at one indentation (`list_indent_`, 0 before the first) whose
  // items read on their own (no bracket, parenthesis or pair), read one by
  // one as they complete. `list_ok_` is false for any other group.
  bool list_ok_ = false;
  std::string list_key_;
  std::size_t list_indent_ = 0;
  std::vector<ASTValue> list_items_;
  void start_list(const IndentedLine& top);
  void add_list_line(const IndentedLine& line);
  ASTMap list_fields(std::optional<ASTValue> last = std::nullopt) const;
  // `parse_partial_block_fields(lines_)`, once a read needed it.
  std::optional<std::optional<ASTMap>> lines_partial_;
  // The complete lines begin with bytes that no object literal without
  // braces reads past, so no body of theirs reads as one.
  bool literal_fails_ = false;
  // The same for the indented reading of several lines.
  bool indented_fails_ = false;
  // The object-literal reading of bodies that begin with the complete
  // lines, kept up to its last entry within them, and the reading of a
  // body that starts with "{", kept at its innermost open container within
  // the complete lines. Both are this module's own reading classes, held
  // out of line (block_fields.cc) and made on first use; `Kept` copies and
  // moves them as values.
  class Kept {
   public:
    struct Readings;
    Kept() noexcept;
    Kept(const Kept& other);
    Kept(Kept&& other) noexcept;
    Kept& operator=(const Kept& other);
    Kept& operator=(Kept&& other) noexcept;
    ~Kept();
    Readings& get();
    // Both readings reset, when made.
    void reset();

   private:
    std::unique_ptr<Readings> readings_;
  };
  Kept kept_;
  // The open string literal of the last line: the line's bytes up to
  // `open_at_` (its head and the literal's units decoded so far), their
  // text in `open_text_`, and the key.
  std::string open_line_;
  std::size_t open_at_ = 0;
  std::string open_text_;
  std::string open_key_;

  bool fails_as_top_line(std::string_view last) const;
  // Whether a body that begins with the complete lines reads as
  // `whole_reading` reads it: no CR, no "{" first, several lines.
  bool growing_whole() const;
  // `parse_block_fields(text)` for a text that begins with the complete
  // lines, where `growing_whole` holds: a reading that failed within them
  // is not tried again, and the object-literal reading resumes.
  std::optional<ASTMap> whole_reading(std::string_view text);
  // The bytes of the complete lines up to their last non-blank one.
  std::size_t stable_size() const;
  // The reading of a last line `key: "...` whose literal is still open (see
  // above), or none for any other line.
  std::optional<ASTMap> open_string_line(std::string_view line);

  // Reads `lines_` from scratch, or only the lines after `from` (a line's
  // start) when the lines before it were read already.
  void take_lines(std::size_t from);
  // The reading of the complete lines line by line, when they have the
  // shape above and read so.
  std::optional<ASTMap> lines_fields() const;
  // Whether the complete lines read whole as `lines_fields` reads them.
  bool lines_read_whole() const;
};

[[nodiscard]] Json ast_to_json(const ASTValue& value);
[[nodiscard]] Json ast_to_json_object(const ASTMap& map);

}  // namespace orvalin
