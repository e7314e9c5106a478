// Internal to block-parser: reading a body while recording how far into
// it the reading looked, so that a failure can be carried over to longer
// prefixes of the same body without reading them (block_fields.cc).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "block-parser/ast.h"
#include "block-parser/internal/tokenizer.h"

namespace orvalin::grammar_trace {

// How far a failed reading looked: every reading of the body relies only on
// bytes at offsets <= `reach` (offsets in the text handed in). A value of
// the text's size or more means the reading depended on where the text ends.
struct Trace {
  std::size_t reach = 0;
  // Indented readings: the failure came from a bracketed value below a key
  // that took in every line from this offset to the end of the text, read
  // at `open_literal_depth` levels of nesting. A shorter text that still
  // holds that value's first line fails or reads exactly as that value,
  // cut at its own end, does.
  std::optional<std::size_t> open_literal_from;
  int open_literal_depth = 0;
};

// `parse_block_fields` (block_fields.h) with a trace of its failure.
[[nodiscard]] std::optional<ASTMap> parse_block_fields_traced(std::string_view body, Trace& trace);

// The indented reading of a body of several lines (`indented_fields` in
// ts_object.cc) after trimming it, with a trace of its failure; `too_deep`
// tells whether it passed the nesting bound (then no other reading of the
// body counts).
[[nodiscard]] std::optional<ASTMap> parse_indented_traced(std::string_view body, Trace& trace, bool& too_deep);

// The reading of a body of several lines as the entries of an object
// literal whose braces are left out (what `parse_block_fields` falls back
// to when the indented reading fails), after trimming it, with a trace of
// its failure.
[[nodiscard]] std::optional<ASTMap> parse_braceless_traced(std::string_view body, Trace& trace);

// A top-level point of a braceless reading: between two entries, with the
// next token read and nothing decided past `furthest`.
struct EntryBoundary {
  Tokenizer::State state{0, false};
  std::size_t furthest = 0;
  Token cur;
  std::size_t sets = 0;  // entries set before it
};

// `parse_braceless_traced` for a body that grows at its end and is read
// again after each addition. The reading keeps its last point between two
// entries that looked at no byte past the first `stable` bytes of the body
// (which every later body begins with), and the entries before it; the next
// read starts there, so a read costs the entries after that point, and a
// word that runs to the end of the body (bare words that keep growing) is
// scanned from where the last read left it. Call `reset` when a body does
// not begin with those bytes.
//   GrowingBraceless g;
//   g.read("a: 1\nb: 2\nc", 10, trace);    // reads all, keeps "a: 1" (and "b")
//   g.read("a: 1\nb: 2\nc: 3", 10, trace); // reads from "b" on
class GrowingBraceless {
 public:
  [[nodiscard]] std::optional<ASTMap> read(std::string_view body, std::size_t stable, Trace& trace);
  void reset();

 private:
  std::optional<EntryBoundary> at_;
  ASTMap map_;  // the entries set before `at_`
  // The word last read up to the end of the body (a last line that is one
  // growing word): where it begins and its bytes known to read as part of
  // it. A body that still holds them there scans only the rest of it.
  std::size_t word_at_ = std::string_view::npos;
  std::string word_;
};

// An open container of an object literal being read: an object or a
// call's arguments (`map`, and `key`, the key whose value is open below
// it), or an array (`items`).
struct OpenContainer {
  enum class Kind { Object, Array, Call };
  Kind kind = Kind::Object;
  ASTMap map;
  std::vector<ASTValue> items;
  std::string name;  // Call: its name
  std::string key;
};

// `parse_block_fields_traced` for a body that starts with "{", grows at its
// end and is read again after each addition. The reading keeps the stack
// of containers still open at its last point between two values that
// looked at no byte past the first `stable` bytes of the body (which every
// later body begins with), with the values read in each; the next read
// starts there, in the innermost open container, so a read costs the
// values after that point and one copy of what the stack holds (the
// fields it hands back). An object closed, or a failure, within those
// bytes is the reading of every later body. Call `reset` when a body does
// not begin with those bytes.
//   GrowingBraced g;
//   g.read("{a: [1,\n2,\n3", 8, trace);    // reads all, keeps "{a: [1, 2"
//   g.read("{a: [1,\n2,\n3,\n4", 10, trace); // reads from "3" on
class GrowingBraced {
 public:
  [[nodiscard]] std::optional<ASTMap> read(std::string_view body, std::size_t stable, Trace& trace);
  void reset();

 private:
  std::vector<OpenContainer> open_;   // outermost first
  std::optional<EntryBoundary> at_;   // where the next read resumes
  std::optional<ASTMap> closed_;      // the object closed for good
  std::optional<std::size_t> fails_;  // a failure for good, and its reach
};

// For each cut (ascending offsets into `text`, which begins with the first
// character of the reading), whether `text.substr(0, cut)` reads as an object
// literal: as the entries of one whose braces are left out, read up to the
// end of the text (`braceless`, the reading of a body of several lines), or
// as one value ("{..." bodies). One pass over the text: linear in its
// length, plus the nesting depth at each cut.
// `depth` levels of nesting are already open where the text is read.
[[nodiscard]] std::vector<bool> literal_prefixes(std::string_view text, const std::vector<std::size_t>& cuts,
                                                 bool braceless, int depth = 0);

}  // namespace orvalin::grammar_trace
