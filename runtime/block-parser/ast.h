// Tokens and syntax tree of block bodies.
//
// `TokenKind` lists the tokens of the body grammar (see tokenizer.h);
// `token_debug_text` writes a token as error messages show it:
//   Identifier("qty")  StringLiteral("a\"b")  NumberLiteral(42.0)
//   NumberLiteral(1e16)  BooleanLiteral(true)  Equals  CloseParen  EOF
//
// `ASTValue` is the tree a body reads into: String, Number, Boolean, Array,
// Object, Call (a name and its arguments) or Null. Objects and call arguments
// are `ASTMap`s: keys are unique, kept in the order of their first
// appearance in the text, and a later entry with an equal key replaces the
// earlier value in its place.
//
// A number keeps the text it was written with, so that integers convert to
// JSON exactly (block_fields.h); `value` is the correctly rounded double.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace orvalin {

enum class TokenKind {
  Identifier,
  Equals,
  StringLiteral,
  NumberLiteral,
  BooleanLiteral,
  OpenParen,
  CloseParen,
  OpenBrace,
  CloseBrace,
  OpenBracket,
  CloseBracket,
  Comma,
  Null,
  Eof,  // written "EOF"
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  // Identifier: the word; StringLiteral: the decoded text; NumberLiteral:
  // the literal as written.
  std::string text;
  double number = 0;     // NumberLiteral
  bool boolean = false;  // BooleanLiteral
  // Byte span of the token in the tokenizer's text (empty at the end).
  std::size_t begin = 0;
  std::size_t end = 0;
};

[[nodiscard]] std::string token_debug_text(const Token& token);

// Shortest round-trip decimal form of a double as error texts write it:
// always with a fractional part ("42.0"), in exponent form when the
// magnitude is at least 1e16 or below 1e-4 ("1e16", "1.5e-7"); "inf", "-inf",
// "NaN".
[[nodiscard]] std::string number_debug_text(double value);

struct ASTValue;

class ASTMap {
 public:
  using Entry = std::pair<std::string, ASTValue>;

  ASTMap();
  ASTMap(const ASTMap&);
  ASTMap(ASTMap&&) noexcept;
  ASTMap& operator=(const ASTMap&);
  ASTMap& operator=(ASTMap&&) noexcept;
  ~ASTMap();

  // Inserts at the end, or replaces the value of an equal key in its place.
  void set(std::string key, ASTValue value);
  [[nodiscard]] const ASTValue* find(std::string_view key) const;

  // Defined below `ASTValue`: the entries' type must be complete first.
  std::size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  // The entries, moved out; the map is left empty.
  std::vector<Entry> release();

  // Equal entries in equal order.
  friend bool operator==(const ASTMap& a, const ASTMap& b);

 private:
  std::vector<Entry> entries_;
  // Key -> position, built once the map grows past a few entries so that
  // large bodies do not cost a linear search per key.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

struct ASTNumber {
  double value = 0;
  std::string text;  // as written, e.g. "-12", "0.50"
  friend bool operator==(const ASTNumber&, const ASTNumber&) = default;
};

struct ASTCall {
  std::string name;
  ASTMap args;
  friend bool operator==(const ASTCall&, const ASTCall&) = default;
};

struct ASTValue {
  // In this order: String, Number, Boolean, Array, Object, Call, Null.
  using Variant = std::variant<std::string, ASTNumber, bool, std::vector<ASTValue>, ASTMap, ASTCall, std::nullptr_t>;
  Variant v;

  static ASTValue string(std::string s) { return ASTValue{Variant(std::in_place_index<0>, std::move(s))}; }
  static ASTValue number(double value, std::string text) {
    return ASTValue{Variant(std::in_place_index<1>, ASTNumber{value, std::move(text)})};
  }
  static ASTValue boolean(bool b) { return ASTValue{Variant(std::in_place_index<2>, b)}; }
  static ASTValue array(std::vector<ASTValue> items) {
    return ASTValue{Variant(std::in_place_index<3>, std::move(items))};
  }
  static ASTValue object(ASTMap map) { return ASTValue{Variant(std::in_place_index<4>, std::move(map))}; }
  static ASTValue call(std::string name, ASTMap args) {
    return ASTValue{Variant(std::in_place_index<5>, ASTCall{std::move(name), std::move(args)})};
  }
  static ASTValue null() { return ASTValue{Variant(std::in_place_index<6>, nullptr)}; }

  bool is_string() const { return v.index() == 0; }
  bool is_object() const { return v.index() == 4; }
  bool is_call() const { return v.index() == 5; }

  friend bool operator==(const ASTValue&, const ASTValue&) = default;
};

inline std::size_t ASTMap::size() const { return entries_.size(); }
inline bool ASTMap::empty() const { return entries_.empty(); }
inline std::vector<ASTMap::Entry>::const_iterator ASTMap::begin() const { return entries_.begin(); }
inline std::vector<ASTMap::Entry>::const_iterator ASTMap::end() const { return entries_.end(); }

}  // namespace orvalin
