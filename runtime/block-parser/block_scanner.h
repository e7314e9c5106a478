// Block scanner: splits model text written in the block protocol into
// protocol blocks and free text.
//
// The model answers in bracketed blocks: a header such as "[tool_call: search]"
// opens a block, its closing marker ("[/tool_call]") ends it, and everything
// else is free text. `scan_blocks` returns the blocks of one text in text
// order. It is a pure function of the text and the mode.
//
// Headers. A header runs from a "[" to the first "]" after it; its text (the
// part between, trimmed of whitespace) may span lines. Valid header texts:
//   "error", "result", "response_text", "render_component"   any ASCII case
//   "schema: NAME", "tool_call: NAME", "helper_call: NAME", "workflow_call: NAME"
//   "custom: ANY NAME"                                        (name unchecked)
//   "component: NAME, c_id: \"ID\""
// Keys are exact and lower case, trimmed on both sides of the first ":".
// NAME holds no whitespace and none of "<>[]"; ID is the trimmed text between
// the quotes, not empty, without "\"<>[]". A header with a known key but an
// invalid value is dropped together with its body and closing marker. Known
// closing markers met on their own ("[/tool_call]", "[/tool]", "[/helper]",
// ... see `is_known_closing_header`) are dropped. Any other "[" is free text.
// Free text on both sides of a dropped header or marker is one text, trimmed
// piece by piece: bytes on either side never combine into one character
// for trimming ("a\xC2[/tool_call]\xA0" keeps its four bytes).
// A helper call closes with "[/helper]"; "[/helper_call]" is ordinary text.
//
// Bodies end at their own closing marker, at "[response_text]" or
// "[/response_text]", at any valid header or known closing marker, at a
// held-back tail (streaming only) or at the end of the text.
//
// Streaming and final scans. While an answer is still growing
// (`ScanMode::Streaming`) the scan holds back a tail that a later chunk may
// turn into a header: a rest of the text that is a proper beginning of
// "[response_text]" or "[/response_text]"; a "[" with no "]" after it whose
// text begins with "[tool_call:", "[workflow_call:", "[helper_call:",
// "[component:", "[schema:" or "[custom:"; and a multi-byte character cut by
// the end of the text. Nothing of a held-back tail yields a block. In a
// finished answer (`ScanMode::Final`) a body still ends where such a tail
// starts (as it did while streaming), and the tail, up to the end of the
// text, is free text (a cut character stays in the text it ends).
//
// Filter. When any block's raw text starts with "[", every block whose raw
// text does not is removed: free text disappears as soon as the answer holds
// a bracketed block (bracketed free text such as "[note] x" stays).
//
// Cost: linear in the length of the text. Malformed input never fails; it
// becomes free text or is dropped as described.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalin {

enum class BlockKind {
  ResponseText,
  ToolCall,
  WorkflowCall,
  HelperCall,
  Component,
  RenderComponent,
  Schema,
  Result,
  Error,
  Custom,  // the custom intent's name is `Block::name`
};

struct Block {
  BlockKind kind = BlockKind::ResponseText;
  // The body, trimmed; for free text the trimmed free text.
  std::string content;
  // From the header's "[" to the end of the closing marker (or to where the
  // body stopped when none follows), trimmed; for free text == content.
  std::string raw;
  // The header's name (tool, workflow, helper, component, schema or custom
  // intent); none for the four word headers and for free text.
  std::optional<std::string> name;
  // The component instance id; component blocks only.
  std::optional<std::string> c_id;

  friend bool operator==(const Block&, const Block&) = default;
};

enum class ScanMode { Streaming, Final };

// A valid header: what it opens and the marker that closes it.
struct ParsedHeader {
  BlockKind kind = BlockKind::ResponseText;
  std::optional<std::string> name;
  std::optional<std::string> c_id;
  std::string_view closing_marker;  // static text, e.g. "[/tool_call]"

  friend bool operator==(const ParsedHeader&, const ParsedHeader&) = default;
};

// The blocks of `text`, in text order, after the filter. Never fails.
[[nodiscard]] std::vector<Block> scan_blocks(std::string_view text, ScanMode mode);

// Resuming a streaming scan. A text that only grows at its end need not be
// scanned again from its start: a scan up to a top-level position where none
// of its decisions looked at the end of the text (no header waiting for its
// "]", no body running to the end, no held-back tail, no "[" that a later
// "]" could still turn into a header) reads the same in every longer text.
// The cursor holds such a position and the free text pending there.
//   ScanCursor cursor;
//   ResumedScan a = resume_scan(text1, cursor, text1.rfind(']'), false);
//   // text2 = text1 + more: the blocks of a before a.settled are final, and
//   ResumedScan b = resume_scan(text2, cursor, text2.rfind(']'), false);
//   // gives the blocks of text2 from the cursor on.
// The blocks a resumed scan returns come before the filter; free text that
// the filter removes for certain (it does not start with "[" while an
// earlier block, `bracketed_before` or one of this scan, does) is left out.
// A cursor belongs to one text; start a new one when the text is replaced.
struct ScanCursor {
  std::size_t pos = 0;                  // top-level position in the text
  std::string pending;                  // free text pending there
  std::vector<std::size_t> piece_ends;  // where a dropped marker cut it
  // Trim positions of `pending`, kept so that blanks are walked once.
  std::size_t lead = 0;
  std::size_t trail_size = 0;
  std::size_t trail = 0;
  // The body last read to the end of the text (or to a held-back tail):
  // where it begins, the marker that would close it, and how far it was
  // read with every "[" in it decided for good. A scan that reads that
  // body again goes on from there, so an open body is read once.
  std::size_t body_at = std::string_view::npos;
  std::string_view body_marker;  // static text
  std::size_t body_read = 0;
};

struct ResumedScan {
  std::vector<Block> blocks;  // from the cursor's old position, unfiltered
  std::size_t settled = 0;    // leading blocks that end before the new one
};

// A streaming scan of `text` (all of it, as written so far) from `cursor`,
// which moves on as far as the text allows. `last_close` is the position of
// the last "]" in `text` (npos when none), which the caller keeps as the
// text grows. The blocks are collected in the storage of `room` (whose
// blocks are dropped), so a caller that scans again and again can hand back
// the vector of the last scan.
[[nodiscard]] ResumedScan resume_scan(std::string_view text, ScanCursor& cursor, std::size_t last_close,
                                      bool bracketed_before, std::vector<Block> room = {});

// The final scan of `text` from `cursor` (left as it is), unfiltered.
[[nodiscard]] std::vector<Block> finish_scan(std::string_view text, const ScanCursor& cursor, bool bracketed_before);

// The header of a header text (the part between "[" and "]"; it is trimmed
// here), or none when the text is not a valid header.
[[nodiscard]] std::optional<ParsedHeader> parse_header(std::string_view header_text);

// Whether the trimmed header text is one of "/tool", "/tool_call", "/workflow",
// "/workflow_call", "/helper", "/component", "/render_component", "/schema",
// "/custom", "/result", "/error", "/response_text" (case-sensitive).
[[nodiscard]] bool is_known_closing_header(std::string_view header_text);

// Lower-case name of a kind ("response_text", "tool_call", ...; "custom").
[[nodiscard]] std::string_view block_kind_name(BlockKind kind);

}  // namespace orvalin
