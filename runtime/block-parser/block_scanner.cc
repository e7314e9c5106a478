#include "block-parser/block_scanner.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "json/utf8.h"

namespace orvalin {
namespace {

constexpr std::string_view kResponseOpen = "[response_text]";
constexpr std::string_view kResponseClose = "[/response_text]";

constexpr std::array<std::string_view, 6> kOpeningPrefixes = {
    "[tool_call:", "[workflow_call:", "[helper_call:", "[component:", "[schema:", "[custom:"};

constexpr std::array<std::string_view, 12> kClosingHeaders = {
    "/tool",      "/tool_call",      "/workflow",      "/workflow_call", "/helper",  "/component",
    "/render_component", "/schema", "/custom", "/result", "/error", "/response_text"};

struct WordHeader {
  std::string_view word;
  BlockKind kind;
  std::string_view marker;
};
constexpr std::array<WordHeader, 4> kWordHeaders = {{
    {"error", BlockKind::Error, "[/error]"},
    {"result", BlockKind::Result, "[/result]"},
    {"response_text", BlockKind::ResponseText, "[/response_text]"},
    {"render_component", BlockKind::RenderComponent, "[/render_component]"},
}};

enum class ValueRule { Name, AnyName, Component };
struct KeyedHeader {
  std::string_view key;
  BlockKind kind;
  std::string_view marker;
  ValueRule rule;
};
constexpr std::array<KeyedHeader, 6> kKeyedHeaders = {{
    {"schema", BlockKind::Schema, "[/schema]", ValueRule::Name},
    {"custom", BlockKind::Custom, "[/custom]", ValueRule::AnyName},
    {"tool_call", BlockKind::ToolCall, "[/tool_call]", ValueRule::Name},
    {"component", BlockKind::Component, "[/component]", ValueRule::Component},
    {"helper_call", BlockKind::HelperCall, "[/helper]", ValueRule::Name},
    {"workflow_call", BlockKind::WorkflowCall, "[/workflow_call]", ValueRule::Name},
}};

// Longer than every word, key and closing header: a run this long matches none.
constexpr std::size_t kMaxWordRun = 20;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '/';
}

bool is_name_forbidden(char c) { return c == '<' || c == '>' || c == '[' || c == ']'; }

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (std::size_t n = text::whitespace_at(s, i)) i += n;
  return i;
}

// Reads a NAME (no whitespace, none of "<>[]") at `i` up to the end of `v`
// or, when `stop` is given, up to that character (any other byte, NUL
// included, may stand in a name). Every check stops at the
// first character that decides it, so a failed header costs no more than the
// text up to its first offending character.
struct NameScan {
  bool ok = false;
  std::string_view name;
  std::size_t next = 0;  // just past the name and the whitespace after it
};
NameScan scan_name(std::string_view v, std::size_t i, std::optional<char> stop) {
  NameScan out;
  const std::size_t a = skip_ws(v, i);
  std::size_t b = a;
  while (b < v.size() && (!stop || v[b] != *stop) && !text::whitespace_at(v, b)) {
    if (is_name_forbidden(v[b])) return out;
    ++b;
  }
  if (b == a) return out;
  out.ok = true;
  out.name = v.substr(a, b - a);
  out.next = skip_ws(v, b);
  return out;
}

enum class HeaderClass { Ordinary, Valid, Dropped, Closing };

struct Classified {
  HeaderClass cls = HeaderClass::Ordinary;
  ParsedHeader header;  // Valid: the header; Dropped: kind and marker only
};

std::optional<ParsedHeader> read_keyed_value(const KeyedHeader& k, std::string_view v) {
  ParsedHeader h{k.kind, std::nullopt, std::nullopt, k.marker};
  switch (k.rule) {
    case ValueRule::AnyName: {
      const std::string_view name = text::trim(v);
      if (name.empty()) return std::nullopt;
      h.name = std::string(name);
      return h;
    }
    case ValueRule::Name: {
      const NameScan n = scan_name(v, 0, std::nullopt);
      if (!n.ok || n.next != v.size()) return std::nullopt;
      h.name = std::string(n.name);
      return h;
    }
    case ValueRule::Component: {
      const NameScan n = scan_name(v, 0, ',');
      if (!n.ok || n.next >= v.size() || v[n.next] != ',') return std::nullopt;
      std::size_t i = skip_ws(v, n.next + 1);
      if (v.substr(i, 4) != "c_id") return std::nullopt;
      i = skip_ws(v, i + 4);
      if (i >= v.size() || v[i] != ':') return std::nullopt;
      i = skip_ws(v, i + 1);
      if (i >= v.size() || v[i] != '"') return std::nullopt;
      const std::size_t id_begin = ++i;
      while (i < v.size() && v[i] != '"') {
        if (is_name_forbidden(v[i])) return std::nullopt;
        ++i;
      }
      if (i >= v.size()) return std::nullopt;
      const std::string_view id = text::trim(v.substr(id_begin, i - id_begin));
      if (id.empty() || skip_ws(v, i + 1) != v.size()) return std::nullopt;
      h.name = std::string(n.name);
      h.c_id = std::string(id);
      return h;
    }
  }
  return std::nullopt;
}

// Classifies a header text (between "[" and "]", untrimmed).
Classified classify(std::string_view h) {
  Classified out;
  const std::size_t i = skip_ws(h, 0);
  std::size_t j = i;
  while (j < h.size() && j - i <= kMaxWordRun && is_word_char(h[j])) ++j;
  const std::string_view word = h.substr(i, j - i);
  const std::size_t k = skip_ws(h, j);
  if (k == h.size()) {
    for (const auto& w : kWordHeaders) {
      if (ascii_iequals(word, w.word)) {
        out.cls = HeaderClass::Valid;
        out.header = ParsedHeader{w.kind, std::nullopt, std::nullopt, w.marker};
        return out;
      }
    }
    for (std::string_view c : kClosingHeaders) {
      if (word == c) {
        out.cls = HeaderClass::Closing;
        return out;
      }
    }
    return out;
  }
  if (h[k] != ':') return out;
  for (const auto& key : kKeyedHeaders) {
    if (word != key.key) continue;
    if (auto parsed = read_keyed_value(key, h.substr(k + 1))) {
      out.cls = HeaderClass::Valid;
      out.header = std::move(*parsed);
    } else {
      out.cls = HeaderClass::Dropped;
      out.header = ParsedHeader{key.kind, std::nullopt, std::nullopt, key.marker};
    }
    return out;
  }
  return out;
}

// With no "]" anywhere after the "[" at `p`: whether the text after it, up to
// `end`, already rules out that it ever reads as a header, a closing marker
// or a held-back tail, whatever is appended. A word followed by a character
// other than ":", or by ":" after a word that is no key, never does: such a
// "[" stays ordinary text for good ("[[", "[\nsome text", "[note x"); so
// does a word that is no key, word header or closing marker, followed by
// blanks ("[ more\n").
bool ordinary_for_good(std::string_view text, std::size_t p, std::size_t end) {
  const std::string_view h = text.substr(p + 1, end - p - 1);
  const std::size_t i = skip_ws(h, 0);
  std::size_t j = i;
  while (j < h.size() && j - i <= kMaxWordRun && is_word_char(h[j])) ++j;
  if (j >= h.size()) return false;  // the word may go on
  const std::string_view word = h.substr(i, j - i);
  bool key = false;
  for (const auto& k : kKeyedHeaders) key = key || word == k.key;
  const std::size_t k = skip_ws(h, j);
  if (k < h.size()) return h[k] != ':' || !key;
  // Only blanks after a whole word: a word header, a closing marker or a
  // key may still end or go on there.
  if (key) return false;
  for (const auto& w : kWordHeaders) {
    if (ascii_iequals(word, w.word)) return false;
  }
  for (std::string_view c : kClosingHeaders) {
    if (word == c) return false;
  }
  return true;
}

class Scanner {
 public:
  // Scans from `cursor` (its position, and the free text pending there).
  // A resumable scan moves the cursor to the last top-level position up to
  // which nothing it decided depends on the end of the text; every other
  // scan leaves the cursor's text as it found it or works on a copy.
  Scanner(std::string_view text, ScanMode mode, std::size_t last_close, ScanCursor& cursor, bool bracketed_before,
          bool resumable)
      : text_(text),
        streaming_(mode == ScanMode::Streaming),
        resumable_(resumable),
        last_close_(last_close),
        cursor_(cursor),
        pending_(cursor.pending),
        piece_ends_(cursor.piece_ends),
        bracketed_(bracketed_before) {
    cut_tail_ = streaming_ ? text.size() - text::incomplete_tail_length(text) : text.size();
    pos_ = cursor.pos;
    lead_ = cursor.lead;
    trail_size_ = cursor.trail_size;
    trail_ = cursor.trail;
    checkpoint_ = Checkpoint{pos_, pending_.size(), piece_ends_.size(), lead_, trail_size_, trail_, 0};
  }

  // Blocks are collected in `room`'s storage (its blocks are dropped).
  void use_room(std::vector<Block> room) {
    blocks_ = std::move(room);
    blocks_.clear();
  }

  std::vector<Block> scan() {
    for (;;) {
      note_checkpoint();
      if (pos_ >= text_.size() || pos_ == cut_tail_) break;
      if (text_[pos_] != '[') {
        const std::size_t next = find_bracket(pos_);
        pending_.append(text_.substr(pos_, next - pos_));
        pos_ = next;
        continue;
      }
      const std::size_t start = pos_;
      if (text_.substr(pos_).starts_with(kResponseOpen)) {
        flush(true);
        note_checkpoint();
        pos_ += kResponseOpen.size();
        std::string body = read_body(kResponseClose);
        if (text_.substr(pos_).starts_with(kResponseClose)) pos_ += kResponseClose.size();
        push_block(BlockKind::ResponseText, std::move(body), start, std::nullopt, std::nullopt);
        continue;
      }
      // A finished answer keeps such a tail as free text.
      if (streaming_ && tail_at(pos_)) {
        tainted_ = true;
        break;
      }
      const std::size_t close = close_after(pos_);
      if (close == std::string_view::npos) {
        if (!ordinary_for_good(text_, pos_, cut_tail_)) tainted_ = true;
        pending_.push_back('[');
        ++pos_;
        continue;
      }
      Classified c = classify(text_.substr(pos_ + 1, close - pos_ - 1));
      switch (c.cls) {
        case HeaderClass::Ordinary:
          pending_.push_back('[');
          ++pos_;
          break;
        case HeaderClass::Valid: {
          flush(true);
          note_checkpoint();
          pos_ = close + 1;
          std::string body = read_body(c.header.closing_marker);
          if (text_.substr(pos_).starts_with(c.header.closing_marker)) pos_ += c.header.closing_marker.size();
          push_block(c.header.kind, std::move(body), start, std::move(c.header.name), std::move(c.header.c_id));
          break;
        }
        case HeaderClass::Dropped:
          pos_ = close + 1;
          (void)read_body(c.header.closing_marker);
          if (text_.substr(pos_).starts_with(c.header.closing_marker)) pos_ += c.header.closing_marker.size();
          mark_piece_end();
          break;
        case HeaderClass::Closing:
          pos_ = close + 1;
          mark_piece_end();
          break;
      }
    }
    finish();
    return std::move(blocks_);
  }

  // Blocks of the scan complete before the cursor's new position.
  std::size_t settled_blocks() const { return checkpoint_.blocks; }

 private:
  // A top-level state of the scan: position, pending text and the blocks
  // before it.
  struct Checkpoint {
    std::size_t pos = 0;
    std::size_t pending = 0;
    std::size_t pieces = 0;
    std::size_t lead = 0;
    std::size_t trail_size = 0;
    std::size_t trail = 0;
    std::size_t blocks = 0;
  };

  // Records the current top-level state while no decision so far depends on
  // the end of the text. The trim positions of the pending text are carried
  // forward with it, so no later pass walks its blanks again.
  void note_checkpoint() {
    if (!resumable_ || tainted_) return;
    update_trim();
    checkpoint_ = Checkpoint{pos_, pending_.size(), piece_ends_.size(), lead_, trail_size_, trail_, blocks_.size()};
  }

  void finish() {
    flush_at_end();
    if (!resumable_) return;
    pending_.resize(checkpoint_.pending);
    piece_ends_.resize(checkpoint_.pieces);
    if (saved_) {
      pending_ = std::move(saved_->first);
      piece_ends_ = std::move(saved_->second);
    }
    cursor_.pos = checkpoint_.pos;
    cursor_.lead = checkpoint_.lead;
    cursor_.trail_size = checkpoint_.trail_size;
    cursor_.trail = checkpoint_.trail;
  }

  // Next "[" at or after `from`, or the end of the scannable text.
  std::size_t find_bracket(std::size_t from) const {
    const void* p = std::memchr(text_.data() + from, '[', cut_tail_ - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - text_.data()) : cut_tail_;
  }

  // First "]" after `open`. Positions only grow during a scan, so the last
  // answer stays valid until `open` passes it: the text is searched once.
  std::size_t close_after(std::size_t open) {
    if (last_close_ == std::string_view::npos || last_close_ <= open) return std::string_view::npos;
    if (close_cache_ == std::string_view::npos || close_cache_ <= open) {
      close_cache_ = text_.find(']', open + 1);
    }
    return close_cache_;
  }

  // Held-back tail conditions at a "[". A body ends where a tail starts in
  // both modes, so that a finished answer's earlier blocks read as they did
  // while it streamed; only the top level treats the tail differently.
  bool tail_at(std::size_t p) const {
    const std::string_view rest = text_.substr(p);
    if (rest.size() < kResponseOpen.size() && kResponseOpen.starts_with(rest)) return true;
    if (rest.size() < kResponseClose.size() && kResponseClose.starts_with(rest)) return true;
    if (last_close_ != std::string_view::npos && last_close_ > p) return false;
    for (std::string_view prefix : kOpeningPrefixes) {
      if (rest.starts_with(prefix)) return true;
    }
    return false;
  }

  // Reads a body from the position up to the first stop point and returns
  // it trimmed, leaving the position at the stop point.
  std::string read_body(std::string_view marker) {
    const std::size_t begin = pos_;
    // The same body read by an earlier scan of this text: no "[" before
    // where it settled can stop it or hold it back in any longer text.
    if (resumable_ && cursor_.body_at == begin && cursor_.body_marker == marker && cursor_.body_read <= cut_tail_) {
      pos_ = std::max(pos_, cursor_.body_read);
    }
    // How far every "[" read so far is decided for good.
    std::size_t settled = pos_;
    bool settling = true;
    bool stopped = false;
    while (pos_ < cut_tail_) {
      if (text_[pos_] != '[') {
        pos_ = find_bracket(pos_);
        if (settling) settled = pos_;
        continue;
      }
      const std::string_view rest = text_.substr(pos_);
      if (rest.starts_with(marker) || rest.starts_with(kResponseOpen) || rest.starts_with(kResponseClose)) {
        stopped = true;
        break;
      }
      if (tail_at(pos_)) break;
      const std::size_t close = close_after(pos_);
      if (close != std::string_view::npos) {
        const HeaderClass cls = classify(text_.substr(pos_ + 1, close - pos_ - 1)).cls;
        if (cls == HeaderClass::Valid || cls == HeaderClass::Closing) {
          stopped = true;
          break;
        }
      } else if (!ordinary_for_good(text_, pos_, cut_tail_)) {
        tainted_ = true;
        settling = false;
      }
      ++pos_;
      if (settling) settled = pos_;
    }
    // A body that runs to the end of the text, or to a held-back tail, may
    // still grow or end elsewhere: the next scan reads it on from where it
    // settled.
    if (!stopped) {
      tainted_ = true;
      if (resumable_) {
        cursor_.body_at = begin;
        cursor_.body_marker = marker;
        cursor_.body_read = settled;
      }
    }
    return std::string(text::trim(text_.substr(begin, pos_ - begin)));
  }

  void push_block(BlockKind kind, std::string content, std::size_t start, std::optional<std::string> name,
                  std::optional<std::string> c_id) {
    Block b;
    b.kind = kind;
    b.content = std::move(content);
    b.raw = std::string(text::trim(text_.substr(start, pos_ - start)));
    b.name = std::move(name);
    b.c_id = std::move(c_id);
    bracketed_ = bracketed_ || b.raw.starts_with('[');
    blocks_.push_back(std::move(b));
  }

  // Free text runs on across a dropped header or marker; the pieces on
  // either side are joined but stay apart when trimmed.
  void mark_piece_end() {
    if (!pending_.empty() && (piece_ends_.empty() || piece_ends_.back() != pending_.size())) {
      piece_ends_.push_back(pending_.size());
    }
  }

  // The trim positions of the pending text, piece by piece: whitespace is
  // only recognized within one piece, so bytes on both sides of a dropped
  // marker (a lead byte before it, a continuation byte after it) never read
  // as one whitespace character. Both walks resume where the last one
  // stopped: `lead_` (everything before it is blank) and `trail_` (the
  // trimmed end of the first `trail_size_` bytes), so a long run of blanks
  // is walked once, however often the pending text is trimmed.
  void update_trim() {
    const std::string_view all = pending_;
    std::size_t b = lead_;
    std::size_t k = static_cast<std::size_t>(std::upper_bound(piece_ends_.begin(), piece_ends_.end(), b) -
                                             piece_ends_.begin());
    while (b < all.size()) {
      while (k < piece_ends_.size() && piece_ends_[k] <= b) ++k;
      const std::size_t end = k < piece_ends_.size() ? piece_ends_[k] : all.size();
      const std::size_t n = text::whitespace_at(all.substr(0, end), b);
      if (n == 0) break;
      b += n;
    }
    lead_ = b;
    std::size_t e = all.size();
    std::size_t j = piece_ends_.size();
    while (e > b) {
      if (e == trail_size_ && trail_size_ > 0) {
        e = std::max(trail_, b);
        break;
      }
      while (j > 0 && piece_ends_[j - 1] >= e) --j;
      const std::size_t begin = j > 0 ? piece_ends_[j - 1] : 0;
      const std::size_t n = text::whitespace_before(all.substr(begin, e - begin), e - begin);
      if (n == 0) break;
      e -= n;
    }
    trail_size_ = all.size();
    trail_ = e;
  }

  // Appends the pending free text as a block when it is not blank. A text
  // that the filter removes anyway (some block starts with "[" and this one
  // does not) is not built.
  void flush(bool bracket_follows) {
    // Only a flush at a block that the cursor may resume before takes away
    // the text that position holds.
    if (resumable_ && tainted_ && checkpoint_.pending > 0 && !saved_) {
      saved_.emplace(pending_.substr(0, checkpoint_.pending),
                     std::vector<std::size_t>(piece_ends_.begin(), piece_ends_.begin() + checkpoint_.pieces));
    }
    push_pending(bracket_follows);
    pending_.clear();
    piece_ends_.clear();
    lead_ = 0;
    trail_size_ = 0;
    trail_ = 0;
  }

  void flush_at_end() {
    push_pending(false);
    if (!resumable_) {
      pending_.clear();
      piece_ends_.clear();
    }
  }

  void push_pending(bool bracket_follows) {
    update_trim();
    if (trail_ <= lead_) return;
    if ((bracketed_ || bracket_follows) && pending_[lead_] != '[') return;
    Block b;
    if (resumable_) {
      b.content = pending_.substr(lead_, trail_ - lead_);
    } else {
      // Every flush empties the pending text after this unless a resumed
      // scan keeps it: a long free text is cut down in place and moved.
      pending_.resize(trail_);
      pending_.erase(0, lead_);
      b.content = std::move(pending_);
      pending_.clear();
      piece_ends_.clear();
      lead_ = 0;
      trail_size_ = 0;
      trail_ = 0;
    }
    b.raw = b.content;
    bracketed_ = bracketed_ || b.raw.starts_with('[');
    blocks_.push_back(std::move(b));
  }

  std::string_view text_;
  bool streaming_;
  bool resumable_;
  std::size_t last_close_;
  ScanCursor& cursor_;
  std::size_t cut_tail_ = 0;  // end of the text minus a cut character (streaming)
  std::size_t close_cache_ = std::string_view::npos;
  std::size_t pos_ = 0;
  // The pending free text lives in the cursor: a resumable scan appends to
  // it and cuts it back to what its new position holds.
  std::string& pending_;
  // Where the pieces of `pending_` end that a dropped header or marker
  // separated (ascending, inside the text).
  std::vector<std::size_t>& piece_ends_;
  std::size_t lead_ = 0;
  std::size_t trail_size_ = 0;
  std::size_t trail_ = 0;
  bool bracketed_ = false;  // some block so far starts with "["
  bool tainted_ = false;    // a decision so far depends on the end of the text
  Checkpoint checkpoint_;
  std::optional<std::pair<std::string, std::vector<std::size_t>>> saved_;
  std::vector<Block> blocks_;
};

void apply_filter(std::vector<Block>& blocks) {
  bool any_bracketed = false;
  for (const Block& b : blocks) any_bracketed = any_bracketed || b.raw.starts_with('[');
  if (!any_bracketed) return;
  std::erase_if(blocks, [](const Block& b) { return !b.raw.starts_with('['); });
}

}  // namespace

std::vector<Block> scan_blocks(std::string_view text, ScanMode mode) {
  ScanCursor cursor;
  Scanner scanner(text, mode, text.rfind(']'), cursor, false, false);
  std::vector<Block> blocks = scanner.scan();
  apply_filter(blocks);
  return blocks;
}

ResumedScan resume_scan(std::string_view text, ScanCursor& cursor, std::size_t last_close, bool bracketed_before,
                        std::vector<Block> room) {
  Scanner scanner(text, ScanMode::Streaming, last_close, cursor, bracketed_before, true);
  scanner.use_room(std::move(room));
  ResumedScan out;
  out.blocks = scanner.scan();
  out.settled = scanner.settled_blocks();
  return out;
}

std::vector<Block> finish_scan(std::string_view text, const ScanCursor& cursor, bool bracketed_before) {
  ScanCursor copy = cursor;
  Scanner scanner(text, ScanMode::Final, text.rfind(']'), copy, bracketed_before, false);
  return scanner.scan();
}

std::optional<ParsedHeader> parse_header(std::string_view header_text) {
  Classified c = classify(header_text);
  if (c.cls != HeaderClass::Valid) return std::nullopt;
  return std::move(c.header);
}

bool is_known_closing_header(std::string_view header_text) {
  const std::string_view t = text::trim(header_text);
  for (std::string_view c : kClosingHeaders) {
    if (t == c) return true;
  }
  return false;
}

std::string_view block_kind_name(BlockKind kind) {
  switch (kind) {
    case BlockKind::ResponseText: return "response_text";
    case BlockKind::ToolCall: return "tool_call";
    case BlockKind::WorkflowCall: return "workflow_call";
    case BlockKind::HelperCall: return "helper_call";
    case BlockKind::Component: return "component";
    case BlockKind::RenderComponent: return "render_component";
    case BlockKind::Schema: return "schema";
    case BlockKind::Result: return "result";
    case BlockKind::Error: return "error";
    case BlockKind::Custom: return "custom";
  }
  return "response_text";
}

}  // namespace orvalin
