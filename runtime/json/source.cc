/*
 * Implements the typed reads declared for `Source` over one of two backings: a `TextCursor` shared
 * by every nested reader, or a `Content` value whose parts are moved out as they are read. Each
 * method tests `content_` first and otherwise works on `text_`. In text, a container reader calls
 * `enter` on the cursor, builds one child `Source` over the same cursor, and reuses it for every
 * element or member. An error from a nested read that still has no position is placed by the
 * innermost enclosing container through `place_in_array` or `place_in_object`, and finally by
 * `read_document`. The helpers at the top build the error texts listed in the header, and the
 * entry points at the end run one value and then require `finish` on the cursor.
 */
#include "json/source.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "json/json_texts.h"
#include "json/text_cursor.h"
#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin {
namespace {

namespace msg = json_texts;

// Builds an error without a position. In text, that error is placed later by the enclosing
// container or by `read_document`.
std::unexpected<JsonError> fail(std::string message) {
  return std::unexpected(JsonError{std::move(message)});
}

// "{head}: {found}, expected {expected}".
std::string found_expected(std::string_view head, std::string_view found, std::string_view expected) {
  std::string m(head);
  m += ": ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return found_expected("invalid type", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return found_expected("invalid value", found, expected);
}

std::string quoted_key_message(std::string_view head, std::string_view key) {
  std::string m(head);
  m += " `";
  m += key;
  m += '`';
  return m;
}

std::string missing_field(std::string_view key) { return quoted_key_message("missing field", key); }
std::string duplicate_field(std::string_view key) { return quoted_key_message("duplicate field", key); }

// Picks the singular only for exactly one: elements(1) gives "1 element" and elements(3) gives "3
// elements".
std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// The index is that of the first field that cannot be left out, not the array's length. For
// example, fields a, b, c all required, "struct Turn" and a two-element array give "invalid length
// 2, expected struct Turn with 3 elements".
std::string short_array(std::size_t index, std::string_view record, std::size_t count) {
  std::string m = "invalid length " + std::to_string(index) + ", expected ";
  m += record;
  m += " with ";
  m += elements(count);
  return m;
}

// Used only for content arrays: 5 elements against 3 fields give "invalid length 5, expected 3
// elements in sequence".
std::string long_array(std::size_t total, std::size_t count) {
  return "invalid length " + std::to_string(total) + ", expected " + elements(count) + " in sequence";
}

template <class Int>
std::string integer_description(Int v) {
  return "integer `" + std::to_string(v) + "`";
}
std::string float_description(double d) { return "floating point `" + format_float(d) + "`"; }

// The `double` alternative is described as a float; each integer alternative goes through
// `integer_description`, so 7 gives "integer `7`".
std::string number_description(const JsonNumber& n) {
  return std::visit(
      [](auto v) -> std::string {
        if constexpr (std::is_same_v<decltype(v), double>) return float_description(v);
        else return integer_description(v);
      },
      n.v);
}

// Only '-' or a digit starts a number here; a leading '+' or '.' falls through to "expected value"
// in `peek_kind` and `text_invalid_type`.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// A linear scan that returns the first equal name, so a repeated name always resolves to its lower
// index. An empty list never matches.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return std::nullopt;
}

// What a holder does with an error that has no position yet: skip blanks,
// consume its own closing bracket when that comes next (in array form also
// a comma and the blanks behind it), then take the position reached.
void place_in_array(TextCursor& c, JsonError& e) {
  // An existing position is left untouched, so outer readers keep the innermost one.
  if (e.has_position()) return;
  c.skip_blanks();
  // Consuming the container's own `]`, or a `,` plus the blanks after it, moves the reported
  // position past the bracket or comma that follows the failed element.
  if (c.peek() == ']') {
    c.advance();
  } else if (c.peek() == ',') {
    c.advance();
    c.skip_blanks();
  }
  c.attach_consumed(e);
}

// The object form consumes only a closing `}`; unlike `place_in_array`, it never passes a comma.
void place_in_object(TextCursor& c, JsonError& e) {
  if (e.has_position()) return;
  c.skip_blanks();
  if (c.peek() == '}') c.advance();
  c.attach_consumed(e);
}

// The members of an object whose `{` has been entered, as
// `TextCursor::for_each_member`; an error without a position from `member`
// is placed by the object.
template <class F>
JsonResult<void> text_members(TextCursor& c, F&& member) {
  // `scratch` is the key buffer handed to `for_each_member`. Callers that keep a key copy it into
  // a `std::string` before reading further.
  std::string scratch;
  return c.for_each_member(scratch, [&](std::string_view key) {
    auto r = member(key);
    // Placement runs inside the callback, before `for_each_member` returns, so the cursor still
    // stands just after the member that failed.
    if (!r) place_in_object(c, r.error());
    return r;
  });
}

// The elements of an array whose `[` has been entered, as
// `TextCursor::for_each_element`; an error without a position from
// `element` is placed by the array.
template <class F>
JsonResult<void> text_elements(TextCursor& c, F&& element) {
  return c.for_each_element([&] {
    auto r = element();
    if (!r) place_in_array(c, r.error());
    return r;
  });
}

// A scalar is consumed whole so the error lands after it; for `[` or `{` nothing is consumed, so
// the error lands before the bracket. For example, expecting "a string" at `12` gives "invalid
// type: integer `12`, expected a string" after the 2.
JsonError text_invalid_type(TextCursor& c, std::string_view expected) {
  c.skip_blanks();
  std::string found;
  switch (int ch = c.peek()) {
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    case 'n':
      // A malformed literal such as "nul" returns its own syntax error instead of an invalid-type
      // message.
      if (auto r = c.parse_literal("null"); !r) return r.error();
      found = "null";
      break;
    case 't':
      if (auto r = c.parse_literal("true"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      if (auto r = c.parse_literal("false"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      std::string scratch;
      auto s = c.parse_string(scratch);
      if (!s) return s.error();
      found = "string " + debug_quote(*s);
      break;
    }
    default: {
      // Any byte that starts no value, including the end of the text, gives the cursor's no-value
      // error.
      if (!starts_number(ch)) return c.error_no_value();
      auto n = c.parse_number();
      if (!n) return n.error();
      found = number_description(*n);
    }
  }
  return c.error_consumed(invalid_type_message(found, expected));
}

// A union tag read from text: a string naming a variant.
JsonResult<std::size_t> text_tag(TextCursor& c, std::span<const std::string_view> names,
                                 std::string_view expected) {
  c.skip_blanks();
  // A non-string tag goes through `text_invalid_type`, which consumes a scalar tag so the error
  // lands after the tag value.
  if (c.peek() != '"') return std::unexpected(text_invalid_type(c, expected));
  std::string scratch;
  auto s = c.parse_string(scratch);
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto i = find_name(names, *s)) return *i;
  // The string is already consumed here, so the unknown-variant error is also positioned after the
  // tag value.
  return std::unexpected(c.error_consumed(unknown_variant_message(*s, names)));
}

// A union tag read from content: a string, or (unless `strings_only`) a
// variant index.
JsonResult<std::size_t> content_tag(const Content& v, std::span<const std::string_view> names,
                                    bool strings_only, std::string_view expected) {
  // Strings are tried first. A `uint64_t` is accepted only when `strings_only` is false. With
  // names {"Circle","Square"}, 1 gives index 1, while 2 gives "invalid value: integer `2`,
  // expected variant index 0 <= i < 2". A negative integer, float or other kind falls to invalid
  // type.
  if (auto* s = std::get_if<std::string>(&v.v)) {
    if (auto i = find_name(names, *s)) return *i;
    return fail(unknown_variant_message(*s, names));
  }
  if (auto* u = std::get_if<std::uint64_t>(&v.v); u && !strings_only) {
    if (*u < names.size()) return static_cast<std::size_t>(*u);
    return fail(invalid_value_message(integer_description(*u),
                                      "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return fail(invalid_type_message(describe(v), expected));
}

}  // namespace

// With no names the message says "there are no variants". Two names are joined by " or ", and
// three or more become "one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view tag, std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m += tag;
  m += "`, ";
  if (names.empty()) {
    m += "there are no variants";
    return m;
  }
  m += "expected ";
  auto quoted = [&](std::string_view n) {
    m += '`';
    m += n;
    m += '`';
  };
  if (names.size() == 1) {
    quoted(names[0]);
  } else if (names.size() == 2) {
    quoted(names[0]);
    m += " or ";
    quoted(names[1]);
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) m += ", ";
      quoted(names[i]);
    }
  }
  return m;
}

// ---- scalars ----

JsonResult<ValueKind> Source::peek_kind() {
  // Relies on the alternative order of `Content::v`: 0 null, 1 bool, 2 to 4 the numeric kinds, 5
  // string, 6 array, anything after that object.
  if (content_) {
    switch (content_->v.index()) {
      case 0: return ValueKind::Null;
      case 1: return ValueKind::Bool;
      case 2: case 3: case 4: return ValueKind::Number;
      case 5: return ValueKind::String;
      case 6: return ValueKind::Array;
      default: return ValueKind::Object;
    }
  }
  // Every constructor sets exactly one of `text_` and `content_`, so `text_` is non-null whenever
  // `content_` is null.
  TextCursor& c = *text_;
  c.skip_blanks();
  int ch = c.peek();
  switch (ch) {
    case 'n': return ValueKind::Null;
    case 't': case 'f': return ValueKind::Bool;
    case '"': return ValueKind::String;
    case '[': return ValueKind::Array;
    case '{': return ValueKind::Object;
    default:
      if (starts_number(ch)) return ValueKind::Number;
      return std::unexpected(c.error_no_value());
  }
}

// In content, nothing is consumed either way. In text, any byte other than 'n' returns false after
// consuming only blanks, while an 'n' that does not spell null gives the literal's syntax error.
JsonResult<bool> Source::take_null() {
  if (content_) return content_->is_null();
  TextCursor& c = *text_;
  c.skip_blanks();
  if (c.peek() != 'n') return false;
  if (auto r = c.parse_literal("null"); !r) return std::unexpected(std::move(r.error()));
  return true;
}

JsonError Source::invalid_type(std::string_view expected) {
  if (content_) return JsonError{invalid_type_message(describe(*content_), expected)};
  return text_invalid_type(*text_, expected);
}

// In content there are no positions, so `e` comes back as it was.
JsonError Source::positioned(JsonError e) const {
  if (text_) text_->attach_consumed(e);
  return e;
}

JsonResult<std::string> Source::read_string(std::string_view expected) {
  if (content_) {
    // The string is moved out, so the content keeps a moved-from string afterwards; a Source over
    // content is meant to be read once.
    if (auto* s = std::get_if<std::string>(&content_->v)) return std::move(*s);
    return std::unexpected(invalid_type(expected));
  }
  TextCursor& c = *text_;
  c.skip_blanks();
  if (c.peek() != '"') return std::unexpected(invalid_type(expected));
  std::string scratch;
  auto s = c.parse_string(scratch);
  if (!s) return std::unexpected(std::move(s.error()));
  // The parsed text is copied into an owned string before `scratch` goes out of scope.
  return std::string(*s);
}

JsonResult<bool> Source::read_bool(std::string_view expected) {
  if (content_) {
    if (auto* b = std::get_if<bool>(&content_->v)) return *b;
    return std::unexpected(invalid_type(expected));
  }
  TextCursor& c = *text_;
  c.skip_blanks();
  if (c.peek() == 't') {
    if (auto r = c.parse_literal("true"); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  if (c.peek() == 'f') {
    if (auto r = c.parse_literal("false"); !r) return std::unexpected(std::move(r.error()));
    return false;
  }
  return std::unexpected(invalid_type(expected));
}

namespace {

// A number read from `s`, whose text or content is given; "invalid type"
// when the value is no number (nothing consumed but blanks).
JsonResult<JsonNumber> read_number(Source& s, TextCursor* text, Content* content, std::string_view expected) {
  // The content branch passes whichever numeric alternative is stored straight through. The text
  // branch consumes only blanks before deciding that the value is not a number.
  if (content) {
    if (auto* u = std::get_if<std::uint64_t>(&content->v)) return JsonNumber{*u};
    if (auto* i = std::get_if<std::int64_t>(&content->v)) return JsonNumber{*i};
    if (auto* d = std::get_if<double>(&content->v)) return JsonNumber{*d};
    return std::unexpected(s.invalid_type(expected));
  }
  text->skip_blanks();
  if (!starts_number(text->peek())) return std::unexpected(s.invalid_type(expected));
  return text->parse_number();
}

// The error for a number read that does not fit: an integer out of range is
// an invalid value, a float an invalid type.
std::string number_mismatch_message(const JsonNumber& n, std::string_view expected) {
  // For `read_unsigned("u32")`, -1 gives "invalid value: integer `-1`, expected u32", while any
  // float gives "invalid type: floating point ...".
  if (auto* d = std::get_if<double>(&n.v)) return invalid_type_message(float_description(*d), expected);
  return invalid_value_message(number_description(n), expected);
}

}  // namespace

JsonResult<std::uint64_t> Source::read_unsigned(std::string_view expected, std::uint64_t max) {
  auto n = read_number(*this, text_, content_, expected);
  if (!n) return std::unexpected(std::move(n.error()));
  // Only the `uint64_t` alternative can succeed, so any `int64_t` alternative fails with invalid
  // value. With the u32 bound 4294967295, the value 4294967296 fails the same way.
  if (auto* u = std::get_if<std::uint64_t>(&n->v); u && *u <= max) return *u;
  // The number is already consumed, so the position lands just after it.
  return std::unexpected(positioned(JsonError{number_mismatch_message(*n, expected)}));
}

JsonResult<std::int64_t> Source::read_signed(std::string_view expected, std::int64_t min, std::int64_t max) {
  auto n = read_number(*this, text_, content_, expected);
  if (!n) return std::unexpected(std::move(n.error()));
  if (auto* u = std::get_if<std::uint64_t>(&n->v)) {
    // Testing `max >= 0` first keeps a negative `max` from wrapping to a huge unsigned bound. For
    // example, min -10, max -1 and the value 5 is rejected. Once `*u <= max` holds, the cast to
    // `int64_t` cannot overflow.
    if (max >= 0 && *u <= static_cast<std::uint64_t>(max) && static_cast<std::int64_t>(*u) >= min) {
      return static_cast<std::int64_t>(*u);
    }
  } else if (auto* i = std::get_if<std::int64_t>(&n->v); i && *i >= min && *i <= max) {
    return *i;
  }
  return std::unexpected(positioned(JsonError{number_mismatch_message(*n, expected)}));
}

JsonResult<double> Source::read_float(std::string_view expected) {
  auto n = read_number(*this, text_, content_, expected);
  if (!n) return std::unexpected(std::move(n.error()));
  // No range check is made: each integer is converted by `static_cast`, so integers beyond 2^53
  // may lose precision, and this never fails once a number is read.
  return std::visit([](auto v) { return static_cast<double>(v); }, n->v);
}

JsonResult<Json> Source::read_json() {
  // The content is moved into the result and left moved-from.
  if (content_) return to_json(std::move(*content_));
  return text_->parse_value();
}

JsonResult<Content> Source::read_content() {
  if (content_) return std::move(*content_);
  return text_->parse_content();
}

JsonResult<void> Source::skip() {
  // A content value needs nothing consumed, so skipping always succeeds and leaves the value
  // untouched.
  if (content_) return {};
  return text_->skip_value();
}

JsonResult<std::size_t> Source::read_name(std::span<const std::string_view> names, std::string_view expected) {
  if (content_) {
    if (auto* s = std::get_if<std::string>(&content_->v)) {
      if (auto i = find_name(names, *s)) return *i;
      return fail(unknown_variant_message(*s, names));
    }
    return std::unexpected(invalid_type(expected));
  }
  return text_tag(*text_, names, expected);
}

// ---- containers ----

JsonResult<void> Source::read_list(std::string_view expected, FunctionRef<JsonResult<void>(Source&)> element) {
  if (content_) {
    auto* arr = std::get_if<Content::Array>(&content_->v);
    if (!arr) return std::unexpected(invalid_type(expected));
    // The first failing element ends the loop; elements already read keep their effects on the
    // caller's output.
    for (Content& e : *arr) {
      Source child(e, string_tags_only_);
      if (auto r = element(child); !r) return r;
    }
    return {};
  }
  TextCursor& c = *text_;
  c.skip_blanks();
  if (c.peek() != '[') return std::unexpected(invalid_type(expected));
  // `enter` spends one level of the nesting budget; `leave` runs only after every element has
  // succeeded.
  if (auto r = c.enter(); !r) return r;
  // This one child serves every element: each read advances the shared cursor, so elements must be
  // read strictly in order.
  Source child(c);
  if (auto r = text_elements(c, [&] { return element(child); }); !r) return r;
  c.leave();
  return {};
}

JsonResult<void> Source::read_map(std::string_view expected,
                                  FunctionRef<JsonResult<void>(std::string&& key, Source& value)> member) {
  if (content_) {
    auto* obj = std::get_if<Content::Object>(&content_->v);
    if (!obj) return std::unexpected(invalid_type(expected));
    for (auto& [k, v] : *obj) {
      Source child(v, string_tags_only_);
      if (auto r = member(std::move(k), child); !r) return r;
    }
    return {};
  }
  TextCursor& c = *text_;
  c.skip_blanks();
  if (c.peek() != '{') return std::unexpected(invalid_type(expected));
  if (auto r = c.enter(); !r) return r;
  Source child(c);
  auto r = text_members(c, [&](std::string_view key) -> JsonResult<void> {
    // The key is copied before the colon and the value are read, and then moved into `member`.
    std::string k(key);
    if (auto col = c.expect_colon(); !col) return col;
    return member(std::move(k), child);
  });
  if (!r) return r;
  c.leave();
  return {};
}

JsonResult<void> Source::read_record(std::string_view expected, std::span<const Field> fields) {
  // Returns `fields.size()` as the not-found mark; a linear scan, so the first field with a given
  // key wins.
  auto find_field = [&](std::string_view key) -> std::size_t {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].key() == key) return i;
    return fields.size();
  };
  // `seen[i]` records that field i received a value; it drives both the duplicate check and
  // `first_missing`.
  std::vector<bool> seen(fields.size(), false);
  // Reports the lowest-index field that is neither seen nor `absent_ok`. With required a and c and
  // an optional b, an object holding only b gives "missing field `a`".
  auto first_missing = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i] && !fields[i].is_absent_ok()) return i;
    return std::nullopt;
  };

  if (content_) {
    if (auto* obj = std::get_if<Content::Object>(&content_->v)) {
      for (auto& [k, v] : *obj) {
        std::size_t i = find_field(k);
        // Unknown keys in content are passed over without being read.
        if (i == fields.size()) continue;
        // In content the repeat is found after the first value has already been read into the
        // output.
        if (seen[i]) return fail(duplicate_field(k));
        seen[i] = true;
        Source child(v, string_tags_only_);
        if (auto r = fields[i].read(child); !r) return r;
      }
      if (auto m = first_missing()) return fail(missing_field(fields[*m].key()));
      return {};
    }
    if (auto* arr = std::get_if<Content::Array>(&content_->v)) {
      // The loop runs over the fields, not the elements. A field past the end is skipped when
      // `array_end_ok` and otherwise fails, so extra elements are only checked after the loop.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < arr->size()) {
          Source child((*arr)[i], string_tags_only_);
          if (auto r = fields[i].read(child); !r) return r;
        } else if (!fields[i].is_array_end_ok()) {
          return fail(short_array(i, expected, fields.size()));
        }
      }
      if (arr->size() > fields.size()) return fail(long_array(arr->size(), fields.size()));
      return {};
    }
    return std::unexpected(invalid_type(expected));
  }

  TextCursor& c = *text_;
  c.skip_blanks();
  int ch = c.peek();
  if (ch == '{') {
    if (auto r = c.enter(); !r) return r;
    Source child(c);
    auto r = text_members(c, [&](std::string_view key) -> JsonResult<void> {
      std::size_t i = find_field(key);
      // The duplicate is reported before `expect_colon`, so the position is just after the key and
      // the blanks behind it.
      if (i < fields.size() && seen[i]) return fail(duplicate_field(key));
      if (auto col = c.expect_colon(); !col) return col;
      // The value of an unknown key is only checked for well-formedness and discarded.
      if (i == fields.size()) return c.skip_value();
      seen[i] = true;
      return fields[i].read(child);
    });
    if (!r) return r;
    c.leave();
    // The check runs after `leave`, so a missing field is reported after the closing `}`.
    if (auto m = first_missing()) return std::unexpected(c.error_consumed(missing_field(fields[*m].key())));
    return {};
  }
  if (ch != '[') return std::unexpected(invalid_type(expected));

  if (auto r = c.enter(); !r) return r;
  Source child(c);
  // `open_array` yields true when the array closed immediately, so `ended` starts true for `[]`.
  auto empty = c.open_array();
  if (!empty) return std::unexpected(std::move(empty.error()));
  bool ended = *empty;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (ended) {
      if (fields[i].is_array_end_ok()) continue;
      // For example, `[]` against two required fields gives "invalid length 0, expected {expected}
      // with 2 elements", reported after the `]`.
      return std::unexpected(c.error_consumed(short_array(i, expected, fields.size())));
    }
    if (auto r = fields[i].read(child); !r) {
      // Elements are read here without `text_elements`, so unplaced errors are placed directly.
      place_in_array(c, r.error());
      return r;
    }
    // After the last field `next_element` is not called; the closing is checked below, so leftover
    // elements get a syntax message.
    if (i + 1 == fields.size()) break;
    // Yields true when the array closed instead of continuing with another element.
    auto closed = c.next_element();
    if (!closed) return std::unexpected(std::move(closed.error()));
    ended = *closed;
  }
  if (!ended) {
    // Every field is read: the array must close here.
    c.skip_blanks();
    int next = c.peek();
    // A `,` followed by `]` is a trailing comma, while a `,` followed by more data is an extra
    // element. For example, `[1,2,3]` against two fields gives "trailing characters". The end of
    // the text gives the end-of-list message.
    if (next == ']') {
      c.advance();
    } else if (next == ',') {
      c.advance();
      c.skip_blanks();
      return std::unexpected(
          c.error_peek(std::string(c.peek() == ']' ? msg::kTrailingComma : msg::kTrailingCharacters)));
    } else if (next < 0) {
      return std::unexpected(c.error_peek(std::string(msg::kEofList)));
    } else {
      return std::unexpected(c.error_peek(std::string(msg::kTrailingCharacters)));
    }
  }
  c.leave();
  return {};
}

JsonResult<Tagged> Source::read_tagged(const TagSpec& spec) {
  if (content_) {
    if (auto* obj = std::get_if<Content::Object>(&content_->v)) {
      std::optional<std::size_t> tag;
      Content::Object rest;
      // `rest` keeps every non-tag member in its original order, repeated keys included.
      rest.reserve(obj->size());
      for (auto& member : *obj) {
        if (member.first == spec.key) {
          // A second tag key is rejected even when it names the same variant.
          if (tag) return fail(duplicate_field(spec.key));
          auto t = content_tag(member.second, spec.names, string_tags_only_, msg::kVariantIdentifier);
          if (!t) return std::unexpected(std::move(t.error()));
          tag = *t;
        } else {
          rest.push_back(std::move(member));
        }
      }
      if (!tag) return fail(missing_field(spec.key));
      return Tagged{*tag, Content{std::move(rest)}};
    }
    if (auto* arr = std::get_if<Content::Array>(&content_->v)) {
      // An empty array has no tag element, which is reported as a missing tag key.
      if (arr->empty()) return fail(missing_field(spec.key));
      auto t = content_tag(arr->front(), spec.names, string_tags_only_, msg::kVariantIdentifier);
      if (!t) return std::unexpected(std::move(t.error()));
      // The elements after the tag are moved into `rest`, leaving the source array's elements
      // moved-from.
      Content::Array rest(std::make_move_iterator(arr->begin() + 1), std::make_move_iterator(arr->end()));
      return Tagged{*t, Content{std::move(rest)}};
    }
    return std::unexpected(invalid_type(spec.expected));
  }

  TextCursor& c = *text_;
  c.skip_blanks();
  int ch = c.peek();
  if (ch == '{') {
    if (auto r = c.enter(); !r) return std::unexpected(std::move(r.error()));
    std::optional<std::size_t> tag;
    Content::Object rest;
    auto r = text_members(c, [&](std::string_view key) -> JsonResult<void> {
      if (key == spec.key) {
        // As in `read_record`, the repeat is reported before the colon, so the error is placed
        // after the key.
        if (tag) return fail(duplicate_field(spec.key));
        if (auto col = c.expect_colon(); !col) return col;
        auto t = text_tag(c, spec.names, msg::kVariantIdentifier);
        if (!t) return std::unexpected(std::move(t.error()));
        tag = *t;
        return {};
      }
      std::string k(key);
      if (auto col = c.expect_colon(); !col) return col;
      // Every non-tag member is kept aside as content so the variant can be read from `rest`
      // afterwards.
      auto v = c.parse_content();
      if (!v) return std::unexpected(std::move(v.error()));
      rest.emplace_back(std::move(k), std::move(*v));
      return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    c.leave();
    // Checked after `leave`, so a missing tag is reported after the closing `}`.
    if (!tag) return std::unexpected(c.error_consumed(missing_field(spec.key)));
    return Tagged{*tag, Content{std::move(rest)}};
  }
  if (ch != '[') return std::unexpected(invalid_type(spec.expected));

  if (auto r = c.enter(); !r) return std::unexpected(std::move(r.error()));
  // Handles both a failed open and an empty array. For `[]`, `leave` runs first so the
  // missing-field error lands after the `]`.
  if (auto empty = c.open_array(); !empty || *empty) {
    if (!empty) return std::unexpected(std::move(empty.error()));
    c.leave();
    return std::unexpected(c.error_consumed(missing_field(spec.key)));
  }
  std::optional<std::size_t> tag;
  Content::Array rest;
  // The array is known to be non-empty here. The first element is read as the tag, and each later
  // element is parsed into `rest`.
  auto r = text_elements(c, [&]() -> JsonResult<void> {
    if (!tag) {
      auto t = text_tag(c, spec.names, msg::kVariantIdentifier);
      if (!t) return std::unexpected(std::move(t.error()));
      tag = *t;
      return {};
    }
    auto v = c.parse_content();
    if (!v) return std::unexpected(std::move(v.error()));
    rest.push_back(std::move(*v));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  c.leave();
  return Tagged{*tag, Content{std::move(rest)}};
}

// ---- documents ----

JsonResult<void> read_document(std::string_view text, FunctionRef<JsonResult<void>(Source&)> read) {
  TextCursor c(text);
  c.skip_blanks();
  // Empty or blank-only text fails before `read` is called.
  if (c.at_end()) return std::unexpected(c.error_no_value());
  Source s(c);
  if (auto r = read(s); !r) {
    // An error the reader left unplaced takes the position where the cursor stopped.
    c.attach_consumed(r.error());
    return r;
  }
  // After a successful read, `finish` requires that only the end of the text remains.
  return c.finish();
}

JsonResult<Json> parse_json(std::string_view text) {
  TextCursor c(text);
  auto v = c.parse_value();
  if (!v) return v;
  if (auto r = c.finish(); !r) return std::unexpected(std::move(r.error()));
  // The parsed value is returned only after `finish` succeeds, so trailing text makes the whole
  // parse fail.
  return v;
}

JsonResult<void> check_json(std::string_view text) {
  TextCursor c(text);
  // Validates one value without building it, then applies the same `finish` check as `parse_json`.
  if (auto r = c.check_value(); !r) return r;
  return c.finish();
}

}  // namespace orvalin
