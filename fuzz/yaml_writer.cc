// Fuzz target: the YAML writer against an independent reader.
//
// The input drives a small generator of JSON values (every kind, strings
// of awkward code points and of words and number-like fragments that YAML
// resolves, keys among them, long keys, nesting up to and past the
// writer's limit). The value is written by `write_yaml` and read back with
// libyaml's parser (Debian's libyaml, YAML 1.1 syntax) and the resolver
// below, which reads each plain scalar by the implicit types of YAML 1.1
// (as PyYAML resolves them) and of the YAML 1.2 core schema, written from
// their regular expressions and not from the writer's rules:
//   - the text is one document of mappings, sequences and scalars, without
//     anchors, aliases or tags, whose structure is the value's;
//   - null, booleans, integers and floats are plain scalars that both
//     schemas read as that kind and that value (a float bit for bit, NaN as
//     NaN); integers in plain decimal, so both read the same number;
//   - a string is a quoted scalar holding exactly its text, or a plain one
//     that both schemas read as a string;
//   - the writer fails exactly when the value nests deeper than
//     `kYamlMaxDepth`, and then with the text left as it was;
//   - the text has no white space at either end (the results block trims
//     it), and an object written member by member is its document.
#include <yaml.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "json/json.h"
#include "json/utf8.h"
#include "json/yaml_writer.h"

namespace {

using orvalin::Json;

// -- the generator ---------------------------------------------------------

struct Bytes {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint64_t next64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | next();
    return v;
  }
};

// Words and pieces that YAML reads as something else, or that change how
// a scalar must be written.
constexpr std::string_view kFragments[] = {
    "y", "Y", "n", "N", "yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF", "true",
    "True", "TRUE", "false", "False", "FALSE", "null", "Null", "NULL", "~", "=", "<<",
    ".inf", "-.Inf", ".NaN", ".nan", "inf", "0", "1", "7", "12", "59", "60", "2024", "-", "+", ".", "_",
    ":", ": ", " #", "#", "e", "E", "e+", "e-", "0x", "0o", "0b", "0x1F", "1_000", "12:30:45", "2024-01-05",
    "T", "t", "Z", " ", "\t", "\n", "\r", "---", "...", "- ", "? ", "?", "!", "&", "*", "|", ">", "'", "\"",
    "%", "@", "`", ",", "[", "]", "{", "}", "\\", "a", "b", "x", "k", "caf\xC3\xA9", "\xE2\x80\xA8",
    "\xC2\x85", "\xC2\xA0", "\xE3\x80\x80", "\xEF\xBB\xBF", "\x7F", "\x01", std::string_view("\0", 1)};

void append_code_point(Bytes& b, std::string& s) {
  char32_t cp;
  switch (b.next() % 6) {
    case 0: cp = 0x20 + b.next() % 0x5F; break;                        // printable ASCII
    case 1: cp = b.next() % 0x21; cp = cp == 0x20 ? 0x7F : cp; break;  // controls and DEL
    case 2: cp = 0x80 + b.next() % 0x21; break;                        // C1 controls, NBSP
    case 3: {
      constexpr char32_t kSpecial[] = {0x85, 0x2028, 0x2029, 0xFEFF, 0xFFFE, 0xFFFF, 0x3000,
                                       0x2003, 0x1680, 0x202F, 0x205F, 0xFFFD, 0xD7FF, 0xE000};
      cp = kSpecial[b.next() % std::size(kSpecial)];
      break;
    }
    case 4: cp = 0xA1 + (static_cast<char32_t>(b.next()) << 8 | b.next()) % (0xD800 - 0xA1); break;
    default: cp = 0x10000 + (static_cast<char32_t>(b.next()) << 12 | b.next()) % 0x100000; break;
  }
  orvalin::text::append_utf8(s, cp);
}

std::string make_string(Bytes& b) {
  std::string s;
  for (int pieces = b.next() % 9; pieces > 0; --pieces) {
    const std::uint8_t k = b.next();
    if (k < 160) {
      s += kFragments[k % std::size(kFragments)];
    } else if (k < 250) {
      append_code_point(b, s);
    } else {
      s.append(1000 + b.next() % 64, 'k');  // a key too long to be implicit
    }
  }
  return s;
}

Json make_value(Bytes& b, std::size_t depth) {
  const std::uint8_t kind = b.next();
  switch (kind % 11) {
    case 0: return nullptr;
    case 1: return (kind & 0x80) != 0;
    case 2: return static_cast<std::int64_t>(b.next64());
    case 3: return b.next64();
    case 4: {
      const std::uint64_t bits = b.next64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 5:
    case 6:
    case 7: return make_string(b);
    case 8: {
      if (kind >= 0xF8) {  // a chain of arrays near the writer's nesting limit
        Json chain = Json::array();
        for (std::size_t i = 240 + b.next() % 24; i > 0; --i) chain = Json::array({std::move(chain)});
        return chain;
      }
      Json list = Json::array();
      if (depth < 24) {
        for (int i = b.next() % 5; i > 0; --i) list.push_back(make_value(b, depth + 1));
      }
      return list;
    }
    default: {
      Json object = Json::object();
      if (depth < 24) {
        for (int i = b.next() % 5; i > 0; --i) object[make_string(b)] = make_value(b, depth + 1);
      }
      return object;
    }
  }
}

// The depth of the deepest array or object of `v` (the outermost at 0),
// or -1 when it holds none.
long deepest_collection(const Json& v, long depth) {
  if (!v.is_array() && !v.is_object()) return -1;
  long deepest = depth;
  for (const Json& item : v) deepest = std::max(deepest, deepest_collection(item, depth + 1));
  return deepest;
}

// -- the reader: libyaml's events as a tree ----------------------------------

struct Node {
  enum Kind { Scalar, Sequence, Mapping } kind = Scalar;
  std::string text;
  bool plain = false;
  std::vector<Node> items;  // a mapping's keys and values, alternating
};

struct Parser {
  yaml_parser_t parser;
  Parser(const std::string& text) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&parser); }
  yaml_event_type_t next(yaml_event_t& event) {
    if (!yaml_parser_parse(&parser, &event)) {
      std::fprintf(stderr, "libyaml: %s at line %zu column %zu\n", parser.problem ? parser.problem : "?",
                   parser.problem_mark.line + 1, parser.problem_mark.column + 1);
      FUZZ_CHECK(!"libyaml reads the text");
    }
    return event.type;
  }
};

// Reads the node that `event` starts (and deletes the events it reads).
Node read_node(Parser& p, yaml_event_t& event) {
  Node node;
  switch (event.type) {
    case YAML_SCALAR_EVENT:
      FUZZ_CHECK(event.data.scalar.anchor == nullptr && event.data.scalar.tag == nullptr);
      node.text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
      node.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      FUZZ_CHECK(node.plain || event.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE);
      yaml_event_delete(&event);
      return node;
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
      FUZZ_CHECK(sequence ? event.data.sequence_start.anchor == nullptr && event.data.sequence_start.tag == nullptr
                          : event.data.mapping_start.anchor == nullptr && event.data.mapping_start.tag == nullptr);
      node.kind = sequence ? Node::Sequence : Node::Mapping;
      const yaml_event_type_t end = sequence ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
      yaml_event_delete(&event);
      while (p.next(event) != end) node.items.push_back(read_node(p, event));
      yaml_event_delete(&event);
      return node;
    }
    default:
      FUZZ_CHECK(!"a scalar, a sequence or a mapping");
      return node;
  }
}

Node read_document(const std::string& text) {
  Parser p(text);
  yaml_event_t event;
  FUZZ_CHECK(p.next(event) == YAML_STREAM_START_EVENT);
  yaml_event_delete(&event);
  FUZZ_CHECK(p.next(event) == YAML_DOCUMENT_START_EVENT);
  yaml_event_delete(&event);
  p.next(event);
  Node root = read_node(p, event);
  FUZZ_CHECK(p.next(event) == YAML_DOCUMENT_END_EVENT);
  yaml_event_delete(&event);
  FUZZ_CHECK(p.next(event) == YAML_STREAM_END_EVENT);
  yaml_event_delete(&event);
  return root;
}

// -- the resolver: plain scalars by YAML 1.1 and by the 1.2 core schema -----

enum class Type { Str, Null, Bool, Int, Float, Other };

// A cursor matching one alternative of a pattern over the whole text.
struct Match {
  std::string_view s;
  std::size_t i = 0;
  bool end() const { return i == s.size(); }
  bool in(std::string_view set) const { return i < s.size() && set.find(s[i]) != std::string_view::npos; }
  bool one(std::string_view set) {  // [set]
    if (!in(set)) return false;
    ++i;
    return true;
  }
  bool opt(std::string_view set) {  // [set]?
    one(set);
    return true;
  }
  bool star(std::string_view set) {  // [set]*
    while (in(set)) ++i;
    return true;
  }
  bool plus(std::string_view set) { return one(set) && star(set); }  // [set]+
  bool lit(std::string_view text) {
    if (s.substr(i, text.size()) != text) return false;
    i += text.size();
    return true;
  }
};

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kDigitsUnderscore = "0123456789_";
constexpr std::string_view kHex = "0123456789abcdefABCDEF";
constexpr std::string_view kHexUnderscore = "0123456789abcdefABCDEF_";
constexpr std::string_view kSign = "+-";

bool any_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// (:[0-5]?[0-9])+ : the digit pair is taken whole when it can be, as
// nothing that may follow it is a digit.
bool sexagesimal_parts(Match& m) {
  bool any = false;
  while (m.lit(":")) {
    if (m.in("012345") && m.i + 1 < m.s.size() && kDigits.find(m.s[m.i + 1]) != std::string_view::npos) {
      m.i += 2;
    } else if (!m.one(kDigits)) {
      return false;
    }
    any = true;
  }
  return any;
}

bool timestamp_11(std::string_view s) {
  Match m{s};
  const auto d = [&](int fewest, int most) {
    int n = 0;
    while (n < most && m.one(kDigits)) ++n;
    return n >= fewest;
  };
  if (!(d(4, 4) && m.lit("-") && d(1, 2) && m.lit("-") && d(1, 2))) return false;
  if (m.end()) return true;
  if (!m.one("Tt") && !m.plus(" \t")) return false;
  if (!(d(1, 2) && m.lit(":") && d(2, 2) && m.lit(":") && d(2, 2))) return false;
  if (m.lit(".")) d(0, 1 << 30);
  m.star(" \t");
  if (m.end()) return true;
  if (m.lit("Z")) return m.end();
  if (!m.one(kSign) || !d(1, 2)) return false;
  if (m.lit(":") && !d(2, 2)) return false;
  return m.end();
}

// As PyYAML resolves a plain scalar (and the words y, n of YAML 1.1).
Type resolve_11(std::string_view s) {
  if (any_of(s, {"", "~", "null", "Null", "NULL"})) return Type::Null;
  if (any_of(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE", "false", "False",
                 "FALSE", "on", "On", "ON", "off", "Off", "OFF"})) {
    return Type::Bool;
  }
  if (s == "<<" || s == "=") return Type::Other;
  const auto whole = [&](auto pattern) {
    Match m{s};
    return pattern(m) && m.end();
  };
  // int
  if (whole([](Match& m) { return m.opt(kSign) && m.lit("0b") && m.plus("01_"); }) ||
      whole([](Match& m) { return m.opt(kSign) && m.lit("0") && m.plus("01234567_"); }) ||
      whole([](Match& m) {
        return m.opt(kSign) && (m.lit("0") || (m.one("123456789") && m.star(kDigitsUnderscore)));
      }) ||
      whole([](Match& m) { return m.opt(kSign) && m.lit("0x") && m.plus(kHexUnderscore); }) ||
      whole([](Match& m) {
        return m.opt(kSign) && m.one("123456789") && m.star(kDigitsUnderscore) && sexagesimal_parts(m);
      })) {
    return Type::Int;
  }
  const auto exponent = [](Match& m) {  // ([eE][-+][0-9]+)?
    const std::size_t at = m.i;
    if (m.one("eE") && m.one(kSign) && m.plus(kDigits)) return true;
    m.i = at;
    return true;
  };
  // float
  if (whole([&](Match& m) {
        return m.opt(kSign) && m.one(kDigits) && m.star(kDigitsUnderscore) && m.lit(".") && m.star(kDigitsUnderscore) &&
               exponent(m);
      }) ||
      whole([&](Match& m) { return m.lit(".") && m.one(kDigits) && m.star(kDigitsUnderscore) && exponent(m); }) ||
      whole([](Match& m) {
        return m.opt(kSign) && m.one(kDigits) && m.star(kDigitsUnderscore) && sexagesimal_parts(m) && m.lit(".") &&
               m.star(kDigitsUnderscore);
      }) ||
      whole([](Match& m) { return m.opt(kSign) && (m.lit(".inf") || m.lit(".Inf") || m.lit(".INF")); }) ||
      any_of(s, {".nan", ".NaN", ".NAN"})) {
    return Type::Float;
  }
  if (timestamp_11(s)) return Type::Other;
  return Type::Str;
}

// As the YAML 1.2 core schema resolves a plain scalar.
Type resolve_12(std::string_view s) {
  if (any_of(s, {"", "~", "null", "Null", "NULL"})) return Type::Null;
  if (any_of(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return Type::Bool;
  const auto whole = [&](auto pattern) {
    Match m{s};
    return pattern(m) && m.end();
  };
  if (whole([](Match& m) { return m.opt(kSign) && m.plus(kDigits); }) ||
      whole([](Match& m) { return m.lit("0o") && m.plus("01234567"); }) ||
      whole([](Match& m) { return m.lit("0x") && m.plus(kHex); })) {
    return Type::Int;
  }
  if (whole([](Match& m) {
        if (!m.opt(kSign)) return false;
        if (m.lit(".")) {
          if (!m.plus(kDigits)) return false;
        } else if (!(m.plus(kDigits) && (!m.lit(".") || m.star(kDigits)))) {
          return false;
        }
        const std::size_t at = m.i;
        if (!(m.one("eE") && m.opt(kSign) && m.plus(kDigits))) m.i = at;
        return true;
      }) ||
      whole([](Match& m) { return m.opt(kSign) && (m.lit(".inf") || m.lit(".Inf") || m.lit(".INF")); }) ||
      any_of(s, {".nan", ".NaN", ".NAN"})) {
    return Type::Float;
  }
  return Type::Str;
}

bool plain_decimal(std::string_view s) {
  Match m{s};
  return m.opt("-") && (m.lit("0") || (m.one("123456789") && m.star(kDigits))) && m.end();
}

// -- the comparison ---------------------------------------------------------

void expect_plain_of_type(const Node& n, Type type) {
  FUZZ_CHECK(n.kind == Node::Scalar && n.plain);
  FUZZ_CHECK(resolve_11(n.text) == type);
  FUZZ_CHECK(resolve_12(n.text) == type);
}

void expect_string(const Node& n, const std::string& s) {
  FUZZ_CHECK(n.kind == Node::Scalar);
  FUZZ_CHECK(n.text == s);
  if (n.plain) FUZZ_CHECK(resolve_11(n.text) == Type::Str && resolve_12(n.text) == Type::Str);
}

void expect_value(const Node& n, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      expect_plain_of_type(n, Type::Null);
      return;
    case Json::value_t::boolean:
      expect_plain_of_type(n, Type::Bool);
      FUZZ_CHECK(n.text == (v.get<bool>() ? "true" : "false"));
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      expect_plain_of_type(n, Type::Int);
      FUZZ_CHECK(plain_decimal(n.text));
      if (n.text.front() == '-') {
        FUZZ_CHECK(v.is_number_integer() && std::strtoll(n.text.c_str(), nullptr, 10) == v.get<std::int64_t>());
      } else {
        FUZZ_CHECK(std::strtoull(n.text.c_str(), nullptr, 10) == v.get<std::uint64_t>());
      }
      return;
    case Json::value_t::number_float: {
      expect_plain_of_type(n, Type::Float);
      const double d = v.get<double>();
      std::string_view t = n.text;
      const bool negative = t.front() == '-';
      if (negative || t.front() == '+') t.remove_prefix(1);
      if (t == ".inf" || t == ".Inf" || t == ".INF") {
        FUZZ_CHECK(std::isinf(d) && std::signbit(d) == negative);
      } else if (t == ".nan" || t == ".NaN" || t == ".NAN") {
        FUZZ_CHECK(std::isnan(d));
      } else {
        const double read = std::strtod(n.text.c_str(), nullptr);
        FUZZ_CHECK(std::memcmp(&read, &d, sizeof d) == 0);
      }
      return;
    }
    case Json::value_t::string:
      expect_string(n, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      if (v.empty()) {
        FUZZ_CHECK(n.kind == Node::Sequence && n.items.empty());
        return;
      }
      FUZZ_CHECK(n.kind == Node::Sequence && n.items.size() == v.size());
      for (std::size_t i = 0; i < v.size(); ++i) expect_value(n.items[i], v[i]);
      return;
    case Json::value_t::object: {
      FUZZ_CHECK(n.kind == Node::Mapping && n.items.size() == 2 * v.size());
      std::size_t i = 0;
      for (const auto& [key, member] : v.items()) {
        expect_string(n.items[i], key);
        expect_value(n.items[i + 1], member);
        i += 2;
      }
      return;
    }
    default:
      FUZZ_CHECK(!"a kind the JSON reader makes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes bytes{data, size};
  const Json value = make_value(bytes, 0);

  std::string text = "kept";
  const orvalin::JsonResult<void> written = orvalin::write_yaml(value, text);
  const bool too_deep = deepest_collection(value, 0) >= static_cast<long>(orvalin::kYamlMaxDepth);
  FUZZ_CHECK(written.has_value() == !too_deep);
  if (!written) {
    FUZZ_CHECK(text == "kept");
    return 0;
  }
  text.erase(0, 4);
  FUZZ_CHECK(orvalin::text::trim(text) == text);
  expect_value(read_document(text), value);

  if (value.is_object() && !value.empty()) {
    std::string members;
    for (const auto& [key, member] : value.items()) {
      if (!members.empty()) members.push_back('\n');
      FUZZ_CHECK(orvalin::write_yaml_member(key, member, members).has_value());
    }
    FUZZ_CHECK(members == text);
  }
  return 0;
}
