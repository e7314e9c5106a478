// Filtering of response text: protocol fragments are removed from text that
// is delivered as a response, and a streamed text that is still only (the
// beginning of) a protocol marker is held back. Both functions are pure,
// byte-wise and case-sensitive, and linear in the text.
//
// strip_protocol_fragments: at each position the first of
// `kProtocolFragmentPrefixes` (in table order) that the rest of the text
// begins with is removed. When the character after it is a TAB, LF, CR,
// space, ":" or "]", the characters after it are removed too, up to and
// including the first LF, CR or "]", or up to (not including) the next "[",
// or to the end. Other text is copied as it is.
//   "Hello [tool_call: search] there" -> "Hello  there"
//   "[toolbox]" -> "box]"      "see [tool_call: a [b]" -> "see [b]"
//   "[/response]" -> ""        "[response]" and "[Tool_call: x]" unchanged
//
// is_marker_fragment: true when the text, trimmed of whitespace, is not
// empty and is a beginning of one of `kHeldBackMarkers` or begins with one:
//   "[", "[tool_c", "  [res  ", "[/helper] thanks" -> true;  "Hello" -> false
//
// marker_tail_length: the length of the end of a streamed text that may
// still grow into a marker: from its last "[" when the rest is a proper
// beginning of one of `kHeldBackMarkers`, else 0. A write holds that end back
// instead of delivering what stripping would leave of it ("[tool_c" would
// show as "_c" until its "]" arrives):
//   "See [tool_c" -> 7    "x [" -> 1    "[tool_call: a" -> 0    "[note" -> 0
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvalin {

// Longer prefixes come before the shorter ones they begin with.
inline constexpr std::array<std::string_view, 27> kProtocolFragmentPrefixes = {
    "[/render_component", "[render_component", "[/response_text", "[response_text", "[/workflow_call",
    "[workflow_call",     "[/helper_call",     "[helper_call",     "[/component",    "[component",
    "[/tool_call",        "[tool_call",        "[/workflow",       "[workflow",      "[/response",
    "[/helper",           "[helper",           "[/schema",         "[schema",        "[/result",
    "[result",            "[/custom",          "[custom",          "[/error",        "[error",
    "[/tool",             "[tool",
};

inline constexpr std::array<std::string_view, 20> kHeldBackMarkers = {
    "[response_text]", "[/response_text]",    "[tool_call:]", "[/tool_call]", "[workflow_call:]",
    "[/workflow_call]", "[helper_call:]",     "[/helper]",    "[component:]", "[/component]",
    "[render_component]", "[/render_component]", "[schema:]", "[/schema]",    "[custom:]",
    "[/custom]",        "[result]",           "[/result]",    "[error]",      "[/error]",
};

[[nodiscard]] std::string strip_protocol_fragments(std::string_view text);
// The same for a text the caller gives up, which comes back itself when it
// holds no "[" (every fragment starts with one): a long answer without
// blocks is not copied to be stripped.
[[nodiscard]] std::string strip_protocol_fragments_taking(std::string text);

// Where a resumable stripping of a growing text stands: the bytes before
// `pos` are stripped for good (no byte after them changes what they give),
// inside the rest of a fragment when `skipping`. Deciding what a "["
// before `pos` gives may have read bytes after it: `seen` is where the
// bytes read so far end, so the stripping holds for a later text only
// when that text begins with the first `seen` bytes of this one (a text
// grown at its end always does).
struct StripState {
  std::size_t pos = 0;
  bool skipping = false;
  std::size_t seen = 0;
};

// Strips `text` from `state.pos` on, appending to `out`, as far as what
// follows cannot change the result: a "[" closer to the end than the
// longest prefix and the character after it stops it (`state.pos` is left
// there). Then `out` + strip_protocol_fragments(text from `state.pos`) is
// strip_protocol_fragments(text) (`state.pos` is the end while
// `skipping`), and so for every longer text that begins with `text`.
void strip_protocol_fragments_from(std::string_view text, StripState& state, std::string& out);

// strip_protocol_fragments of a text that grows at its end and is stripped
// again after each addition: the bytes stripped for good are not read
// again while the text begins with the bytes their stripping read
// (checked by a comparison, `StripState::seen`); any other text starts
// afresh. The result is always strip_protocol_fragments(text). While no
// fragment has been stripped, the stripped bytes are their own source and
// are kept once: a long answer without fragments is held here once, not
// twice.
//   GrowingStrip g;
//   g.strip("Hello [tool_call: a]");        // reads it all
//   g.strip("Hello [tool_call: a] there");  // reads the last bytes only
class GrowingStrip {
 public:
  [[nodiscard]] std::string strip(std::string_view text);

 private:
  // Whether `text` begins with the bytes whose stripping was read.
  [[nodiscard]] bool continues(std::string_view text) const;

  // The bytes stripped for good and read past them (`state_.seen`); while
  // `verbatim_`, only those read past `out_`, which then is the rest.
  std::string source_;
  StripState state_;
  std::string out_;  // what they give
  bool verbatim_ = true;  // nothing stripped: `out_` is the first `state_.pos` bytes
};

[[nodiscard]] bool is_marker_fragment(std::string_view text);

[[nodiscard]] std::size_t marker_tail_length(std::string_view text);

}  // namespace orvalin
