/*
 * Reads block bodies written as object-like literals. `Parser` is a recursive reader over
 * `Tokenizer` for strings, numbers, booleans, null, arrays, objects, calls written as `name(key =
 * value)` and runs of bare words. `IndentedReader` reads "key: value" lines nested by indentation,
 * with '-' items. `assignment_fields` picks between the two readings, and `Ctx` carries the shared
 * nesting depth, bounded by `DepthGuard`, and how far each reading looked. The `grammar_trace`
 * functions report that reach in body offsets. `GrowingBraceless` and `GrowingBraced` reread a
 * body that grows at its end, resuming from a boundary saved within its stable prefix instead of
 * from the start.
 */
#include "block-parser/ts_object.h"

#include <algorithm>
#include <variant>

#include "block-parser/internal/grammar_trace.h"
#include "block-parser/internal/tokenizer.h"
#include "json/utf8.h"

namespace orvalin {
namespace {

// Fixed error texts; "{}" marks the inserted token, line or inner error.
enum class Err {
  UnexpectedToken,
  ExpectedEquals,
  ExpectedKey,
  ExpectedArgumentName,
  NestedValue,
  UnexpectedIndentation,
  UnexpectedArrayItem,
  ExpectedPair,
  TooDeep,
  ValueNotEnded,
  TrailingText,
};

// Indexed by the `Err` value, so this order must match the enum's order.
constexpr std::string_view kErrorTexts[] = {
    "Unexpected token: {}",
    "Expected '=' or ':', got: {}",
    "Expected key, got: {}",
    "Expected argument name, got: {}",
    "Failed to parse nested JSON value: {}",
    "Unexpected indentation near '{}'",
    "Unexpected array item near '{}'",
    "Expected 'key: value' or 'key = value' pair near '{}'",
    "Nesting deeper than 128 levels",
    "Expected ',' after a value, got: {}",
    "Unexpected text after the fields: {}",
};

// Only the first "{}" is replaced. A text without one, such as TooDeep's, ignores `arg`.
std::string error_text(Err e, std::string_view arg = {}) {
  std::string_view t = kErrorTexts[static_cast<int>(e)];
  const std::size_t at = t.find("{}");
  if (at == std::string_view::npos) return std::string(t);
  std::string out(t.substr(0, at));
  out += arg;
  out += t.substr(at + 2);
  return out;
}

// State shared by one reading of a body: the nesting depth, whether the
// bound was passed (which no text fallback may hide), and how far the
// indented reader looked.
struct Ctx {
  int depth = 0;
  // Once set, it stays set for the whole reading.
  bool too_deep = false;
  std::size_t line_reach = 0;  // end offset of the furthest line looked at
  bool lines_end = false;      // looked past the last line
  // A bracketed value below a key that took in every line to the end of the
  // text and did not read: where its first line begins, and the nesting
  // depth it was read at.
  std::optional<std::size_t> open_literal_from;
  int open_literal_depth = 0;
};

// Counts one nesting level for its lifetime. The destructor decrements even when the bound was
// passed, so early error returns keep `depth` balanced.
class DepthGuard {
 public:
  explicit DepthGuard(Ctx& ctx) : ctx_(ctx) {
    ok_ = ++ctx_.depth <= kMaxBodyNesting;
    if (!ok_) ctx_.too_deep = true;
  }
  ~DepthGuard() { --ctx_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  Ctx& ctx_;
  bool ok_;
};

// Tokens that can be part of a run of bare words.
bool is_word_token(TokenKind k) {
  return k == TokenKind::Identifier || k == TokenKind::NumberLiteral || k == TokenKind::BooleanLiteral ||
         k == TokenKind::Null;
}

using grammar_trace::EntryBoundary;
using grammar_trace::OpenContainer;

// Collects the boundaries of one reading that lie before `limit`, and the
// entries set after `skip` of them, so that the map at the last boundary
// can be rebuilt without copying it at every boundary.
struct BoundaryLog {
  // Boundaries are logged only while the tokenizer's furthest read is below this offset, so
  // everything up to a boundary depends only on these bytes.
  std::size_t limit = 0;
  std::optional<EntryBoundary> last;
  // Each key and value set after the reading began, in order. A boundary's count says how many of
  // them came before it.
  std::vector<ASTMap::Entry> sets;
};

class Parser {
 public:
  // Reads the first token at once, so `cur_` always holds the next unconsumed token.
  Parser(std::string_view text, Ctx& ctx, bool close_at_end) : tok_(text, close_at_end), ctx_(ctx) { advance(); }
  // Resumes a reading of a text that begins as the one `at` was taken in.
  Parser(std::string_view text, Ctx& ctx, const EntryBoundary& at) : tok_(text, false), cur_(at.cur), ctx_(ctx) {
    // The saved token becomes `cur_` as it was, so no advance is needed after restoring the
    // tokenizer.
    tok_.resume(at.state, at.furthest);
  }

  GrammarResult<ASTValue> parse_value() {
    switch (cur_.kind) {
      case TokenKind::StringLiteral: {
        ASTValue v = ASTValue::string(std::move(cur_.text));
        advance();
        return v;
      }
      case TokenKind::NumberLiteral: {
        ASTValue v = ASTValue::number(cur_.number, std::move(cur_.text));
        advance();
        return v;
      }
      case TokenKind::BooleanLiteral: {
        ASTValue v = ASTValue::boolean(cur_.boolean);
        advance();
        return v;
      }
      case TokenKind::Null:
        advance();
        return ASTValue::null();
      case TokenKind::OpenBracket:
        return parse_array();
      case TokenKind::OpenBrace: {
        DepthGuard guard(ctx_);
        // Each object opened by "{" counts one level against the bound.
        if (!guard.ok()) return std::unexpected(error_text(Err::TooDeep));
        advance();
        // An object missing its "}" ends quietly at the end of the text.
        auto map = parse_entries(false, false);
        if (!map) return std::unexpected(std::move(map.error()));
        return ASTValue::object(std::move(*map));
      }
      case TokenKind::Identifier:
        // An identifier is either a call name or the first of some bare words.
        return parse_word();
      default:
        // Closers, commas, Equals and Eof cannot begin a value.
        return std::unexpected(error_text(Err::UnexpectedToken, token_debug_text(cur_)));
    }
  }

  // Entries of an object (after its "{") or of a call (after its "("), up to
  // the closing token or the end. `strict`: each value must be followed by a
  // comma, the closing token or the end.
  GrammarResult<ASTMap> parse_entries(bool call, bool strict, ASTMap map = {}, BoundaryLog* log = nullptr) {
    // `map` lets a resumed reading go on with the entries collected before its boundary.
    const TokenKind closer = call ? TokenKind::CloseParen : TokenKind::CloseBrace;
    while (true) {
      // Records the boundary before each step: tokenizer state, reach, current token and how many
      // sets came before.
      if (log != nullptr && tok_.furthest() < log->limit) {
        log->last = EntryBoundary{tok_.state(), tok_.furthest(), cur_, log->sets.size()};
      }
      if (cur_.kind == closer) {
        advance();
        break;
      }
      // Eof ends the entries without error, so a text cut short still reads.
      if (cur_.kind == TokenKind::Eof) break;
      // Commas are skipped, so leading, repeated or missing commas are all accepted.
      if (cur_.kind == TokenKind::Comma) {
        advance();
        continue;
      }
      // Keys are identifiers or strings only. A number key fails here.
      if (cur_.kind != TokenKind::Identifier && cur_.kind != TokenKind::StringLiteral) {
        return std::unexpected(
            error_text(call ? Err::ExpectedArgumentName : Err::ExpectedKey, token_debug_text(cur_)));
      }
      std::string key = std::move(cur_.text);
      advance();
      if (cur_.kind != TokenKind::Equals) {
        return std::unexpected(error_text(Err::ExpectedEquals, token_debug_text(cur_)));
      }
      advance();
      auto value = parse_value();
      if (!value) return std::unexpected(std::move(value.error()));
      // Strict mode rejects pairs separated only by spaces: "a=1 b=2" fails at "b", while the
      // lenient reading gives a=1 and b=2.
      if (strict && cur_.kind != TokenKind::Comma && cur_.kind != closer && cur_.kind != TokenKind::Eof) {
        return std::unexpected(error_text(Err::ValueNotEnded, token_debug_text(cur_)));
      }
      if (log != nullptr) log->sets.emplace_back(key, *value);
      map.set(std::move(key), std::move(*value));
    }
    return map;
  }

  // The next value when it is no array, object or call; the opening of
  // one ("[", "{", or a word and "(") is read and reported instead.
  struct Opening {
    grammar_trace::OpenContainer::Kind kind;
    std::string name;  // a call's
  };
  // Used by the incremental braced reader: an opening is consumed and reported instead of read
  // recursively, so the caller keeps its own stack of open containers.
  GrammarResult<std::variant<ASTValue, Opening>> value_or_opening() {
    using Kind = grammar_trace::OpenContainer::Kind;
    switch (cur_.kind) {
      case TokenKind::OpenBracket:
        advance();
        return Opening{Kind::Array, {}};
      case TokenKind::OpenBrace:
        advance();
        return Opening{Kind::Object, {}};
      case TokenKind::Identifier: {
        std::string name = std::move(cur_.text);
        // The span is saved before advancing, because `cur_` then holds the following token.
        const std::size_t begin = cur_.begin;
        const std::size_t end = cur_.end;
        advance();
        if (cur_.kind == TokenKind::OpenParen) {
          advance();
          return Opening{Kind::Call, std::move(name)};
        }
        return bare_words(begin, end);
      }
      default: {
        auto v = parse_value();
        if (!v) return std::unexpected(std::move(v.error()));
        return std::move(*v);
      }
    }
  }

  void known_word(std::size_t begin, std::size_t end) { tok_.known_word(begin, end); }
  std::optional<Tokenizer::OpenWord> open_word() const { return tok_.open_word(); }
  void skip() { advance(); }
  bool at_end() const { return cur_.kind == TokenKind::Eof; }
  const Token& current() const { return cur_; }
  Token& current() { return cur_; }
  Tokenizer::State state() const { return tok_.state(); }
  std::size_t furthest() const { return tok_.furthest(); }

 private:
  void advance() { cur_ = tok_.next_token(); }

  GrammarResult<ASTValue> parse_array() {
    DepthGuard guard(ctx_);
    if (!guard.ok()) return std::unexpected(error_text(Err::TooDeep));
    advance();
    std::vector<ASTValue> items;
    while (true) {
      if (cur_.kind == TokenKind::CloseBracket) {
        advance();
        break;
      }
      if (cur_.kind == TokenKind::Eof) break;
      if (cur_.kind == TokenKind::Comma) {
        advance();
        continue;
      }
      auto item = parse_value();
      // An item's error is returned unchanged.
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return ASTValue::array(std::move(items));
  }

  GrammarResult<ASTValue> parse_word() {
    std::string name = std::move(cur_.text);
    const std::size_t begin = cur_.begin;
    std::size_t end = cur_.end;
    advance();
    if (cur_.kind == TokenKind::OpenParen) {
      DepthGuard guard(ctx_);
      // A call counts one level against the bound. Its arguments are read as entries closed by
      // ")".
      if (!guard.ok()) return std::unexpected(error_text(Err::TooDeep));
      advance();
      auto args = parse_entries(true, false);
      if (!args) return std::unexpected(std::move(args.error()));
      return ASTValue::call(std::move(name), std::move(*args));
    }
    return bare_words(begin, end);
  }

  // Bare words: the source text from the first word (at `begin`, ending at
  // `end`) to the last one, so that punctuation, non-ASCII letters and
  // spacing stay as written.
  ASTValue bare_words(std::size_t begin, std::size_t end) {
    // Every word token joins the run, so "version 2 beta" is one string.
    while (is_word_token(cur_.kind)) {
      if (cur_.kind == TokenKind::Identifier) {
        // Looks one token ahead and restores, so a word followed by ':' or '=' is left as the next
        // key. For example, in "a: big red b: 1" the value of a is "big red".
        const Tokenizer::State saved = tok_.state();
        const TokenKind after = tok_.next_token().kind;
        tok_.restore(saved);
        if (after == TokenKind::Equals) break;  // the next key
      }
      end = cur_.end;
      advance();
    }
    // The value is the source slice, so the spacing and punctuation between the words are kept.
    return ASTValue::string(std::string(tok_.text().substr(begin, end - begin)));
  }

  Tokenizer tok_;
  Token cur_;
  Ctx& ctx_;
};

// The value of `text` when a literal reading takes in all of it.
std::optional<ASTValue> literal_whole(std::string_view text, Ctx& ctx) {
  // Any token left after the first value makes the reading fail. Its errors are dropped, though a
  // depth overflow still marks `ctx`.
  Parser p(text, ctx, false);
  auto v = p.parse_value();
  if (!v || !p.at_end()) return std::nullopt;
  return std::move(*v);
}

// `text` read as the entries of an object literal whose braces are left out.
GrammarResult<ASTMap> parse_braceless(std::string_view text, Ctx& ctx, bool strict, std::size_t* reach) {
  // The end of the text yields a closing brace, so the entries end there as an object's would.
  Parser p(text, ctx, true);
  GrammarResult<ASTMap> out;
  {
    // The implicit object around the entries counts as one nesting level.
    DepthGuard guard(ctx);
    if (!guard.ok()) {
      out = std::unexpected(error_text(Err::TooDeep));
    } else {
      out = p.parse_entries(false, strict);
      // Strict mode also rejects anything after a real "}", e.g. "a=1 } b=2" fails at "b".
      if (out && strict && !p.at_end()) {
        out = std::unexpected(error_text(Err::TrailingText, token_debug_text(p.current())));
      }
    }
  }
  // Reach is reported even when the reading failed.
  if (reach) *reach = p.furthest();
  return out;
}

bool starts_with_any(std::string_view s, std::string_view chars) {
  return !s.empty() && chars.find(s.front()) != std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Indented lines.

using Lines = std::vector<IndentedLine>;

// Each method takes `idx` by reference and leaves it past the lines it consumed. Every line lookup
// goes through `at`, which records how far the reading looked.
class IndentedReader {
 public:
  IndentedReader(const Lines& lines, Ctx& ctx) : lines_(lines), ctx_(ctx) {}

  GrammarResult<ASTMap> object(std::size_t& idx, std::size_t indent) {
    DepthGuard guard(ctx_);
    if (!guard.ok()) return std::unexpected(error_text(Err::TooDeep));
    ASTMap map;
    while (const IndentedLine* l = at(idx)) {
      // A shallower line ends the object without being consumed, and a deeper one is an error.
      if (l->indent < indent) break;
      if (l->indent > indent) return std::unexpected(error_text(Err::UnexpectedIndentation, l->text));
      // A lone closing bracket line is consumed and ends the object.
      if (l->text == "}" || l->text == "]") {
        ++idx;
        break;
      }
      if (l->text.starts_with('-')) return std::unexpected(error_text(Err::UnexpectedArrayItem, l->text));
      const auto kv = split_key_value(l->text);
      if (!kv) return std::unexpected(error_text(Err::ExpectedPair, l->text));
      // `idx` moves past the key's line first, so a nested value starts at the next line.
      ++idx;
      auto value = line_value(idx, *l, kv->second);
      if (!value) return std::unexpected(std::move(value.error()));
      map.set(std::string(kv->first), std::move(*value));
    }
    return map;
  }

  GrammarResult<ASTValue> nested_value(std::size_t& idx, std::size_t parent_indent) {
    const IndentedLine* l = at(idx);
    // A key with nothing after its separator and nothing below it is null.
    if (!l || l->indent < parent_indent) return ASTValue::null();
    if (l->indent == parent_indent) {
      // At the same indentation, only a bracket line continues the key's value. Any other line is
      // left as the next key.
      if (!starts_with_any(l->text, "[{")) return ASTValue::null();
      return nested_literal(idx, parent_indent);
    }
    if (l->text.starts_with('-')) {
      auto items = array(idx, l->indent);
      if (!items) return std::unexpected(std::move(items.error()));
      return ASTValue::array(std::move(*items));
    }
    if (starts_with_any(l->text, "[{")) return nested_literal(idx, l->indent);
    // Deeper lines that are neither items nor brackets form an object at their own indentation.
    auto map = object(idx, l->indent);
    if (!map) return std::unexpected(std::move(map.error()));
    return ASTValue::object(std::move(*map));
  }

  GrammarResult<std::vector<ASTValue>> array(std::size_t& idx, std::size_t indent) {
    DepthGuard guard(ctx_);
    if (!guard.ok()) return std::unexpected(error_text(Err::TooDeep));
    std::vector<ASTValue> items;
    while (const IndentedLine* l = at(idx)) {
      if (l->indent < indent) break;
      if (l->indent > indent) return std::unexpected(error_text(Err::UnexpectedIndentation, l->text));
      // A line at the same indentation that is not an item ends the array without being consumed.
      if (!l->text.starts_with('-')) break;
      const std::string_view r = text::trim_start(l->text.substr(1));
      ++idx;
      auto item = array_item(idx, *l, r);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
    return items;
  }

 private:
  const IndentedLine* at(std::size_t idx) {
    if (idx >= lines_.size()) {
      // Looking past the last line is recorded, so the reach covers the whole text.
      ctx_.lines_end = true;
      return nullptr;
    }
    // The line counts as looked at even when the caller then rejects it.
    ctx_.line_reach = std::max(ctx_.line_reach, lines_[idx].end);
    return &lines_[idx];
  }

  // The literal at `value`, or the text itself when a literal reading does
  // not take in all of it.
  GrammarResult<ASTValue> literal_or_text(std::string_view value) {
    if (auto v = literal_whole(value, ctx_)) return std::move(*v);
    // A depth overflow must fail the reading instead of falling back to plain text.
    if (ctx_.too_deep) return std::unexpected(error_text(Err::TooDeep));
    return ASTValue::string(std::string(value));
  }

  // Value text V on a key's line `l` (idx is past `l`).
  GrammarResult<ASTValue> line_value(std::size_t& idx, const IndentedLine& l, std::string_view v) {
    // `v` is the trimmed text after the separator. When it is empty, the value comes from the
    // lines below.
    if (v.empty()) return nested_value(idx, l.indent);
    if (starts_with_any(v, "[{")) {
      // Collects every deeper line, plus one closing bracket line at the key's own indentation,
      // joined by newlines. For example "a: [1," then "  2" then "]" gives "[1,\n2\n]".
      std::string collected(v);
      while (const IndentedLine* d = at(idx)) {
        if (d->indent > l.indent) {
          collected += '\n';
          collected += d->text;
          ++idx;
        } else {
          if (d->indent == l.indent && (d->text == "]" || d->text == "}")) {
            collected += '\n';
            collected += d->text;
            ++idx;
          }
          break;
        }
      }
      return literal_or_text(collected);
    }
    if (starts_with_any(v, "\"'")) return literal_or_text(v);
    // A value opening with "(" is always kept as text.
    if (v.starts_with('(')) return ASTValue::string(std::string(v));
    if (v == "true") return ASTValue::boolean(true);
    if (v == "false") return ASTValue::boolean(false);
    if (v == "null") return ASTValue::null();
    // Numbers are read as literals, but "3 apples" has a token after the number and stays text.
    if (v.starts_with('-') || (v.front() >= '0' && v.front() <= '9')) return literal_or_text(v);
    // Only a call that takes in the whole value replaces the text. "f(x=1)" becomes a call, while
    // "see (below)" fails as a call and stays text.
    if (v.find('(') != std::string_view::npos) {
      auto lit = literal_whole(v, ctx_);
      if (ctx_.too_deep) return std::unexpected(error_text(Err::TooDeep));
      if (lit && lit->is_call()) return std::move(*lit);
    }
    return ASTValue::string(std::string(v));
  }

  // A bracketed value below a key: the lines from `idx` whose indentation is
  // at least `min_indent`, read as one literal.
  GrammarResult<ASTValue> nested_literal(std::size_t& idx, std::size_t min_indent) {
    // Takes lines until one is shallower than `min_indent`. `to_end` stays true when the lines ran
    // out first.
    std::string collected;
    const std::size_t from = lines_[idx].begin;
    bool to_end = true;
    while (const IndentedLine* d = at(idx)) {
      if (d->indent < min_indent) {
        to_end = false;
        break;
      }
      if (!collected.empty()) collected += '\n';
      collected += d->text;
      ++idx;
    }
    // The depth is taken before reading, so the trace can name the level at which the literal
    // stood.
    const int depth = ctx_.depth;
    Parser p(collected, ctx_, false);
    // Only the first value is read. Tokens after it in the collected text are not checked.
    auto v = p.parse_value();
    if (!v) {
      // A failed literal that ran to the end of the text is recorded in `ctx` with the offset of
      // its first line.
      if (to_end) {
        ctx_.open_literal_from = from;
        ctx_.open_literal_depth = depth;
      }
      return std::unexpected(error_text(Err::NestedValue, v.error()));
    }
    return v;
  }

  GrammarResult<ASTValue> array_item(std::size_t& idx, const IndentedLine& l, std::string_view r) {
    // An item with nothing after its dash takes its value from the lines below.
    if (r.empty()) return nested_value(idx, l.indent);
    if (starts_with_any(r, "[{")) {
      const IndentedLine* d = at(idx);
      if (d && d->indent > l.indent) {
        // "- {" with deeper lines is an object spread over those lines. A bare "- [" with deeper
        // lines takes those lines as '-' items, then an optional "]" line.
        if (r.starts_with('{')) return object_item(idx, l, *d, r);
        if (r == "[") {
          auto items = array(idx, d->indent);
          if (!items) return std::unexpected(std::move(items.error()));
          skip_closing_line(idx, l, "]");
          return ASTValue::array(std::move(*items));
        }
      }
      // Otherwise only the item's own text is read, as a literal or as text.
      return literal_or_text(r);
    }
    if (const auto kv = split_key_value(r)) {
      ASTMap map;
      // The first value uses `literal_or_text`, so a bare word stays text and numbers or quoted
      // strings are read.
      auto first = kv->second.empty() ? nested_value(idx, l.indent) : literal_or_text(kv->second);
      if (!first) return first;
      map.set(std::string(kv->first), std::move(*first));
      const IndentedLine* d = at(idx);
      // Deeper lines add more keys to the same item, e.g. "- name: a" followed by "  age: 3" gives
      // one object with both keys.
      if (d && d->indent > l.indent) {
        auto rest = object(idx, d->indent);
        if (!rest) return std::unexpected(std::move(rest.error()));
        for (auto& [k, v] : rest->release()) map.set(std::move(k), std::move(v));
      }
      return ASTValue::object(std::move(map));
    }
    return literal_or_text(r);
  }

  // "- {a: 1," followed by deeper key lines: the opening entries, then the
  // deeper lines' entries, then an optional closing "}" line.
  GrammarResult<ASTValue> object_item(std::size_t& idx, const IndentedLine& l, const IndentedLine& d,
                                      std::string_view r) {
    // Strips every leading "{" and trailing "}", then reads the rest as entries, e.g. "{a: 1,"
    // gives a=1.
    std::string_view inner = r;
    while (inner.starts_with('{')) inner.remove_prefix(1);
    inner = text::trim(inner);
    while (inner.ends_with('}')) inner.remove_suffix(1);
    inner = text::trim(inner);
    ASTMap map;
    if (!inner.empty()) {
      auto start = parse_braceless(inner, ctx_, false, nullptr);
      if (!start) return std::unexpected(std::move(start.error()));
      map = std::move(*start);
    }
    auto rest = object(idx, d.indent);
    if (!rest) return std::unexpected(std::move(rest.error()));
    for (auto& [k, v] : rest->release()) map.set(std::move(k), std::move(v));
    skip_closing_line(idx, l, "}");
    return ASTValue::object(std::move(map));
  }

  void skip_closing_line(std::size_t& idx, const IndentedLine& l, std::string_view closing) {
    // Consumes the line only when it is deeper than the item's line and is exactly the closing
    // text.
    const IndentedLine* n = at(idx);
    if (n && n->indent > l.indent && n->text == closing) ++idx;
  }

  const Lines& lines_;
  Ctx& ctx_;
};

GrammarResult<ASTMap> indented_fields(std::string_view text, Ctx& ctx) {
  const Lines lines = collect_indented_lines(text);
  // A text of only blank lines gives an empty map.
  if (lines.empty()) return ASTMap{};
  std::size_t idx = 0;
  IndentedReader reader(lines, ctx);
  // The first line's indentation sets the top level.
  return reader.object(idx, lines[0].indent);
}

// Where the indented reading looked up to, as an offset in its text.
std::size_t indented_reach(const Ctx& ctx, std::string_view text) {
  // Looking past the last line means the reading depended on all of the text.
  return ctx.lines_end ? text.size() : ctx.line_reach;
}

// `parse_assignment_object` that also reports how far it looked.
GrammarResult<ASTMap> assignment_fields(std::string_view text, std::size_t& reach) {
  // One `Ctx` serves every attempt, so the reach combines what each reading looked at.
  Ctx ctx;
  const bool multi_line = text.find('\n') != std::string_view::npos;
  GrammarResult<ASTMap> indented;
  if (multi_line) {
    indented = indented_fields(text, ctx);
    // A multi-line text is read by indentation first. A depth overflow ends the search instead of
    // falling back.
    if (indented || ctx.too_deep) {
      reach = indented_reach(ctx, text);
      return indented;
    }
  }
  std::size_t literal_reach = 0;
  // The literal reading is strict only for a single line, so "a: 1 b" fails there and falls back
  // below.
  auto literal = parse_braceless(text, ctx, !multi_line, &literal_reach);
  if (literal || ctx.too_deep) {
    reach = std::max(literal_reach, indented_reach(ctx, text));
    return literal;
  }
  // A single line that failed both strict readings gets the indented reading, e.g. "a: 1 b" gives
  // a with the text "1 b".
  if (!multi_line) indented = indented_fields(text, ctx);
  reach = std::max(literal_reach, indented_reach(ctx, text));
  return indented;
}

}  // namespace

// Reads one value. Any text after it is not checked.
GrammarResult<ASTValue> parse_ts_object(std::string_view text) {
  Ctx ctx;
  Parser p(text, ctx, false);
  return p.parse_value();
}

GrammarResult<ASTMap> parse_assignment_object(std::string_view text) {
  std::size_t reach = 0;
  return assignment_fields(text, reach);
}

GrammarResult<ASTMap> parse_indented_assignment_object(std::string_view text) {
  Ctx ctx;
  return indented_fields(text, ctx);
}

std::optional<IndentedLine> indented_line(std::string_view text, std::size_t begin, std::size_t end) {
  std::string_view line = text.substr(begin, end - begin);
  // A CRLF line's '\r' is left out of both the text and the indentation.
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  IndentedLine l;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t n = text::whitespace_at(line, i);
    if (n == 0) break;
    // A tab counts four columns. Every other whitespace character counts one, whatever its byte
    // length.
    l.indent += line[i] == '\t' ? 4 : 1;
    i += n;
  }
  l.text = trimmed;
  l.begin = begin;
  // `begin` and `end` are offsets of the raw line in `text`, and `end` is the '\n' or the text's
  // end.
  l.end = end;
  return l;
}

std::vector<IndentedLine> collect_indented_lines(std::string_view text) {
  std::vector<IndentedLine> out;
  // Room for every line at once: a few short lines are the common body.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t begin = 0;
  // `<=` also checks the piece after a final '\n', which is then skipped as blank.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    if (auto l = indented_line(text, begin, end)) out.push_back(*l);
    begin = end + 1;
  }
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_key_value(std::string_view line) {
  // A ':' anywhere wins over '=', so "a=b:c" has the key "a=b" and the value "c".
  std::size_t sep = line.find(':');
  if (sep == std::string_view::npos) sep = line.find('=');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view key = text::trim(line.substr(0, sep));
  // An empty key is no pair, but an empty value is kept.
  if (key.empty()) return std::nullopt;
  return std::pair{key, text::trim(line.substr(sep + 1))};
}

namespace grammar_trace {

std::optional<ASTMap> parse_block_fields_traced(std::string_view body, Trace& trace) {
  const std::string_view t = text::trim(body);
  // Offset of the trimmed text in `body`, so reaches in `t` can be mapped back.
  const std::size_t offset = static_cast<std::size_t>(t.data() - body.data());
  if (t.empty()) return ASTMap{};
  std::size_t reach = 0;
  std::optional<ASTMap> out;
  // A body opening with "{" is read as one value and must be an object. Any other value gives
  // nothing.
  if (t.starts_with('{')) {
    Ctx ctx;
    Parser p(t, ctx, false);
    auto v = p.parse_value();
    reach = p.furthest();
    if (v && v->is_object()) out = std::move(std::get<ASTMap>(v->v));
  } else {
    auto map = assignment_fields(t, reach);
    if (map) out = std::move(*map);
  }
  // A reach covering all of `t` maps to all of `body`, trailing whitespace included.
  trace.reach = reach >= t.size() ? body.size() : offset + reach;
  return out;
}

std::optional<ASTMap> parse_indented_traced(std::string_view body, Trace& trace, bool& too_deep) {
  const std::string_view t = text::trim(body);
  const std::size_t offset = static_cast<std::size_t>(t.data() - body.data());
  Ctx ctx;
  GrammarResult<ASTMap> map = indented_fields(t, ctx);
  too_deep = ctx.too_deep;
  const std::size_t reach = indented_reach(ctx, t);
  trace.reach = reach >= t.size() ? body.size() : offset + reach;
  // The open literal is reported only when the whole reading failed.
  if (!map && ctx.open_literal_from) {
    trace.open_literal_from = offset + *ctx.open_literal_from;
    trace.open_literal_depth = ctx.open_literal_depth;
  }
  if (!map) return std::nullopt;
  return std::move(*map);
}

// `stable` is the count of leading bytes known to stay the same in every later body. Boundaries,
// entries and the open word are kept across calls only from those bytes.
std::optional<ASTMap> GrowingBraceless::read(std::string_view body, std::size_t stable, Trace& trace) {
  const std::string_view t = text::trim(body);
  const std::size_t offset = static_cast<std::size_t>(t.data() - body.data());
  // Saved offsets are in `t`, which equals `body` only without leading whitespace. Otherwise the
  // body is read whole each time.
  if (offset != 0) {
    reset();
    return parse_braceless_traced(body, trace);
  }
  Ctx ctx;
  BoundaryLog log;
  log.limit = std::min(stable, t.size());
  GrammarResult<ASTMap> map;
  std::size_t reach = 0;
  {
    // The implicit object counts one level, as in `parse_braceless`.
    DepthGuard guard(ctx);
    std::optional<Parser> p;
    if (at_) {
      p.emplace(t, ctx, *at_);
    } else {
      p.emplace(t, ctx, true);
    }
    // The bytes of the last growing word are compared, not scanned: they
    // lie past the stable bytes, where a body may differ.
    const bool word_holds = word_at_ != std::string_view::npos && word_at_ <= t.size() &&
                            t.substr(word_at_).starts_with(word_);
    if (word_holds) p->known_word(word_at_, word_at_ + word_.size());
    // A resumed reading starts from the entries kept before its boundary.
    map = p->parse_entries(false, false, at_ ? map_ : ASTMap{}, &log);
    reach = p->furthest();
    if (const auto open = p->open_word()) {
      // The same word grown longer keeps its known bytes and appends only the new ones.
      // `open->end` is where the last character begins, so that possibly cut character is always
      // rescanned.
      if (word_holds && open->begin == word_at_ && open->end >= word_at_ + word_.size()) {
        word_.append(t.substr(word_at_ + word_.size(), open->end - word_at_ - word_.size()));
      } else {
        word_at_ = open->begin;
        word_.assign(t.substr(open->begin, open->end - open->begin));
      }
    } else {
      word_at_ = std::string_view::npos;
      word_.clear();
    }
  }
  if (log.last) {
    // The entries set before the last boundary read alike in every longer
    // text: they join the kept map, and the reading resumes there.
    for (std::size_t i = 0; i < log.last->sets; ++i) map_.set(std::move(log.sets[i].first), std::move(log.sets[i].second));
    at_ = std::move(log.last);
  }
  // `t` is `body` here, so the reach needs no offset.
  trace.reach = reach >= t.size() ? body.size() : reach;
  if (!map) return std::nullopt;
  return std::move(*map);
}

void GrowingBraceless::reset() {
  at_.reset();
  map_ = ASTMap{};
  word_at_ = std::string_view::npos;
  word_.clear();
}

namespace {

// The value of an open container that closes.
ASTValue closed_value(OpenContainer&& c) {
  // An object leaves the switch and is built after it.
  switch (c.kind) {
    case OpenContainer::Kind::Array:
      return ASTValue::array(std::move(c.items));
    case OpenContainer::Kind::Call:
      return ASTValue::call(std::move(c.name), std::move(c.map));
    case OpenContainer::Kind::Object:
      break;
  }
  return ASTValue::object(std::move(c.map));
}

// A value read in the innermost container: its next item, or the value of
// its open key.
void add_value(OpenContainer& c, ASTValue value) {
  if (c.kind == OpenContainer::Kind::Array) {
    c.items.push_back(std::move(value));
  } else {
    // In a map or call, the value goes to the container's pending key, which is moved out.
    c.map.set(std::move(c.key), std::move(value));
  }
}

// The containers closed from the innermost out, as the end of the text
// closes them: the outermost object.
ASTMap close_all(std::vector<OpenContainer>& open) {
  // The end of the text closes each container, innermost first. For example "{a: [1, {b: 2" gives
  // a as [1, {b: 2}].
  while (open.size() > 1) {
    ASTValue v = closed_value(std::move(open.back()));
    open.pop_back();
    add_value(open.back(), std::move(v));
  }
  return std::move(open.back().map);
}

}  // namespace

std::optional<ASTMap> GrowingBraced::read(std::string_view body, std::size_t stable, Trace& trace) {
  const std::string_view t = text::trim(body);
  // Leading whitespace or a body not opening with "{" falls back to a full reading.
  if (t.data() != body.data() || !t.starts_with('{')) {
    reset();
    return parse_block_fields_traced(body, trace);
  }
  // A closing of the outermost brace within the stable bytes never changes, so its result is
  // reused.
  if (closed_) return *closed_;
  // A failure within the stable bytes repeats in every longer body, so it is reported again with
  // the same reach.
  if (fails_) {
    trace.reach = *fails_;
    return std::nullopt;
  }
  using Kind = OpenContainer::Kind;
  const std::size_t limit = std::min(stable, t.size());
  Ctx ctx;
  std::optional<Parser> p;
  if (at_) {
    p.emplace(t, ctx, *at_);
  } else {
    p.emplace(t, ctx, false);
    // A fresh reading consumes the "{" and starts with a single open object.
    p->skip();  // the "{"
    open_.assign(1, OpenContainer{});
  }
  // The containers kept while every step stays within the stable bytes;
  // past them, a copy that this read alone goes on with.
  std::vector<OpenContainer> copy;
  std::vector<OpenContainer>* open = &open_;
  std::optional<std::string> error;
  std::optional<ASTMap> out;
  // Each pass takes one step: a comma, a closing token, the end, a value or an opening. The pass
  // applies it to the innermost container.
  while (!out && !error) {
    OpenContainer& c = open->back();
    const TokenKind closer = c.kind == Kind::Array  ? TokenKind::CloseBracket
                             : c.kind == Kind::Call ? TokenKind::CloseParen
                                                    : TokenKind::CloseBrace;
    const TokenKind kind = p->current().kind;
    // One step: the tokens of a comma, a closing token or a value.
    enum class Step { None, Close, End, Value, Open } step = Step::None;
    std::optional<ASTValue> value;
    std::optional<Parser::Opening> opening;
    std::string key;
    if (kind == closer) {
      p->skip();
      step = Step::Close;
    } else if (kind == TokenKind::Eof) {
      step = Step::End;
    } else if (kind == TokenKind::Comma) {
      p->skip();
    } else {
      // Maps and calls need a key and Equals before each value. Arrays take values directly.
      if (c.kind != Kind::Array) {
        if (kind != TokenKind::Identifier && kind != TokenKind::StringLiteral) {
          error = error_text(c.kind == Kind::Call ? Err::ExpectedArgumentName : Err::ExpectedKey,
                             token_debug_text(p->current()));
          break;
        }
        key = std::move(p->current().text);
        p->skip();
        if (p->current().kind != TokenKind::Equals) {
          error = error_text(Err::ExpectedEquals, token_debug_text(p->current()));
          break;
        }
        p->skip();
      }
      auto read = p->value_or_opening();
      if (!read) {
        error = std::move(read.error());
        break;
      }
      if (auto* v = std::get_if<ASTValue>(&*read)) {
        value = std::move(*v);
        step = Step::Value;
      } else {
        // Nesting is bounded by the stack size instead of `DepthGuard`, since openings are not
        // read recursively.
        if (open->size() + 1 > static_cast<std::size_t>(kMaxBodyNesting)) {
          error = error_text(Err::TooDeep);
          break;
        }
        opening = std::move(std::get<Parser::Opening>(*read));
        step = Step::Open;
      }
    }
    if (open == &open_) {
      // While a step ends within the stable bytes, a boundary is saved after it and the step is
      // applied to the kept stack. The first step that reaches further, or the end, switches to a
      // copy, so the kept stack stays matched to the boundary.
      if (p->furthest() < limit && step != Step::End) {
        at_ = EntryBoundary{p->state(), p->furthest(), p->current(), 0};
      } else {
        copy = open_;
        open = &copy;
      }
    }
    OpenContainer& in = open->back();
    switch (step) {
      case Step::None:
        break;
      case Step::Value:
        if (in.kind != Kind::Array) in.key = std::move(key);
        add_value(in, std::move(*value));
        break;
      case Step::Open:
        if (in.kind != Kind::Array) in.key = std::move(key);
        open->push_back(OpenContainer{opening->kind, {}, {}, std::move(opening->name), {}});
        break;
      case Step::Close:
        // Closing the outermost object gives the result. Any text after it is not read.
        if (open->size() == 1) {
          out = std::move(open->back().map);
          if (open == &open_) closed_ = out;
        } else {
          ASTValue v = closed_value(std::move(open->back()));
          open->pop_back();
          add_value(open->back(), std::move(v));
        }
        break;
      case Step::End:
        out = close_all(*open);
        break;
    }
  }
  const std::size_t reach = p->furthest();
  trace.reach = reach >= t.size() ? body.size() : reach;
  if (error) {
    // A failure is remembered only when it was reached within the stable bytes.
    if (reach < limit) fails_ = trace.reach;
    return std::nullopt;
  }
  return out;
}

void GrowingBraced::reset() {
  open_.clear();
  at_.reset();
  closed_.reset();
  fails_.reset();
}

std::optional<ASTMap> parse_braceless_traced(std::string_view body, Trace& trace) {
  const std::string_view t = text::trim(body);
  const std::size_t offset = static_cast<std::size_t>(t.data() - body.data());
  Ctx ctx;
  std::size_t reach = 0;
  // Read leniently, with the reach mapped back into `body`.
  GrammarResult<ASTMap> map = parse_braceless(t, ctx, false, &reach);
  trace.reach = reach >= t.size() ? body.size() : offset + reach;
  if (!map) return std::nullopt;
  return std::move(*map);
}

}  // namespace grammar_trace

}  // namespace orvalin
