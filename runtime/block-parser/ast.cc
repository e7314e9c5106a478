/*
 * Produces debug text for tokens and numbers, and implements the ordered key/value map used in the
 * AST. number_debug_text renders a double from its shortest round-trip scientific digits, in plain
 * decimal form inside [1e-4, 1e16) and exponent form outside it. token_debug_text gives the kind
 * name plus any literal value. ASTMap keeps entries in insertion order in a vector scanned
 * linearly; once it grows past kIndexThreshold entries it builds a hash index from key to
 * position, which set and find then use. Copies duplicate that index, and release drops it.
 */
#include "block-parser/ast.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json/utf8.h"

namespace orvalin {
namespace {

// Above this many entries a map builds its hash index, so the ninth distinct key triggers it.
constexpr std::size_t kIndexThreshold = 8;
// Entries a map makes room for at its first.
constexpr std::size_t kFirstRoom = 4;

std::string_view kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Identifier: return "Identifier";
    case TokenKind::Equals: return "Equals";
    case TokenKind::StringLiteral: return "StringLiteral";
    case TokenKind::NumberLiteral: return "NumberLiteral";
    case TokenKind::BooleanLiteral: return "BooleanLiteral";
    case TokenKind::OpenParen: return "OpenParen";
    case TokenKind::CloseParen: return "CloseParen";
    case TokenKind::OpenBrace: return "OpenBrace";
    case TokenKind::CloseBrace: return "CloseBrace";
    case TokenKind::OpenBracket: return "OpenBracket";
    case TokenKind::CloseBracket: return "CloseBracket";
    case TokenKind::Comma: return "Comma";
    case TokenKind::Null: return "Null";
    case TokenKind::Eof: return "EOF";
  }
  // Reached only for a value outside the enumerators listed above.
  return "EOF";
}

void append_hex_escape(std::string& out, char32_t cp) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  out.append(buf, static_cast<std::size_t>(n));
}

// The text in double quotes, escaped for debug output.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const text::Char c = text::decode_char(s, i);
    i += c.size;
    switch (c.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c.cp == text::kInvalidChar) {
      append_hex_escape(out, 0xFFFD);
    } else if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp < 0xA0) || c.cp == 0xAD || (c.cp >= 0x2028 && c.cp <= 0x202E) ||
               (c.cp >= 0x200B && c.cp <= 0x200F) || c.cp == 0xFEFF) {
      // C0 and C1 controls, the soft hyphen, zero-width, direction and line-separator marks, and
      // the byte order mark are escaped so they are visible in the output.
      append_hex_escape(out, c.cp);
    } else {
      // Every other character is copied as its original bytes.
      out.append(s.substr(i - c.size, c.size));
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string number_debug_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The sign of zero is kept, so negative zero prints as -0.0.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits and exponent, from the scientific form.
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest round-trip digits: 1234.5 yields
  // 1.2345e+03, so digits is 12345 and exp is 3.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  // atoi accepts the leading sign, so +03 parses as 3.
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string out;
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  const double mag = std::fabs(value);
  // Outside this range the exponent form is used: 1e16 prints as 1e16, and 0.00001 as 1e-5.
  if (mag >= 1e16 || mag < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return out;
  }
  const int point = exp + 1;  // digits before the decimal point
  // With 0.00123, exp is -3 and point is -2, giving 0. then 00 then 123.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string token_debug_text(const Token& token) {
  std::string out(kind_name(token.kind));
  switch (token.kind) {
    case TokenKind::Identifier:
    case TokenKind::StringLiteral:
      out += '(' + quoted(token.text) + ')';
      break;
    case TokenKind::NumberLiteral:
      out += '(' + number_debug_text(token.number) + ')';
      break;
    case TokenKind::BooleanLiteral:
      out += token.boolean ? "(true)" : "(false)";
      break;
    default:
      break;
  }
  return out;
}

ASTMap::ASTMap() = default;
ASTMap::ASTMap(const ASTMap& o) : entries_(o.entries_) {
  if (o.index_) index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>(*o.index_);
}
ASTMap::ASTMap(ASTMap&&) noexcept = default;
ASTMap& ASTMap::operator=(const ASTMap& o) {
  // Building a temporary through the copy constructor gives the copy its own index rather than
  // sharing one.
  if (this != &o) *this = ASTMap(o);
  return *this;
}
ASTMap& ASTMap::operator=(ASTMap&&) noexcept = default;
ASTMap::~ASTMap() = default;

void ASTMap::set(std::string key, ASTValue value) {
  if (index_) {
    // The position stored is entries_.size(), which is exactly where the new entry lands when the
    // key is new.
    auto [it, inserted] = index_->try_emplace(key, entries_.size());
    if (!inserted) {
      entries_[it->second].second = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    return;
  }
  for (Entry& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  // Most maps are a few fields: room for them at the first one.
  if (entries_.empty()) entries_.reserve(kFirstRoom);
  entries_.emplace_back(std::move(key), std::move(value));
  // The index covers every entry at the moment the threshold is crossed; later sets keep it
  // current.
  if (entries_.size() > kIndexThreshold) {
    index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
  }
}

const ASTValue* ASTMap::find(std::string_view key) const {
  if (index_) {
    // A std::string is built for each lookup because the index is keyed by std::string.
    auto it = index_->find(std::string(key));
    return it == index_->end() ? nullptr : &entries_[it->second].second;
  }
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

std::vector<ASTMap::Entry> ASTMap::release() {
  // The map is left empty and unindexed, so set goes back to linear scans until the threshold is
  // crossed again.
  index_.reset();
  return std::exchange(entries_, {});
}

// Entries are compared in order and the index is ignored, so the same keys inserted in a different
// order make two maps unequal.
bool operator==(const ASTMap& a, const ASTMap& b) { return a.entries_ == b.entries_; }

}  // namespace orvalin
