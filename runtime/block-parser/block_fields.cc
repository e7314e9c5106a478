#include "block-parser/block_fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "block-parser/internal/grammar_trace.h"
#include "block-parser/internal/tokenizer.h"
#include "block-parser/ts_object.h"
#include "json/utf8.h"

namespace orvalin {
namespace {

Json number_to_json(const ASTNumber& n) {
  // Integer literals convert exactly; a double would round those above 2^53.
  const std::string_view t = n.text;
  const bool negative = t.starts_with('-');
  const std::string_view digits = negative ? t.substr(1) : t;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    if (!negative) {
      std::uint64_t u = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), u);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Json(u);
    } else {
      std::int64_t i = 0;
      const auto r = std::from_chars(t.data(), t.data() + t.size(), i);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
        return i == 0 ? Json(std::uint64_t{0}) : Json(i);
      }
    }
  }
  const double x = n.value;
  if (!std::isfinite(x)) return Json(nullptr);
  if (std::trunc(x) != x) return Json(x);
  constexpr double kTwo64 = 18446744073709551616.0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (x >= 0 && x <= kTwo64) {
    if (x == kTwo64) return Json(std::numeric_limits<std::uint64_t>::max());
    return Json(static_cast<std::uint64_t>(x));
  }
  if (x >= -kTwo63 && x < 0) return Json(static_cast<std::int64_t>(x));
  return Json(x);
}

}  // namespace

Json ast_to_json(const ASTValue& value) {
  switch (value.v.index()) {
    case 0:
      return Json(std::get<0>(value.v));
    case 1:
      return number_to_json(std::get<1>(value.v));
    case 2:
      return Json(std::get<2>(value.v));
    case 3: {
      Json arr = Json::array();
      const auto& items = std::get<3>(value.v);
      arr.get_ref<Json::array_t&>().reserve(items.size());
      for (const ASTValue& item : items) arr.push_back(ast_to_json(item));
      return arr;
    }
    case 4:
      return ast_to_json_object(std::get<4>(value.v));
    case 5: {
      const ASTCall& call = std::get<5>(value.v);
      Json out = Json::object();
      out["__kind"] = "call";
      out["name"] = call.name;
      out["args"] = ast_to_json_object(call.args);
      return out;
    }
    default:
      return Json(nullptr);
  }
}

Json ast_to_json_object(const ASTMap& map) {
  Json out = Json::object();
  // Keys of an ASTMap are unique: append without the ordered map's linear
  // search for an equal key.
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(map.size());
  for (const auto& [key, value] : map) members.Container::emplace_back(key, ast_to_json(value));
  return out;
}

std::optional<ASTMap> parse_block_fields(std::string_view body) {
  grammar_trace::Trace trace;
  return grammar_trace::parse_block_fields_traced(body, trace);
}

namespace {

// The longest prefix of whole lines that reads, by reading prefixes from
// the longest down; a failure that only looked at bytes up to line j holds
// for every prefix of more than j lines, so those are skipped. Used where
// the one-pass search below does not apply.
std::optional<ASTMap> longest_by_reading(const std::string& joined, const std::vector<std::size_t>& ends,
                                         std::size_t k) {
  while (k >= 1) {
    const std::string_view prefix = std::string_view(joined).substr(0, ends[k - 1]);
    grammar_trace::Trace trace;
    if (auto fields = grammar_trace::parse_block_fields_traced(prefix, trace)) return fields;
    std::size_t lowest_failing = k;  // 1-based line count
    if (trace.reach < prefix.size()) {
      const std::size_t line =
          static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), trace.reach) - ends.begin());
      lowest_failing = std::min(k, line + 1);
    }
    k = lowest_failing - 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ASTMap> parse_partial_block_fields(std::string_view body) {
  if (auto whole = parse_block_fields(body)) return whole;

  // The lines (one trailing CR removed), joined by line feeds: prefix k is
  // the first `ends[k - 1]` bytes of `joined`.
  std::string joined;
  std::vector<std::size_t> ends;
  for (std::size_t begin = 0; begin <= body.size();) {
    std::size_t end = body.find('\n', begin);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!ends.empty()) joined += '\n';
    joined += line;
    ends.push_back(joined.size());
    begin = end + 1;
  }

  // A prefix reads as its trimmed text. Prefixes of blank lines only read
  // as no fields at all; the others are told apart by the non-blank line
  // they end with (trailing blank lines change nothing). Candidate k ends
  // with non-blank line k, its trimmed text ending at `cut_of[k]`.
  const std::string_view all(joined);
  const std::size_t start = all.size() - text::trim_start(all).size();
  std::vector<std::size_t> candidates;  // line counts, ascending
  std::vector<std::size_t> cuts;        // offsets from `start`
  std::size_t blank_prefix = 0;         // the longest prefix of blank lines
  for (std::size_t k = 1; k <= ends.size(); ++k) {
    const std::size_t line_begin = k == 1 ? 0 : ends[k - 2] + 1;
    const std::string_view line = all.substr(line_begin, ends[k - 1] - line_begin);
    const std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) {
      if (candidates.empty()) blank_prefix = k;
      continue;
    }
    candidates.push_back(k);
    cuts.push_back(static_cast<std::size_t>(trimmed.data() + trimmed.size() - all.data()) - start);
  }
  if (candidates.empty()) return std::nullopt;  // a blank body reads whole

  // Object-literal readings of every candidate in one pass. A body that
  // starts with "{" is read only so; any other is read line by line, and
  // as a literal without braces when it holds several lines (a one-line
  // text follows stricter rules and is read on its own).
  const bool braced = all[start] == '{';
  const std::vector<bool> literal = grammar_trace::literal_prefixes(all.substr(start), cuts, !braced);
  std::optional<std::size_t> best_literal;  // index into candidates
  for (std::size_t i = candidates.size(); i > 0; --i) {
    if (!braced && i == 1) break;
    if (literal[i - 1]) {
      best_literal = i - 1;
      break;
    }
  }

  if (!braced) {
    // Longer candidates than the best literal one read only line by line.
    const std::size_t floor = best_literal ? *best_literal + 1 : 1;
    std::size_t i = candidates.size();
    while (i > floor) {
      const std::size_t k = candidates[i - 1];
      const std::string_view prefix = all.substr(0, ends[k - 1]);
      grammar_trace::Trace trace;
      bool too_deep = false;
      if (grammar_trace::parse_indented_traced(prefix, trace, too_deep)) return parse_block_fields(prefix);
      std::size_t next = i - 1;
      if (!too_deep && trace.reach >= start + cuts[i - 1] && trace.open_literal_from) {
        // A bracketed value that runs to the end failed: each shorter
        // candidate that holds its first line reads as that value cut at
        // the candidate's end does. All of them in one pass.
        const std::size_t first_line = static_cast<std::size_t>(
            std::lower_bound(ends.begin(), ends.end(), *trace.open_literal_from) - ends.begin());
        std::size_t q = i - 1;  // first candidate index that holds that line
        while (q > 0 && candidates[q - 1] > first_line) --q;
        std::string collected;
        std::vector<std::size_t> value_cuts;
        for (std::size_t c = q; c < i; ++c) {
          const std::size_t k2 = candidates[c];
          const std::size_t line_begin = k2 == 1 ? 0 : ends[k2 - 2] + 1;
          if (c > q) collected += '\n';
          collected += text::trim(all.substr(line_begin, ends[k2 - 1] - line_begin));
          value_cuts.push_back(collected.size());
        }
        const std::vector<bool> reads =
            grammar_trace::literal_prefixes(collected, value_cuts, false, trace.open_literal_depth);
        for (std::size_t c = i; c > q && c > floor; --c) {
          if (reads[c - 1 - q]) return parse_block_fields(all.substr(0, ends[candidates[c - 1] - 1]));
        }
        next = std::min(next, q);
      } else if (trace.reach < start + cuts[i - 1]) {
        // Every candidate that holds the line of the failure fails alike.
        const std::size_t line =
            static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), trace.reach) - ends.begin());
        while (next > floor && candidates[next - 1] > line) --next;
      }
      i = next;
    }
    if (!best_literal) {
      // The first non-blank line alone, read by the one-line rules.
      const std::size_t k = candidates.front();
      if (auto fields = parse_block_fields(all.substr(0, ends[k - 1]))) return fields;
      if (blank_prefix > 0) return ASTMap{};
      return std::nullopt;
    }
  }
  if (!best_literal) return blank_prefix > 0 ? std::optional<ASTMap>(ASTMap{}) : std::nullopt;

  const std::size_t k = candidates[*best_literal];
  if (auto fields = parse_block_fields(all.substr(0, ends[k - 1]))) return fields;
  // The line-by-line reading passed the nesting bound, which no literal
  // reading may hide: read the shorter prefixes one by one.
  return longest_by_reading(joined, ends, k - 1);
}

namespace {

// A top-level line of a growing body: at `indent`, a "key: value" pair, and
// not a line that ends an object, opens a list item, or starts a bracketed
// value that would take in the lines after it.
bool plain_top_line(const IndentedLine& line, std::size_t indent) {
  if (line.indent != indent) return false;
  const char first = line.text.front();
  if (first == '-' || first == '[' || first == '{' || first == '}' || first == ']') return false;
  return split_key_value(line.text).has_value();
}

}  // namespace

namespace {

// The entries of `more` set into `into`, in their order.
void set_all(ASTMap& into, ASTMap more) {
  for (auto& [key, value] : more.release()) into.set(std::move(key), std::move(value));
}

}  // namespace

struct GrowingBodyFields::Kept::Readings {
  grammar_trace::GrowingBraceless braceless;
  grammar_trace::GrowingBraced braced;
};

GrowingBodyFields::Kept::Kept() noexcept = default;
GrowingBodyFields::Kept::Kept(const Kept& other)
    : readings_(other.readings_ ? std::make_unique<Readings>(*other.readings_) : nullptr) {}
GrowingBodyFields::Kept::Kept(Kept&& other) noexcept = default;
GrowingBodyFields::Kept& GrowingBodyFields::Kept::operator=(const Kept& other) {
  if (this != &other) readings_ = other.readings_ ? std::make_unique<Readings>(*other.readings_) : nullptr;
  return *this;
}
GrowingBodyFields::Kept& GrowingBodyFields::Kept::operator=(Kept&& other) noexcept = default;
GrowingBodyFields::Kept::~Kept() = default;

GrowingBodyFields::Kept::Readings& GrowingBodyFields::Kept::get() {
  if (!readings_) readings_ = std::make_unique<Readings>();
  return *readings_;
}

void GrowingBodyFields::Kept::reset() {
  if (!readings_) return;
  readings_->braceless.reset();
  readings_->braced.reset();
}

std::size_t GrowingBodyFields::stable_size() const { return text::trim_end(std::string_view(lines_)).size(); }

bool GrowingBodyFields::growing_whole() const {
  if (has_cr_ || lines_.empty() || lines_.front() == '{') return false;
  const std::string_view t = text::trim(std::string_view(lines_));
  return !t.empty() && t.front() != '{' && t.find('\n') != std::string_view::npos;
}

std::optional<ASTMap> GrowingBodyFields::whole_reading(std::string_view text) {
  // As parse_block_fields reads several lines: indented lines first, then
  // an object literal without braces, unless the first passed the nesting
  // bound.
  const std::size_t stable = stable_size();
  if (!indented_fails_) {
    grammar_trace::Trace trace;
    bool too_deep = false;
    if (auto fields = grammar_trace::parse_indented_traced(text, trace, too_deep)) return fields;
    if (too_deep) return std::nullopt;
    indented_fails_ = trace.reach < stable;
  }
  if (literal_fails_) return std::nullopt;
  grammar_trace::Trace trace;
  if (auto fields = kept_.get().braceless.read(text, stable, trace)) return fields;
  literal_fails_ = trace.reach < stable;
  return std::nullopt;
}

void GrowingBodyFields::take_lines(std::size_t from) {
  // The partial reading of lines that grew by one line is that line's
  // reading, or else the partial reading of the lines before it.
  std::optional<std::optional<ASTMap>> before = std::move(lines_partial_);
  lines_partial_.reset();
  const std::string_view all = lines_;
  if (from == 0) {
    before.reset();
    literal_fails_ = false;
    indented_fails_ = false;
    kept_.reset();
    has_cr_ = false;
    done_ = ASTMap{};
    group_ = 0;
    group_fields_.reset();
    plain_ = text::trim_start(all).size() > 0 && text::trim_start(all).front() != '{';
    if (!plain_) {
      has_cr_ = all.find('\r') != std::string_view::npos;
      return;
    }
    indent_ = collect_indented_lines(all).front().indent;
  } else if (!plain_) {
    has_cr_ = has_cr_ || all.substr(from).find('\r') != std::string_view::npos;
    if (before && all.find('\n', from) == std::string_view::npos && growing_whole()) {
      if (auto whole = whole_reading(all)) {
        lines_partial_.emplace(std::move(whole));
      } else {
        lines_partial_ = std::move(before);
      }
    }
    return;
  }
  // The new lines, each on its own: a top-level line ends the group before
  // it, which is read then and kept.
  for (std::size_t begin = from; begin <= all.size();) {
    std::size_t end = all.find('\n', begin);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(begin, end - begin);
    has_cr_ = has_cr_ || line.ends_with('\r');
    const std::vector<IndentedLine> one = collect_indented_lines(line);
    if (plain_ && !one.empty()) {
      const IndentedLine& l = one.front();
      if (l.indent < indent_ || (l.indent == indent_ && !plain_top_line(l, indent_))) {
        plain_ = false;
      } else if (l.indent == indent_ && begin > group_) {
        if (done_) {
          GrammarResult<ASTMap> group = list_ok_ ? GrammarResult<ASTMap>(list_fields())
                                                 : parse_indented_assignment_object(all.substr(group_, begin - 1 - group_));
          if (group) {
            set_all(*done_, std::move(*group));
          } else {
            done_.reset();
          }
        }
        group_ = begin;
        start_list(l);
      } else if (l.indent == indent_ && begin == 0) {
        start_list(l);
      } else if (l.indent > indent_) {
        add_list_line(l);
      }
    }
    begin = end + 1;
  }
  group_fields_.reset();
  if (!plain_ || !done_) return;
  if (list_ok_) {
    group_fields_ = list_fields();
  } else if (GrammarResult<ASTMap> group = parse_indented_assignment_object(all.substr(group_))) {
    group_fields_ = std::move(*group);
  }
}

namespace {

// The item of a list line "- r" that reads on its own: no bracket, brace or
// parenthesis that may nest or take in the lines below, no pair that may
// gather deeper keys, not empty (the value then lies below). None otherwise.
std::optional<ASTValue> lone_item(std::string_view r) {
  if (r.empty() || r.find_first_of("[]{}()") != std::string_view::npos || split_key_value(r)) return std::nullopt;
  std::string text = "k:\n - ";
  text += r;
  GrammarResult<ASTMap> read = parse_indented_assignment_object(text);
  if (!read || read->size() != 1) return std::nullopt;
  const ASTValue& list = read->begin()->second;
  if (list.v.index() != 3 || std::get<3>(list.v).size() != 1) return std::nullopt;
  return std::get<3>(list.v).front();
}

}  // namespace

void GrowingBodyFields::start_list(const IndentedLine& top) {
  const auto kv = split_key_value(top.text);
  list_ok_ = kv && kv->second.empty();
  list_indent_ = 0;
  list_items_.clear();
  if (list_ok_) list_key_.assign(kv->first);
}

void GrowingBodyFields::add_list_line(const IndentedLine& line) {
  if (!list_ok_) return;
  std::optional<ASTValue> item;
  if ((list_indent_ == 0 || line.indent == list_indent_) && line.text.starts_with('-')) {
    item = lone_item(text::trim_start(line.text.substr(1)));
  }
  if (!item) {
    list_ok_ = false;
    list_items_.clear();
    return;
  }
  list_indent_ = line.indent;
  list_items_.push_back(std::move(*item));
}

// The group read as its list; with `last`, one more item after them.
ASTMap GrowingBodyFields::list_fields(std::optional<ASTValue> last) const {
  ASTMap out;
  if (list_items_.empty() && !last) {
    out.set(list_key_, ASTValue::null());
    return out;
  }
  std::vector<ASTValue> items;
  items.reserve(list_items_.size() + 1);
  items = list_items_;
  if (last) items.push_back(std::move(*last));
  out.set(list_key_, ASTValue::array(std::move(items)));
  return out;
}

std::optional<ASTMap> GrowingBodyFields::lines_fields() const {
  if (!plain_ || !done_ || !group_fields_) return std::nullopt;
  ASTMap out = *done_;
  set_all(out, *group_fields_);
  return out;
}

// Whether the indented reading of lines that read up to `last`, a last
// line at their first line's indentation, fails at it: a line that starts
// with "-" or is no pair. A line that starts with "[" or "{" may be the
// value of a key above it, and a lone "}" or "]" ends the object.
bool GrowingBodyFields::fails_as_top_line(std::string_view last) const {
  const std::optional<IndentedLine> line = indented_line(last, 0, last.size());
  if (!line || line->indent != indent_) return false;
  const std::string_view t = line->text;
  if (t.starts_with('[') || t.starts_with('{') || t.starts_with('}') || t.starts_with(']')) return false;
  return t.starts_with('-') || !split_key_value(t).has_value();
}

namespace {

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The key of a line `key: "...` and the offset just past its quote: blanks,
// a word that the object-literal grammar reads as a key too (neither a
// number nor "true", "false", "null"), blanks, ":", blanks, a double quote.
std::optional<std::pair<std::string_view, std::size_t>> open_string_head(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const std::size_t key_begin = i;
  while (i < line.size() && word_byte(line[i])) ++i;
  const std::string_view key = line.substr(key_begin, i - key_begin);
  if (key.empty() || (key.front() >= '0' && key.front() <= '9') || key == "true" || key == "false" || key == "null") {
    return std::nullopt;
  }
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size() || line[i] != ':') return std::nullopt;
  ++i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size() || line[i] != '"') return std::nullopt;
  return std::pair(key, i + 1);
}

// Units of a growing literal that start this many bytes before the end of
// what is known read no byte past it (tokenizer.h).
constexpr std::size_t kUnitReach = 12;

}  // namespace

// Line by line, such a line's value is the literal, which the end of the
// text closes; a one-line body reads so as an object literal without braces
// as well. A line that ends in a blank is left to the grammar, which trims.
std::optional<ASTMap> GrowingBodyFields::open_string_line(std::string_view line) {
  if (line.empty() || text::whitespace_before(line, line.size()) > 0) return std::nullopt;
  if (open_line_.empty() || !line.starts_with(open_line_)) {
    const auto head = open_string_head(line);
    if (!head) {
      open_line_.clear();
      return std::nullopt;
    }
    open_key_.assign(head->first);
    open_at_ = head->second;
    open_line_.assign(line.substr(0, open_at_));
    open_text_.clear();
  }
  // The units that no later byte changes are decoded once and kept.
  bool closed = false;
  if (line.size() > open_at_ + kUnitReach) {
    const std::size_t at = decode_string_units(line, open_at_, line.size() - kUnitReach, '"', open_text_, closed);
    if (closed) {
      open_line_.clear();
      return std::nullopt;
    }
    open_line_.append(line.substr(open_at_, at - open_at_));
    open_at_ = at;
  }
  std::string text = open_text_;
  (void)decode_string_units(line, open_at_, line.size(), '"', text, closed);
  if (closed) return std::nullopt;
  ASTMap out;
  out.set(open_key_, ASTValue::string(std::move(text)));
  return out;
}

std::optional<ASTMap> GrowingBodyFields::read(std::string_view body) {
  // A body is read trimmed: leading blanks would change the indentation
  // its first line sets.
  // The last line may be long (one growing word): found backwards at
  // memory speed.
  const void* last_lf = memrchr(body.data(), '\n', body.size());
  const std::size_t nl = last_lf == nullptr ? std::string_view::npos
                                            : static_cast<std::size_t>(static_cast<const char*>(last_lf) - body.data());
  if (nl == std::string_view::npos && text::whitespace_at(body, 0) == 0) {
    if (auto line = open_string_line(body)) return line;
  }
  if (nl == std::string_view::npos || text::whitespace_at(body, 0) > 0) return parse_partial_block_fields(body);
  // The complete lines last seen, now the whole body (a block's body once
  // its closing marker cut off the line after them).
  if (body == lines_ && lines_read_whole()) return lines_fields();
  const std::string_view complete = body.substr(0, nl);
  if (complete != lines_) {
    // Lines added to those read are read on their own.
    const bool grown = complete.size() > lines_.size() && !lines_.empty() && complete[lines_.size()] == '\n' &&
                       complete.starts_with(lines_);
    const std::size_t from = grown ? lines_.size() + 1 : 0;
    lines_.assign(complete);
    take_lines(from);
  }
  // A blank last line: the body reads as its complete lines.
  if (text::trim(body.substr(nl + 1)).empty() && lines_read_whole()) return lines_fields();
  if (plain_ && done_ && group_fields_) {
    const std::string_view last = body.substr(nl + 1);
    const std::optional<IndentedLine> line = indented_line(last, 0, last.size());
    if (line && plain_top_line(*line, indent_)) {
      GrammarResult<ASTMap> entry;
      if (auto open = open_string_line(last)) {
        entry = std::move(*open);
      } else {
        entry = parse_indented_assignment_object(last);
      }
      if (entry && entry->size() == 1) {
        ASTMap out = *done_;
        set_all(out, *group_fields_);
        set_all(out, std::move(*entry));
        return out;
      }
    } else if (line && line->indent > indent_) {
      // A line under the last group: that group with it, read on its own,
      // is what the whole body reads as line by line. A list takes one
      // more item ("-" alone, with nothing below, is null).
      const IndentedLine& l = *line;
      if (list_ok_ && (list_indent_ == 0 || l.indent == list_indent_) && l.text.starts_with('-')) {
        const std::string_view r = text::trim_start(l.text.substr(1));
        std::optional<ASTValue> item = r.empty() ? std::optional<ASTValue>(ASTValue::null()) : lone_item(r);
        if (item) {
          ASTMap out = *done_;
          set_all(out, list_fields(std::move(item)));
          return out;
        }
      }
      if (GrammarResult<ASTMap> group = parse_indented_assignment_object(body.substr(group_))) {
        ASTMap out = *done_;
        set_all(out, std::move(*group));
        return out;
      }
    }
  }
  // Lines joined by line feeds are the complete lines themselves unless a
  // line ends with a CR.
  if (has_cr_) return parse_partial_block_fields(body);
  if (plain_ && done_ && group_fields_ && fails_as_top_line(body.substr(nl + 1))) {
    // The lines read line by line up to the last one, where that reading
    // fails: the body reads as an object literal without its braces, or
    // not at all. A literal reading that failed before the last line fails
    // for every body that begins with the same lines.
    if (!literal_fails_) {
      grammar_trace::Trace trace;
      if (auto literal = kept_.get().braceless.read(body, stable_size(), trace)) return literal;
      literal_fails_ = trace.reach < lines_.size();
    }
  } else if (growing_whole()) {
    if (auto whole = whole_reading(body)) return whole;
  } else if (body.front() == '{') {
    grammar_trace::Trace trace;
    if (auto whole = kept_.get().braced.read(body, stable_size(), trace)) return whole;
  } else if (auto whole = parse_block_fields(body)) {
    return whole;
  }
  // The longest prefix of whole lines that reads is one of the complete
  // lines' prefixes: their own partial reading, the same until they change.
  if (!lines_partial_) lines_partial_.emplace(lines_read_whole() ? lines_fields() : parse_partial_block_fields(complete));
  return *lines_partial_;
}

// Several lines read whole as the grammar reads them line by line first:
// when they read so, that is their reading.
bool GrowingBodyFields::lines_read_whole() const {
  return plain_ && done_ && group_fields_ && text::trim(lines_).find('\n') != std::string_view::npos;
}

}  // namespace orvalin
