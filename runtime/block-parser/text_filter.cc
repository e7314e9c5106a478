#include "block-parser/text_filter.h"

#include <algorithm>

#include "json/utf8.h"

namespace orvalin {

std::string strip_protocol_fragments_taking(std::string text) {
  if (text.find('[') == std::string::npos) return text;
  return strip_protocol_fragments(text);
}

std::string strip_protocol_fragments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Every prefix starts with "[": copy everything up to the next one.
    const std::size_t bracket = text.find('[', i);
    if (bracket == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, bracket - i));
    i = bracket;
    const std::string_view rest = text.substr(i);
    std::string_view match;
    // Every prefix continues with "/" or a lower-case letter.
    const bool may_match = rest.size() > 1 && (rest[1] == '/' || (rest[1] >= 'a' && rest[1] <= 'z'));
    for (std::string_view p : kProtocolFragmentPrefixes) {
      if (!may_match) break;
      if (rest.starts_with(p)) {
        match = p;
        break;
      }
    }
    if (match.empty()) {
      out += '[';
      ++i;
      continue;
    }
    i += match.size();
    if (i < text.size()) {
      const char c = text[i];
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ':' || c == ']') {
        while (i < text.size()) {
          const char d = text[i];
          if (d == '[') break;
          ++i;
          if (d == '\n' || d == '\r' || d == ']') break;
        }
      }
    }
  }
  return out;
}

namespace {

// The fragment prefix that `rest` (starting with "[") begins with, as
// `strip_protocol_fragments` tries them, or "".
std::string_view fragment_prefix(std::string_view rest) {
  // Every prefix continues with "/" or a lower-case letter.
  if (rest.size() < 2 || !(rest[1] == '/' || (rest[1] >= 'a' && rest[1] <= 'z'))) return {};
  for (std::string_view p : kProtocolFragmentPrefixes) {
    if (rest.starts_with(p)) return p;
  }
  return {};
}

// The longest fragment prefix and the character after it: a "[" with this
// much text after it is stripped the same way whatever follows.
constexpr std::size_t kStripDecided = 19;

}  // namespace

void strip_protocol_fragments_from(std::string_view text, StripState& state, std::string& out) {
  std::size_t i = state.pos;
  while (i < text.size()) {
    if (state.skipping) {
      const char d = text[i];
      if (d == '[') {
        // The skipped rest ends here because of this byte.
        state.skipping = false;
        state.seen = std::max(state.seen, i + 1);
        continue;
      }
      ++i;
      if (d == '\n' || d == '\r' || d == ']') state.skipping = false;
      continue;
    }
    const std::size_t bracket = text.find('[', i);
    if (bracket == std::string_view::npos) {
      out.append(text.substr(i));
      i = text.size();
      break;
    }
    out.append(text.substr(i, bracket - i));
    i = bracket;
    // Too close to the end to tell which prefix, if any, the "[" opens.
    if (text.size() - i < kStripDecided) break;
    // What the "[" gives is decided by the bytes after it as well, which
    // lie beyond the stripped part when the next "[" stops the stripping.
    state.seen = std::max(state.seen, i + kStripDecided);
    const std::string_view match = fragment_prefix(text.substr(i));
    if (match.empty()) {
      out += '[';
      ++i;
      continue;
    }
    i += match.size();
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ':' || c == ']') state.skipping = true;
  }
  state.pos = i;
  state.seen = std::max(state.seen, i);
}

bool GrowingStrip::continues(std::string_view text) const {
  if (!verbatim_) return text.starts_with(source_);
  return text.starts_with(out_) && text.substr(out_.size()).starts_with(source_);
}

std::string GrowingStrip::strip(std::string_view text) {
  if (!continues(text)) {
    source_.clear();
    state_ = StripState{};
    out_.clear();
    verbatim_ = true;
  }
  strip_protocol_fragments_from(text, state_, out_);
  // Stripping only takes bytes out, so an output as long as the bytes
  // stripped is those bytes.
  if (verbatim_ && out_.size() == state_.pos) {
    source_.assign(text.substr(state_.pos, state_.seen - state_.pos));
  } else {
    // The first fragment taken out: the source is kept whole from here
    // on, since the output no longer shows it.
    if (verbatim_) source_.clear();
    verbatim_ = false;
    source_.append(text.substr(source_.size(), state_.seen - source_.size()));
  }
  std::string result;
  const std::string_view rest = text.substr(state_.pos);
  result.reserve(out_.size() + rest.size());
  result = out_;
  if (!rest.empty()) result += strip_protocol_fragments(rest);
  return result;
}

bool is_marker_fragment(std::string_view text) {
  // Every marker begins with "[": other text is told at its first
  // character, without trimming its end or trying each marker.
  const std::string_view start = text::trim_start(text);
  if (start.empty() || start.front() != '[') return false;
  const std::string_view t = text::trim_end(start);
  for (std::string_view m : kHeldBackMarkers) {
    if (m.starts_with(t) || t.starts_with(m)) return true;
  }
  return false;
}

std::size_t marker_tail_length(std::string_view text) {
  // Only a "[" closer to the end than the longest marker can open a proper
  // beginning of one; the search stays there instead of reading the whole
  // text back on every streamed piece.
  static constexpr std::size_t kLongest = [] {
    std::size_t n = 0;
    for (std::string_view m : kHeldBackMarkers) n = m.size() > n ? m.size() : n;
    return n;
  }();
  const std::size_t from = text.size() > kLongest ? text.size() - kLongest : 0;
  const std::size_t found = text.substr(from).rfind('[');
  const std::size_t open = found == std::string_view::npos ? found : from + found;
  if (open == std::string_view::npos) return 0;
  const std::string_view tail = text.substr(open);
  for (std::string_view m : kHeldBackMarkers) {
    if (tail.size() < m.size() && m.starts_with(tail)) return tail.size();
  }
  return 0;
}

}  // namespace orvalin
