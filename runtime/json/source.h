// Typed reading of JSON: records, lists, maps, optionals and tagged unions,
// from JSON text, from kept-aside content, or from a parsed `Json`.
//
// A `Source` stands where one JSON value begins. It is one of:
//   - text: a cursor over a JSON document (json/text_cursor.h). Errors carry
//     " at line L column C"; arrays and objects spend the document's nesting
//     budget (127 open at once; the 128th fails with "recursion limit
//     exceeded"). Nested readers share the cursor, its position and budget.
//   - content (`Source::of_content`): a kept-aside value, for example the
//     rest of a tagged union. No positions, no budget; a union tag may be a
//     string or a variant index.
//   - parsed (`Source::of_parsed`): content made from a parsed `Json`
//     (`content_from_json`). Like content, except that the tag of a union read
//     directly from it must be a string; unions nested below follow the
//     content rules.
// Each read consumes exactly one value. The first error ends the reading.
//
// Declaring a record:
//
//   struct Pair { std::string user; std::string assistant; };
//
//   JsonResult<void> json_read(Source& s, Pair& out) {
//     return s.read_record("struct ExamplePairIR", {field("user", out.user),
//                                                  field("assistant", out.assistant)});
//   }
//   JsonResult<Pair> p = read_text<Pair>(R"({"user":"Hi","assistant":"Hey"})");
//
// A member that may be left out is marked on its field
// (`field("note", out.note).absent_ok()`, see `Field`); an std::optional
// member is already. A tagged union reads its tag first, then its variant
// from the rest:
//
//   constexpr std::string_view kShapes[] = {"Circle", "Square"};
//   constexpr TagSpec kShapeTag{"type", kShapes, "internally tagged enum Shape"};
//   JsonResult<Tagged> t = s.read_tagged(kShapeTag);
//   if (!t) return std::unexpected(std::move(t.error()));
//   Source rest = Source::of_content(t->rest);
//   if (t->index == 0) return rest.read_record("struct variant Shape::Circle", {field("r", circle.r)});
//
// `json_read(Source&, T&)` is the reader of T, found by argument-dependent
// lookup; this header defines it for std::string, bool, std::uint64_t
// ("usize"), std::uint32_t ("u32"), std::int64_t ("i64"), double ("f64"),
// `Json`, `Content`, std::optional<T>, std::vector<T> and maps from
// std::string. Define it next to your own records (in namespace orvalin or
// the record's own namespace).
//
// Messages (descriptions of found values as in `describe`, json/content.h):
//   "invalid type: {found}, expected {expected}"
//   "invalid value: integer `{n}`, expected {expected}"
//   "missing field `{key}`", "duplicate field `{key}`"
//   "invalid length {n}, expected {record} with {N} elements" (short array)
//   "invalid length {n}, expected {N} elements in sequence" (long array, content)
//   "unknown variant `{tag}`, expected {names}" where names is "`a`",
//     "`a` or `b`", or "one of `a`, `b`, `c`"
//   "invalid value: integer `{n}`, expected variant index 0 <= i < {N}"
// plus the syntax messages of the text reader (json/text_cursor.h).
//
// Positions (text only). Scalars of the wrong kind: after the whole scalar.
// Arrays or objects of the wrong kind: before their bracket. An unknown or
// mistyped union tag: after the tag value. A missing field or a short array:
// after the record's closing bracket. A repeated key: after the key and the
// blanks behind it. An error without a position that reaches a record, list,
// map or union reader from a nested read (for example from a variant read
// from content) is positioned by that reader: it skips blanks, consumes its
// own `]` or `}` if that comes next (in array form also a `,` and the blanks
// behind it), and takes the position reached. Positions are attached once;
// outer readers keep the innermost one.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/content.h"
#include "json/function_ref.h"
#include "json/json.h"
#include "json/json_error.h"

namespace orvalin {

class TextCursor;
class Source;

enum class ValueKind { Null, Bool, Number, String, Array, Object };

// One declared member of a record: its JSON key and its reader. Build fields
// with `field(...)`. By default a field is required in both forms: an absent
// key gives "missing field", a short array form "invalid length".
class Field {
 public:
  using Reader = std::function<JsonResult<void>(Source&)>;

  Field(std::string_view key, Reader read) : key_(key), read_(std::move(read)) {}

  // Object form: an absent key leaves the output as it was (its default).
  Field absent_ok() && { absent_ok_ = true; return std::move(*this); }
  // Array form: an array that ends before this field leaves the output as it
  // was; reading goes on with the next field.
  Field array_end_ok() && { array_end_ok_ = true; return std::move(*this); }
  // Both of the above.
  Field or_default() && { absent_ok_ = array_end_ok_ = true; return std::move(*this); }

  std::string_view key() const { return key_; }
  bool is_absent_ok() const { return absent_ok_; }
  bool is_array_end_ok() const { return array_end_ok_; }
  JsonResult<void> read(Source& s) const { return read_(s); }

 private:
  std::string_view key_;
  Reader read_;
  bool absent_ok_ = false;
  bool array_end_ok_ = false;
};

// The description of a tagged union.
struct TagSpec {
  std::string_view key;                     // the tag key, e.g. "type"
  std::span<const std::string_view> names;  // variant names in declaration order
  std::string_view expected;                // e.g. "internally tagged enum ExpressionIR"
};

// The result of reading a tagged union's tag: the variant's index in
// `TagSpec::names` and the rest. For the object form `rest` is an object of
// the other members in order (repeated keys kept); for the array form an
// array of the elements after the tag. Read the variant from it with
// `Source::of_content(rest).read_record(...)`.
struct Tagged {
  std::size_t index = 0;
  Content rest;
};

class Source {
 public:
  explicit Source(TextCursor& cursor) : text_(&cursor) {}
  // A kept-aside value; reads may move parts out of `c`.
  static Source of_content(Content& c) { return Source(c, false); }
  // Content made from a parsed `Json` by `content_from_json`.
  static Source of_parsed(Content& c) { return Source(c, true); }

  bool from_text() const { return text_ != nullptr; }
  TextCursor* cursor() const { return text_; }

  // The kind of the value, consuming nothing but blanks. From text: "EOF
  // while parsing a value" at the end of the text, "expected value" for a
  // byte that starts no value.
  [[nodiscard]] JsonResult<ValueKind> peek_kind();

  // If the value is null, consumes it and returns true; otherwise consumes
  // nothing and returns false. ("nul" + other byte: "expected ident".)
  [[nodiscard]] JsonResult<bool> take_null();

  // Scalars; a value of another kind gives "invalid type: {found}, expected
  // {expected}".
  [[nodiscard]] JsonResult<std::string> read_string(std::string_view expected = "a string");
  [[nodiscard]] JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  // An integer 0..max. A negative integer or one above max gives "invalid
  // value: integer `n`, expected {expected}"; a float or another kind
  // "invalid type".
  [[nodiscard]] JsonResult<std::uint64_t> read_unsigned(
      std::string_view expected = "usize",
      std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  // An integer min..max; others as for read_unsigned.
  [[nodiscard]] JsonResult<std::int64_t> read_signed(
      std::string_view expected = "i64", std::int64_t min = std::numeric_limits<std::int64_t>::min(),
      std::int64_t max = std::numeric_limits<std::int64_t>::max());
  // Any number, integers converted.
  [[nodiscard]] JsonResult<double> read_float(std::string_view expected = "f64");

  // Any value as a plain `Json` (a repeated key keeps its first place and its
  // last value). Fails only on malformed text.
  [[nodiscard]] JsonResult<Json> read_json();
  // Any value kept aside exactly as read. Fails only on malformed text.
  [[nodiscard]] JsonResult<Content> read_content();
  // Passes over one value. From text it must be well formed; nothing is
  // built, no budget is spent, and out-of-range numbers are accepted.
  [[nodiscard]] JsonResult<void> skip();

  // Consumes the value as far as its kind is known (a scalar whole, an array
  // or object not at all) and returns "invalid type: {found}, expected
  // {expected}", positioned there when reading text. A malformed scalar gives
  // its syntax error instead. For hand-written readers of values that may
  // take several kinds.
  [[nodiscard]] JsonError invalid_type(std::string_view expected);
  // Returns `e` with the current position attached when reading text and `e`
  // has none yet. For hand-written checks on a value just read.
  [[nodiscard]] JsonError positioned(JsonError e) const;

  // An array whose elements are read in order by `element`; another kind
  // gives "invalid type: {found}, expected {expected}".
  [[nodiscard]] JsonResult<void> read_list(std::string_view expected,
                                           FunctionRef<JsonResult<void>(Source&)> element);
  // An object whose members are passed in document order (repeated keys
  // included) to `member`.
  [[nodiscard]] JsonResult<void> read_map(
      std::string_view expected, FunctionRef<JsonResult<void>(std::string&& key, Source& value)> member);

  // A record named by `expected` ("struct Turn", "struct variant
  // ExpressionIR::If") with `fields` in declaration order, in object or array
  // form (see the file comment for the rules). In the object form keys are
  // compared exactly after unescaping, unknown keys are skipped (from text:
  // checked for well-formedness only), a declared key seen twice gives
  // "duplicate field" before its value is read, and after the object the
  // first absent required field gives "missing field". In the array form the
  // fields are read by position; a short array gives "invalid length {index
  // of the first missing required field}, expected {expected} with {N}
  // elements"; elements left over give "trailing characters" in text and
  // "invalid length {count}, expected {N} elements in sequence" in content.
  [[nodiscard]] JsonResult<void> read_record(std::string_view expected, std::span<const Field> fields);
  [[nodiscard]] JsonResult<void> read_record(std::string_view expected,
                                             std::initializer_list<Field> fields) {
    return read_record(expected, std::span<const Field>(fields.begin(), fields.size()));
  }

  // A tagged union's tag and rest (see `Tagged`). Object form: the tag key
  // may stand anywhere; a second one gives "duplicate field `{key}`", none
  // "missing field `{key}`". Array form: the first element is the tag; an
  // empty array gives "missing field". Another kind: "invalid type: {found},
  // expected {spec.expected}". A tag from text or from the top of a parsed
  // value must be a string ("invalid type: {found}, expected variant
  // identifier"); in content it may also be a u64 index. Unknown names give
  // "unknown variant", indexes >= N "invalid value: integer `n`, expected
  // variant index 0 <= i < N".
  [[nodiscard]] JsonResult<Tagged> read_tagged(const TagSpec& spec);

  // A string naming one of `names` (a unit variant, compared exactly); its
  // index. Another string gives "unknown variant"; another kind "invalid
  // type: {found}, expected {expected}".
  [[nodiscard]] JsonResult<std::size_t> read_name(std::span<const std::string_view> names,
                                                  std::string_view expected = "variant identifier");

 private:
  Source(Content& c, bool parsed) : content_(&c), string_tags_only_(parsed) {}

  TextCursor* text_ = nullptr;
  Content* content_ = nullptr;
  bool string_tags_only_ = false;

  friend class SourceImpl;
};

// The text "unknown variant `{tag}`, expected {list of names}".
std::string unknown_variant_message(std::string_view tag, std::span<const std::string_view> names);

// ---- readers of common types (found by argument-dependent lookup) ----

namespace json_detail {
// Stores a value just read into `out` (narrowed to its type), or passes the
// error on.
template <class T, class Out>
JsonResult<void> store(JsonResult<T>&& r, Out& out) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_same_v<T, Out>) out = std::move(*r);
  else out = static_cast<Out>(*r);
  return {};
}
}  // namespace json_detail

inline JsonResult<void> json_read(Source& s, std::string& out) {
  return json_detail::store(s.read_string(), out);
}
inline JsonResult<void> json_read(Source& s, bool& out) {
  return json_detail::store(s.read_bool(), out);
}
inline JsonResult<void> json_read(Source& s, std::uint64_t& out) {
  return json_detail::store(s.read_unsigned("usize"), out);
}
inline JsonResult<void> json_read(Source& s, std::uint32_t& out) {
  return json_detail::store(s.read_unsigned("u32", std::numeric_limits<std::uint32_t>::max()), out);
}
inline JsonResult<void> json_read(Source& s, std::int64_t& out) {
  return json_detail::store(s.read_signed("i64"), out);
}
inline JsonResult<void> json_read(Source& s, double& out) {
  return json_detail::store(s.read_float("f64"), out);
}
inline JsonResult<void> json_read(Source& s, Json& out) {
  return json_detail::store(s.read_json(), out);
}
inline JsonResult<void> json_read(Source& s, Content& out) {
  return json_detail::store(s.read_content(), out);
}

// null -> std::nullopt; anything else is read as T.
template <class T>
JsonResult<void> json_read(Source& s, std::optional<T>& out) {
  auto n = s.take_null();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n) {
    out.reset();
    return {};
  }
  T v{};
  if (auto r = json_read(s, v); !r) return r;
  out = std::move(v);
  return {};
}

// An array ("a sequence"); null is an error.
template <class T>
JsonResult<void> json_read(Source& s, std::vector<T>& out) {
  std::vector<T> items;
  auto r = s.read_list("a sequence", [&](Source& e) -> JsonResult<void> {
    T v{};
    if (auto er = json_read(e, v); !er) return er;
    items.push_back(std::move(v));
    return {};
  });
  if (!r) return r;
  out = std::move(items);
  return {};
}

namespace json_detail {
template <class M>
struct IsStringMap : std::false_type {};
template <class T, class... Rest>
struct IsStringMap<std::map<std::string, T, Rest...>> : std::true_type {};
template <class T, class... Rest>
struct IsStringMap<std::unordered_map<std::string, T, Rest...>> : std::true_type {};
}  // namespace json_detail

// An object ("a map") read into a std::map or std::unordered_map from
// std::string; a repeated key keeps the later value.
template <class M>
  requires json_detail::IsStringMap<M>::value
JsonResult<void> json_read(Source& s, M& out) {
  M m;
  auto r = s.read_map("a map", [&](std::string&& k, Source& e) -> JsonResult<void> {
    typename M::mapped_type v{};
    if (auto er = json_read(e, v); !er) return er;
    m.insert_or_assign(std::move(k), std::move(v));
    return {};
  });
  if (!r) return r;
  out = std::move(m);
  return {};
}

// ---- field declarations ----

namespace json_detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace json_detail

// A field read into `out` by `json_read(Source&, T&)`. `out` must outlive the
// read. For std::optional<T> the field is `absent_ok()` already (an absent
// key or null gives none); in the array form it stays required unless
// marked `array_end_ok()`.
template <class T>
Field field(std::string_view key, T& out) {
  Field f(key, [&out](Source& s) { return json_read(s, out); });
  if constexpr (json_detail::IsOptional<T>::value) return std::move(f).absent_ok();
  return f;
}

// A field read into `out` by `read(Source&, T&) -> JsonResult<void>`.
template <class T, class F>
  requires std::is_invocable_r_v<JsonResult<void>, F&, Source&, T&>
Field field(std::string_view key, T& out, F read) {
  return Field(key, [&out, read = std::move(read)](Source& s) mutable { return read(s, out); });
}

// ---- whole documents and entry points ----

// Reads one JSON document: blanks, `read` at the root value, blanks, then
// the end of the text ("trailing characters" at any other byte). Every error
// returned carries a position; an error without one that reaches this level
// takes the position the reader stands at.
[[nodiscard]] JsonResult<void> read_document(std::string_view text,
                                             FunctionRef<JsonResult<void>(Source&)> read);

// A whole JSON text as a plain value.
[[nodiscard]] JsonResult<Json> parse_json(std::string_view text);
// Whether `parse_json(text)` would succeed, without building the value:
// its error when it would not, the same one.
[[nodiscard]] JsonResult<void> check_json(std::string_view text);

// A whole JSON text read as T by `json_read`.
template <class T>
[[nodiscard]] JsonResult<T> read_text(std::string_view text) {
  T out{};
  auto r = read_document(text, [&](Source& s) { return json_read(s, out); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// A T read from kept-aside content (consumed: parts may be moved out).
template <class T>
[[nodiscard]] JsonResult<T> read_content_as(Content& c) {
  T out{};
  Source s = Source::of_content(c);
  if (auto r = json_read(s, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// A T read from a parsed value (union tags at its top must be strings).
template <class T>
[[nodiscard]] JsonResult<T> read_parsed(const Json& j) {
  Content c = content_from_json(j);
  T out{};
  Source s = Source::of_parsed(c);
  if (auto r = json_read(s, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace orvalin
