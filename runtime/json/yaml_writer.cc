#include "json/yaml_writer.h"

#include <array>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/internal/key_index.h"
#include "json/internal/text_out.h"
#include "json/json_texts.h"
#include "json/source.h"
#include "json/text_cursor.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// The text written, and a buffer for a float's text kept for the whole
// writing.
class YamlOut : public json_detail::TextOut {
 public:
  using TextOut::TextOut;
  std::string number;
};

// Readers accept an implicit key of at most this many characters.
constexpr std::size_t kLongestImplicitKey = 1024;

constexpr char kYamlHex[] = "0123456789abcdef";

// The words that YAML 1.1 or 1.2 reads, plain, as null or a boolean, and
// PyYAML's value and merge keys, which it refuses or merges.
constexpr std::string_view kReservedWords[] = {
    "~",    "null", "Null",  "NULL",  "true", "True", "TRUE", "false", "False", "FALSE",
    "y",    "Y",    "yes",   "Yes",   "YES",  "on",   "On",   "ON",    "n",     "N",
    "no",   "No",   "NO",    "off",   "Off",  "OFF",  "=",    "<<"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a character of U+0080 and above may stand in a plain string:
// printable (YAML's set: no C1 control, no U+FFFE or U+FFFF), and no white
// space, which readers or the caller's trimming could take for a separator.
bool plain_non_ascii(char32_t cp) {
  return cp != text::kInvalidChar && cp > 0xA0 && !text::is_whitespace(cp) && cp != 0xFEFF &&
         cp != 0xFFFE && cp != 0xFFFF;
}

// Whether a character of U+0080 and above is written as it is in double
// quotes: printable, and no line break of YAML 1.1 (U+0085, U+2028, U+2029).
bool quoted_non_ascii(char32_t cp) {
  return cp != text::kInvalidChar && cp > 0xA0 && cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF &&
         cp != 0xFFFE && cp != 0xFFFF;
}

// A word of at most seven bytes as one number: its bytes and its length.
constexpr std::uint64_t packed_word(std::string_view w) {
  std::uint64_t v = std::uint64_t{w.size()} << 56;
  for (std::size_t i = 0; i < w.size(); ++i) v |= std::uint64_t{static_cast<unsigned char>(w[i])} << (8 * i);
  return v;
}

// The words by length, as numbers: every string is checked against those
// of its length, a few integer comparisons instead of as many calls
// comparing bytes. Unused places hold 0, which no word packs to.
constexpr auto kReservedBySize = [] {
  std::array<std::array<std::uint64_t, 8>, 6> table{};
  for (std::string_view word : kReservedWords) {
    for (std::uint64_t& place : table[word.size()]) {
      if (place == 0) {
        place = packed_word(word);
        break;
      }
    }
  }
  return table;
}();

bool is_reserved_word(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  const std::uint64_t v = packed_word(s);
  bool found = false;
  for (const std::uint64_t word : kReservedBySize[s.size()]) found |= v == word;
  return found;
}

// The first byte at or after `i` that is not printable ASCII or is `a` or
// `b`: the next one a scan has to look at. Most text has few, so it is
// skipped sixteen bytes at a time where SSE2 is there.
std::size_t next_to_look_at(std::string_view s, std::size_t i, char a, char b) {
#if defined(__SSE2__)
  const char* p = s.data();
  const __m128i first_printable = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  for (; s.size() - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed comparison: bytes of 0x80 and above are below 0x20 too.
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, first_printable), _mm_cmpeq_epi8(v, del)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
    if (const int mask = _mm_movemask_epi8(hits)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == a || c == b) return i;
  }
  return s.size();
}

// Whether `s` is a timestamp of YAML 1.1, which ruamel reads in 1.2 too:
//   dddd-d[d]-d[d] ( ([Tt]|[ \t]+) d[d]:dd:dd (.d*)? ([ \t]* (Z | [-+]d[d](:dd)?))? )?
// Blanks at the end are taken too (a plain string never ends with one).
bool reads_as_timestamp(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&](std::size_t fewest, std::size_t most) {
    std::size_t n = 0;
    while (n < most && i < s.size() && is_digit(s[i])) ++i, ++n;
    return n >= fewest;
  };
  const auto skip = [&](char c) {
    if (i == s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  const auto blanks = [&] {
    const std::size_t from = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i > from;
  };
  if (!(digits(4, 4) && skip('-') && digits(1, 2) && skip('-') && digits(1, 2))) return false;
  if (i == s.size()) return true;
  if (!skip('T') && !skip('t') && !blanks()) return false;
  if (!(digits(1, 2) && skip(':') && digits(2, 2) && skip(':') && digits(2, 2))) return false;
  if (skip('.')) digits(0, s.size());
  blanks();
  if (i == s.size()) return true;
  if (skip('Z')) return i == s.size();
  if (!skip('+') && !skip('-')) return false;
  if (!digits(1, 2)) return false;
  if (skip(':') && !digits(2, 2)) return false;
  return i == s.size();
}

// Whether a reader of YAML 1.1 or 1.2 may take `s` for a number: a pattern
// wider than each of theirs (PyYAML's int and float, the core schema's,
// ruamel's with underscores), never narrower.
bool may_read_as_number(std::string_view s) {
  if (s.front() == '+' || s.front() == '-') s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // "0x", "0o", "0b" and digits of that base.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    const std::string_view digits = s[1] == 'x' ? "0123456789abcdefABCDEF_" : s[1] == 'o' ? "01234567_" : "01_";
    if (s.find_first_not_of(digits, 2) == std::string_view::npos) return true;
  }
  // Digits, underscores and colons, a point and more of them, an exponent;
  // at least one digit or underscore before the exponent.
  std::size_t i = 0;
  bool mantissa = false;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_' || s[i] == ':')) mantissa |= s[i++] != ':';
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) mantissa = true, ++i;
  }
  if (!mantissa) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == digits) return false;
  }
  return i == s.size();
}

// Where a string stands, for the markers "---" and "..." that a blank or
// the end of a line follows at the start of a line: a key of the outermost
// mapping is followed by ':', a document that is a string by its end.
enum class LineStart { No, Key, Document };

// The plain rule of the header.
bool writes_plain(std::string_view s, LineStart line_start) {
  if (s.empty()) return false;
  const char first = s.front();
  switch (first) {
    case ' ': case ',': case '[': case ']': case '{': case '}': case '#': case '&': case '*':
    case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
      return false;
    case '-': case '?': case ':':
      if (s.size() < 2 || s[1] == ' ') return false;
      break;
    default:
      break;
  }
  if (s.back() == ' ' || s.back() == ':') return false;
  if (line_start != LineStart::No && (s.starts_with("---") || s.starts_with("...")) &&
      ((s.size() == 3 && line_start == LineStart::Document) || (s.size() > 3 && s[3] == ' '))) {
    return false;
  }
  if (is_reserved_word(s)) return false;
  if ((is_digit(first) || first == '+' || first == '-' || first == '.') &&
      (may_read_as_number(s) || reads_as_timestamp(s))) {
    return false;
  }
  // Neither a ':' nor a '#' is first or last here, so both neighbours exist.
  for (std::size_t i = next_to_look_at(s, 0, ':', '#'); i < s.size(); i = next_to_look_at(s, i, ':', '#')) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ':') {
      if (s[i + 1] == ' ') return false;
      ++i;
    } else if (c == '#') {
      if (s[i - 1] == ' ') return false;
      ++i;
    } else if (c < 0x80) {
      return false;  // a control character or DEL
    } else {
      const text::Char ch = text::decode_char(s, i);
      if (!plain_non_ascii(ch.cp)) return false;
      i += ch.size;
    }
  }
  return true;
}

void write_hex_escape(char kind, char32_t cp, int digits, YamlOut& out) {
  out.put('\\');
  out.put(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.put(kYamlHex[(cp >> shift) & 0xF]);
}

void write_ascii_escape(unsigned char c, YamlOut& out) {
  switch (c) {
    case '"': out.put("\\\""); return;
    case '\\': out.put("\\\\"); return;
    case '\n': out.put("\\n"); return;
    case '\t': out.put("\\t"); return;
    case '\r': out.put("\\r"); return;
    case '\b': out.put("\\b"); return;
    case '\f': out.put("\\f"); return;
    default: write_hex_escape('x', c, 2, out); return;
  }
}

// `s` in double quotes (escapes of the header). Runs of characters written
// as they are go out in one append each.
void write_double_quoted(std::string_view s, YamlOut& out) {
  out.room(s.size() + 2);
  out.put('"');
  std::size_t run = 0;
  for (std::size_t i = next_to_look_at(s, 0, '"', '\\'); i < s.size(); i = next_to_look_at(s, i, '"', '\\')) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.put(s.substr(run, i - run));
      write_ascii_escape(c, out);
      run = ++i;
      continue;
    }
    const text::Char ch = text::decode_char(s, i);
    if (quoted_non_ascii(ch.cp)) {
      i += ch.size;
      continue;
    }
    out.put(s.substr(run, i - run));
    if (ch.cp == text::kInvalidChar) {
      out.put("\xEF\xBF\xBD");
    } else if (ch.cp <= 0xFF) {
      write_hex_escape('x', ch.cp, 2, out);
    } else {
      write_hex_escape('u', ch.cp, 4, out);
    }
    i += ch.size;
    run = i;
  }
  out.put(s.substr(run));
  out.put('"');
}

void write_string(std::string_view s, LineStart line_start, YamlOut& out) {
  if (writes_plain(s, line_start)) {
    out.put(s);
  } else {
    write_double_quoted(s, out);
  }
}

template <class Int>
void write_integer(Int v, YamlOut& out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void write_float(double d, YamlOut& out) {
  if (std::isnan(d)) {
    out.put(".nan");
    return;
  }
  if (std::isinf(d)) {
    out.put(d < 0 ? "-.inf" : ".inf");
    return;
  }
  std::string& text = out.number;
  text.clear();
  format_float(d, text);
  std::size_t e = text.find('e');
  if (e != std::string::npos) {
    if (text.find('.') == std::string::npos) {
      text.insert(e, ".0");
      e += 2;
    }
    if (text[e + 1] != '-') text.insert(e + 1, 1, '+');
  }
  out.put(text);
}

// Where a value goes: a document of its own, after "key:", after "-", or
// after the ":" of an explicit key.
enum class Slot { Document, MapValue, SeqItem, ExplicitValue };

// A line feed and the blanks of the deepest indentation but one, so that a
// new line is one append.
constexpr std::size_t kIndentedLineSize = 2 * kYamlMaxDepth + 1;
constexpr auto kIndentedLine = [] {
  std::array<char, kIndentedLineSize> line{};
  line.fill(' ');
  line[0] = '\n';
  return line;
}();

void new_line(std::size_t column, YamlOut& out) {
  if (column < kIndentedLineSize) {
    out.put(std::string_view(kIndentedLine.data(), column + 1));
  } else {
    out.put('\n');
    out.put(column, ' ');
  }
}

// The layout is written once, over a `Node`: a parsed value (`TreeNode`)
// or the value at a place of a JSON text (`TextNode`). A node tells whether
// it is a non-empty array or object (a block collection) and which of the
// two; writes itself when it is not one (a scalar, "[]" or "{}", false when
// that empty collection is too deep); and hands out its items, or its keys
// and members, in order, to a function that returns false to stop. A text
// node is read as it is handed out, so each is handed out once, in order.

template <class Node>
bool write_value(Node value, std::size_t depth, std::size_t column, Slot slot, YamlOut& out);

// "key:" and the value of a member whose key starts at `column`, the value
// at `depth`.
template <class Node>
bool write_member(std::string_view key, Node value, std::size_t depth, std::size_t column, YamlOut& out) {
  const std::size_t at = out.size();
  write_string(key, column == 0 ? LineStart::Key : LineStart::No, out);
  if (out.size() - at > kLongestImplicitKey) {
    out.insert(at, "? ");
    new_line(column, out);
    out.put(':');
    return write_value(value, depth, column, Slot::ExplicitValue, out);
  }
  out.put(':');
  return write_value(value, depth, column, Slot::MapValue, out);
}

// `column` is that of the entry holding the value (its key, its "-" or its
// ":"); a nested block collection is two columns further in.
template <class Node>
bool write_value(Node value, std::size_t depth, std::size_t column, Slot slot, YamlOut& out) {
  if (!value.is_block_collection()) {
    if (slot != Slot::Document) out.put(' ');
    return value.write_flat(slot == Slot::Document ? LineStart::Document : LineStart::No, depth, out);
  }
  if (depth >= kYamlMaxDepth) return false;
  const std::size_t inner = slot == Slot::Document ? 0 : column + 2;
  // A mapping right after "-" starts on that line, and so does anything
  // after an explicit key's ":"; anything else nested starts on the next.
  const bool same_line = (slot == Slot::SeqItem && value.is_object()) || slot == Slot::ExplicitValue;
  bool first = true;
  auto start_entry = [&] {
    if (first && same_line) {
      out.put(' ');
    } else if (!first || slot != Slot::Document) {
      new_line(inner, out);
    }
    first = false;
  };
  if (!value.is_object()) {
    return value.for_each_item([&](Node item) {
      start_entry();
      out.put('-');
      return write_value(item, depth + 1, inner, Slot::SeqItem, out);
    });
  }
  return value.for_each_member([&](std::string_view key, Node member) {
    start_entry();
    return write_member(key, member, depth + 1, inner, out);
  });
}

// An empty array or object, or a scalar, as it is written flat.
bool write_empty_collection(bool object, std::size_t depth, YamlOut& out) {
  if (depth >= kYamlMaxDepth) return false;
  out.put(object ? "{}" : "[]");
  return true;
}

void write_number(const JsonNumber& n, YamlOut& out) {
  if (const auto* u = std::get_if<std::uint64_t>(&n.v)) {
    write_integer(*u, out);
  } else if (const auto* i = std::get_if<std::int64_t>(&n.v)) {
    write_integer(*i, out);
  } else {
    write_float(std::get<double>(n.v), out);
  }
}

// The length of the number at `text[i]` when it is written as it stands
// (its text is the one `write_number` gives for its value), else 0: an
// integer of at most 18 digits other than "-0" (the float -0.0), or a
// float without exponent whose digits are the shortest that read back as
// its value and stand where `format_float` puts them: at most 15
// significant digits (no two such decimals read as one double, so they are
// its shortest), no zero ending the fraction unless it is the one zero of
// "12.0", at most 15 digits before the point, at most four zeros after
// "0." before the first significant one. Any other number, and anything
// that is not one, gives 0.
std::size_t number_written_as_is(std::string_view text, std::size_t i) {
  const std::size_t start = i;
  const std::size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < n && is_digit(text[i])) ++i;
  const std::size_t int_digits = i - int_start;
  if (int_digits == 0) return 0;
  const bool zero_int = text[int_start] == '0';
  if (zero_int && int_digits > 1) return 0;
  if (i == n || (text[i] != '.' && text[i] != 'e' && text[i] != 'E')) {
    if (int_digits > 18 || (zero_int && i - start == 2)) return 0;
    return i - start;
  }
  if (text[i] != '.') return 0;
  const std::size_t frac_start = ++i;
  while (i < n && is_digit(text[i])) ++i;
  const std::size_t frac_digits = i - frac_start;
  if (frac_digits == 0 || (i < n && (text[i] == 'e' || text[i] == 'E'))) return 0;
  if (frac_digits == 1 && text[frac_start] == '0') return int_digits <= 15 ? i - start : 0;
  if (text[i - 1] == '0') return 0;
  if (!zero_int) return int_digits + frac_digits <= 15 ? i - start : 0;
  std::size_t zeros = 0;
  while (text[frac_start + zeros] == '0') ++zeros;
  return zeros <= 4 && frac_digits - zeros <= 15 ? i - start : 0;
}

// A parsed value.
class TreeNode {
 public:
  explicit TreeNode(const Json& value) : value_(&value) {}

  bool is_block_collection() const { return (value_->is_array() || value_->is_object()) && !value_->empty(); }
  bool is_object() const { return value_->is_object(); }

  bool write_flat(LineStart line_start, std::size_t depth, YamlOut& out) const {
    switch (value_->type()) {
      case Json::value_t::boolean:
        out.put(value_->get_ref<const Json::boolean_t&>() ? "true" : "false");
        return true;
      case Json::value_t::number_integer:
        write_integer(value_->get_ref<const Json::number_integer_t&>(), out);
        return true;
      case Json::value_t::number_unsigned:
        write_integer(value_->get_ref<const Json::number_unsigned_t&>(), out);
        return true;
      case Json::value_t::number_float:
        write_float(value_->get_ref<const Json::number_float_t&>(), out);
        return true;
      case Json::value_t::string:
        write_string(value_->get_ref<const std::string&>(), line_start, out);
        return true;
      case Json::value_t::array:
        return write_empty_collection(false, depth, out);
      case Json::value_t::object:
        return write_empty_collection(true, depth, out);
      default:  // null; binary and discarded values, which the JSON writer shows as null too
        out.put("null");
        return true;
    }
  }

  template <class Item>
  bool for_each_item(Item&& item) const {
    for (const Json& v : value_->get_ref<const Json::array_t&>()) {
      if (!item(TreeNode(v))) return false;
    }
    return true;
  }

  template <class Member>
  bool for_each_member(Member&& member) const {
    for (const auto& [key, v] : value_->get_ref<const Json::object_t&>()) {
      if (!member(std::string_view(key), TreeNode(v))) return false;
    }
    return true;
  }

 private:
  const Json* value_;
};

// The reading of one JSON text for `TextNode`s: the cursor, the buffers
// its strings are decoded into, and the keys of the objects open at the
// cursor, to find a repeated one. Each step is checked as it is read:
// strings, numbers and literals by the cursor's own reads, the structure
// by its bytes, nesting as the parser counts it. A step that fails ends
// the writing, and the text is then parsed, for the parser's error.
class TextWalk {
 public:
  explicit TextWalk(std::string_view text) : cursor_(text) {}

  TextCursor& cursor() { return cursor_; }
  std::string& scratch() { return scratch_; }
  std::string& key_scratch() { return key_scratch_; }

  // The byte after the blanks at the cursor (-1 at the end), consumed.
  int take() {
    cursor_.skip_blanks();
    const int c = cursor_.peek();
    cursor_.advance();
    return c;
  }

  // Whether a lexical read went well; a failed one ends the writing.
  template <class T>
  bool ok(const JsonResult<T>& step) {
    failed_ |= !step.has_value();
    return step.has_value();
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

  // Nesting, as the parser counts it: the bracket that would open level
  // `TextCursor::kNestingBudget` fails (the parser's "recursion limit
  // exceeded"), empty or not.
  bool enter() { return ++open_ < TextCursor::kNestingBudget || fail(); }
  void leave() { --open_; }

  // The keys of the object being read are kept in one buffer, the members
  // of each open object above those of the objects around it.
  struct KeyPlace {
    std::size_t at;
    std::size_t size;
  };
  std::string& keys() { return keys_; }
  std::vector<KeyPlace>& key_places() { return key_places_; }

  // An object repeated a key: the parsed value keeps one member for it, in
  // the first one's place, which a writer that goes forward cannot know.
  bool repeated_key = false;

 private:
  TextCursor cursor_;
  std::string scratch_;
  std::string key_scratch_;
  std::string keys_;
  std::vector<KeyPlace> key_places_;
  bool failed_ = false;
  int open_ = 0;
};

// The value whose first byte (or blanks before it) the walk's cursor is on.
class TextNode {
 public:
  explicit TextNode(TextWalk& walk) : walk_(&walk) {
    walk.cursor().skip_blanks();
    first_ = walk.cursor().peek();
  }

  bool is_object() const { return first_ == '{'; }

  bool is_block_collection() const {
    if (first_ != '[' && first_ != '{') return false;
    // Looked at without being read: blanks, then the closing bracket or not.
    const std::string_view text = walk_->cursor().text();
    std::size_t i = walk_->cursor().consumed() + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    return i < text.size() && text[i] != (first_ == '[' ? ']' : '}');
  }

  bool write_flat(LineStart line_start, std::size_t depth, YamlOut& out) const {
    TextCursor& c = walk_->cursor();
    switch (first_) {
      case 'n':
        return literal("null", out);
      case 't':
        return literal("true", out);
      case 'f':
        return literal("false", out);
      case '"': {
        auto s = c.parse_string(walk_->scratch());
        if (!walk_->ok(s)) return false;
        write_string(*s, line_start, out);
        return true;
      }
      case '[':
      case '{':
        if (!walk_->enter()) return false;
        walk_->leave();
        c.advance();
        if (walk_->take() != (first_ == '[' ? ']' : '}')) return walk_->fail();
        return write_empty_collection(first_ == '{', depth, out);
      default: {
        if (first_ != '-' && !is_digit(static_cast<char>(first_))) return walk_->fail();
        // Most numbers are written as they stand, without the conversions.
        if (const std::size_t size = number_written_as_is(c.text(), c.consumed())) {
          out.put(c.text().substr(c.consumed(), size));
          c.advance(size);
          return true;
        }
        auto n = c.parse_number();
        if (!walk_->ok(n)) return false;
        write_number(*n, out);
        return true;
      }
    }
  }

  template <class Item>
  bool for_each_item(Item&& item) const {
    if (!walk_->enter()) return false;
    walk_->cursor().advance();  // '['
    for (;;) {
      if (!item(TextNode(*walk_))) return false;
      const int next = walk_->take();
      if (next == ']') {
        walk_->leave();
        return true;
      }
      if (next != ',') return walk_->fail();
    }
  }

  template <class Member>
  bool for_each_member(Member&& member) const {
    TextCursor& c = walk_->cursor();
    std::string& keys = walk_->keys();
    std::vector<TextWalk::KeyPlace>& places = walk_->key_places();
    const std::size_t keys_base = keys.size();
    const std::size_t base = places.size();
    // This object's keys leave the buffers with it, however it ends.
    struct Restore {
      std::string& keys;
      std::vector<TextWalk::KeyPlace>& places;
      std::size_t keys_base, base;
      ~Restore() {
        keys.resize(keys_base);
        places.resize(base);
      }
    } restore{keys, places, keys_base, base};
    struct KeyAt {
      const std::string* keys;
      const std::vector<TextWalk::KeyPlace>* places;
      std::size_t base;
      std::string_view operator()(std::size_t i) const {
        const TextWalk::KeyPlace& p = (*places)[base + i];
        return std::string_view(*keys).substr(p.at, p.size);
      }
    };
    json_detail::KeyIndex<KeyAt> index(KeyAt{&keys, &places, base});

    if (!walk_->enter()) return false;
    c.advance();  // '{'
    for (;;) {
      c.skip_blanks();
      if (c.peek() != '"') return walk_->fail();
      auto key = c.parse_string(walk_->key_scratch());
      if (!walk_->ok(key)) return false;
      if (index.find(*key, places.size() - base) != json_detail::KeyIndex<KeyAt>::npos) {
        walk_->repeated_key = true;
        return false;
      }
      places.push_back({keys.size(), key->size()});
      keys.append(*key);
      if (walk_->take() != ':') return walk_->fail();
      if (!member(*key, TextNode(*walk_))) return false;
      const int next = walk_->take();
      if (next == '}') {
        walk_->leave();
        return true;
      }
      if (next != ',') return walk_->fail();
    }
  }

 private:
  bool literal(std::string_view word, YamlOut& out) const {
    auto r = walk_->cursor().parse_literal(word);
    if (!walk_->ok(r)) return false;
    out.put(word);
    return true;
  }

  TextWalk* walk_;
  int first_;
};

// "recursion limit exceeded", without a position.
std::unexpected<JsonError> too_deep() { return std::unexpected(JsonError{std::string(json_texts::kRecursionLimit)}); }

// Writes with `write` (given the walk) the value of `json_text` read as it
// is written; when the text is not the walk's to follow (an object repeats
// a key) or fails, the text is parsed, and `write_tree` writes the parsed
// value, as for any value. Nothing is left written on an error.
template <class WriteText, class WriteTree>
JsonResult<void> write_from_text(std::string_view json_text, YamlOut& out, WriteText&& write, WriteTree&& write_tree) {
  const std::size_t at = out.size();
  TextWalk walk(json_text);
  if (write(walk)) {
    walk.cursor().skip_blanks();
    if (walk.cursor().at_end()) return {};
    walk.fail();
  }
  out.cut(at);
  if (!walk.repeated_key && !walk.failed()) return too_deep();
  JsonResult<Json> parsed = parse_json(json_text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (write_tree(*parsed)) return {};
  out.cut(at);
  return too_deep();
}

}  // namespace

JsonResult<void> write_yaml(const Json& value, std::string& text) {
  YamlOut out(text);
  const std::size_t at = out.size();
  if (write_value(TreeNode(value), 0, 0, Slot::Document, out)) return {};
  out.cut(at);
  return too_deep();
}

JsonResult<std::string> write_yaml(const Json& value) {
  std::string out;
  if (JsonResult<void> written = write_yaml(value, out); !written) return std::unexpected(std::move(written.error()));
  return out;
}

JsonResult<void> write_yaml_member(std::string_view key, const Json& value, std::string& text) {
  YamlOut out(text);
  const std::size_t at = out.size();
  if (write_member(key, TreeNode(value), 1, 0, out)) return {};
  out.cut(at);
  return too_deep();
}

JsonResult<void> write_yaml_of_text(std::string_view json_text, std::string& text) {
  YamlOut out(text);
  return write_from_text(
      json_text, out, [&](TextWalk& walk) { return write_value(TextNode(walk), 0, 0, Slot::Document, out); },
      [&](const Json& value) { return write_value(TreeNode(value), 0, 0, Slot::Document, out); });
}

JsonResult<void> write_yaml_member_of_text(std::string_view key, std::string_view json_text, std::string& text) {
  YamlOut out(text);
  return write_from_text(
      json_text, out, [&](TextWalk& walk) { return write_member(key, TextNode(walk), 1, 0, out); },
      [&](const Json& value) { return write_member(key, TreeNode(value), 1, 0, out); });
}

}  // namespace orvalin
