// Writing speed of the YAML writer (json/yaml_writer.h), in MB of the
// value's compact JSON text per second, on three shapes of a tool's result
// (and the size of the YAML text over that of the JSON):
//   1. one long string, a page of text with line feeds (written quoted);
//   2. many small records (about 8,000 per MB), the rows of a query;
//   3. deep values: records nested 64 levels deep, side by side (their
//      YAML is several times the size of their JSON: each line is indented
//      two columns per level);
// each at 1 and 4 MB, so that the cost is seen to grow with the size alone.
// Beside each, the writer the results block used before (yaml-cpp's emitter,
// with a direct path for values whose strings it writes as they stand),
// and the ratio.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "best_time.h"
#include "json/json.h"
#include "json/writer.h"
#include "json/yaml_writer.h"

namespace {

using bench::best_ms;
using orvalin::Json;
using orvalin::kYamlMaxDepth;
using orvalin::format_float;
using orvalin::write_compact;

// The writer before json/yaml_writer.h, as the results block had it.
namespace old_writer {

// Whether `s`, lowercased, is one of yaml-cpp's boolean words (y, yes,
// true, on and their false twins). yaml-cpp also asks for one case pattern,
// so a yes here is only a maybe; a no is certain.
bool may_be_bool_word(const std::string& s) {
  constexpr std::string_view kWords[] = {"y", "n", "yes", "no", "true", "false", "on", "off"};
  if (s.size() > 5) return false;
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : kWords) {
    if (lower == word) return true;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether yaml-cpp would read `s`, written as a plain scalar, back as a
// null, a boolean or a number. Such strings are quoted so that the model
// sees a string where the JSON had one.
bool reads_as_non_string(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  // yaml-cpp reads numbers with a stream that skips no blanks, so a number
  // starts with a digit, a sign or a point (also ".inf" and ".nan"); a
  // string starting with a letter is a number never, and a boolean only as
  // one of the boolean words. Everything else takes yaml-cpp's own test.
  if (is_ascii_letter(s.front()) && !may_be_bool_word(s)) return false;
  const YAML::Node node(s);
  bool b = false;
  double d = 0;
  long long i = 0;
  return YAML::convert<bool>::decode(node, b) || YAML::convert<double>::decode(node, d) ||
         YAML::convert<long long>::decode(node, i);
}

void emit_string(YAML::Emitter& out, const std::string& s) {
  if (reads_as_non_string(s)) out << YAML::DoubleQuoted;
  out << s;
}

// Writes `value`; false when it nests too deep.
bool emit(YAML::Emitter& out, const Json& value, std::size_t depth) {
  switch (value.type()) {
    case Json::value_t::null:
      out << YAML::Null;
      return true;
    case Json::value_t::boolean:
      out << value.get<bool>();
      return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // The JSON text of the number, so YAML shows exactly what JSON would.
      out << write_compact(value);
      return true;
    case Json::value_t::number_float:
      out << format_float(value.get<double>());
      return true;
    case Json::value_t::string:
      emit_string(out, value.get_ref<const std::string&>());
      return true;
    case Json::value_t::array:
      if (depth >= kYamlMaxDepth) return false;
      if (value.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const Json& item : value) {
        if (!emit(out, item, depth + 1)) return false;
      }
      out << YAML::EndSeq;
      return true;
    case Json::value_t::object:
      if (depth >= kYamlMaxDepth) return false;
      if (value.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& [key, member] : value.items()) {
        out << YAML::Key;
        emit_string(out, key);
        out << YAML::Value;
        if (!emit(out, member, depth + 1)) return false;
      }
      out << YAML::EndMap;
      return true;
    default:
      // Binary and discarded values never come out of the JSON reader; the
      // JSON writer shows them as null, and so does this one.
      out << YAML::Null;
      return true;
  }
}

// Whether yaml-cpp's emitter writes `s` exactly as it stands: printable
// ASCII without ':' and '#' (which can end a plain scalar or start a
// comment), the double quote and the backslash (escaped in quotes), starting with a letter, a
// digit or '_' (no indicator, no blank), not ending with a blank, and short
// enough never to become a long key. Such a text is plain, or, when it
// `reads_as_non_string`, the same text in double quotes.
bool writes_as_is(const std::string& s) {
  if (s.empty() || s.size() > 1024 || s.back() == ' ') return false;
  const char first = s.front();
  if (!is_ascii_letter(first) && !(first >= '0' && first <= '9') && first != '_') return false;
  for (const char c : s) {
    if (c < 0x20 || c > 0x7E || c == ':' || c == '#' || c == '"' || c == '\\') return false;
  }
  return true;
}

// Writes a text that `writes_as_is`: plain, or in double quotes when it
// `reads_as_non_string`; false, writing nothing, for any other text.
bool write_text_as_is(const std::string& s, std::string& out) {
  if (!writes_as_is(s)) return false;
  if (reads_as_non_string(s)) {
    out.push_back('"');
    out += s;
    out.push_back('"');
  } else {
    out += s;
  }
  return true;
}

// Where a value goes, for the block layout: a document of its own, after
// "key:", or after "-".
enum class Slot { Document, MapValue, SeqItem };

bool is_block_collection(const Json& value) {
  return (value.is_array() || value.is_object()) && !value.empty();
}

void new_line(std::size_t column, std::string& out) {
  out.push_back('\n');
  out.append(column, ' ');
}

// The text yaml-cpp's emitter writes for `value` (as `emit` drives it),
// written directly; false, with `out` to be dropped, when a string is not
// one that `writes_as_is` or the value nests too deep, and the emitter has
// to write it. `column` is that of the entry holding the value (its key or
// its "-"); a nested block collection is two columns further in.
bool write_plain(const Json& value, std::size_t depth, std::size_t column, Slot slot, std::string& out) {
  if (!is_block_collection(value)) {
    if (slot != Slot::Document) out.push_back(' ');
    switch (value.type()) {
      case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return true;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        write_compact(value, out);
        return true;
      case Json::value_t::number_float: {
        // A non-finite value reads "null", which the emitter quotes.
        const std::size_t at = out.size();
        format_float(value.get<double>(), out);
        return std::string_view(out).substr(at) != "null";
      }
      case Json::value_t::string:
        return write_text_as_is(value.get_ref<const std::string&>(), out);
      case Json::value_t::array:
        if (depth >= kYamlMaxDepth) return false;
        out += "[]";
        return true;
      case Json::value_t::object:
        if (depth >= kYamlMaxDepth) return false;
        out += "{}";
        return true;
      default:
        out += "null";
        return true;
    }
  }
  if (depth >= kYamlMaxDepth) return false;
  const std::size_t inner = slot == Slot::Document ? 0 : column + 2;
  // A mapping right after "-" starts on that line; anything else nested
  // starts on the next one.
  const bool same_line = slot == Slot::SeqItem && value.is_object();
  bool first = true;
  auto start_entry = [&] {
    if (first && same_line) {
      out.push_back(' ');
    } else if (!first || slot != Slot::Document) {
      new_line(inner, out);
    }
    first = false;
  };
  if (value.is_array()) {
    for (const Json& item : value) {
      start_entry();
      out.push_back('-');
      if (!write_plain(item, depth + 1, inner, Slot::SeqItem, out)) return false;
    }
    return true;
  }
  for (const auto& [key, member] : value.items()) {
    start_entry();
    if (!write_text_as_is(key, out)) return false;
    out.push_back(':');
    if (!write_plain(member, depth + 1, inner, Slot::MapValue, out)) return false;
  }
  return true;
}

std::optional<std::string> json_to_yaml_by_emitter(const Json& value) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out.SetBoolFormat(YAML::TrueFalseBool);
  if (!emit(out, value, 0) || !out.good()) return std::nullopt;
  return std::string(out.c_str(), out.size());
}

std::optional<std::string> json_to_yaml(const Json& value) {
  // Most records hold only texts that the emitter writes as they stand; the
  // emitter costs far more than the few rules of their layout.
  std::string text;
  if (write_plain(value, 0, 0, Slot::Document, text)) return text;
  return json_to_yaml_by_emitter(value);
}

}  // namespace old_writer

// A page of prose, `bytes` long: lines of words, some non-ASCII, some
// punctuation that needs quoting.
Json long_string(std::size_t bytes) {
  const char* words[] = {"The", "quick", "brown", "fox", "jumps:", "over", "the", "lazy", "dog", "caf\xC3\xA9",
                         "\xE4\xB8\xAD\xE6\x96\x87", "\"quoted\"", "path/to/file", "#tag", "50%", "(see below)"};
  std::string text;
  text.reserve(bytes + 32);
  std::size_t i = 0;
  while (text.size() < bytes) {
    text += words[(i * 7 + i / 16) % 16];
    text += ++i % 12 == 0 ? "\n" : " ";
  }
  return Json(std::move(text));
}

// Rows of a query, about 120 bytes of JSON each; the time of day is a
// string the old writer left to yaml-cpp's emitter.
Json records(std::size_t bytes) {
  Json rows = Json::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    Json row = Json::object();
    row["id"] = i;
    row["name"] = "user " + std::to_string(i);
    std::string email = std::to_string(i);
    email += "@example.com";
    row["email"] = std::move(email);
    row["score"] = i * 0.25;
    row["active"] = i % 3 == 0;
    char updated[32];
    std::snprintf(updated, sizeof updated, "2024-01-%02d %02d:%02d", 1 + i % 28, i % 24, i % 60);
    row["updated"] = updated;
    row["tags"] = Json::array({"a", i % 2 ? "b" : "c"});
    size += write_compact(row).size() + 1;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Chains of records nested 64 levels deep, side by side.
Json deep(std::size_t bytes) {
  Json chains = Json::array();
  std::size_t size = 0;
  while (size < bytes) {
    Json v = Json::object({{"leaf", true}});
    for (int level = 63; level >= 0; --level) {
      v = Json::object({{"level", level}, {"name", "node " + std::to_string(level)}, {"child", std::move(v)}});
    }
    size += write_compact(v).size() + 1;
    chains.push_back(std::move(v));
  }
  return chains;
}

struct Figures {
  double old_mb_s;
  double new_mb_s;
  double growth;  // the YAML text's size over the JSON text's
};

// Best of a few runs each; every run writes into a string of its own, as
// the results block does.
Figures measure(const Json& value) {
  const double json_size = static_cast<double>(write_compact(value).size());
  const double mb = json_size / 1e6;
  std::size_t yaml_size = 0;
  const double old_ms = best_ms(3, [&] { yaml_size = old_writer::json_to_yaml(value)->size(); });
  const double new_ms = best_ms(10, [&] {
    std::string out;
    if (orvalin::write_yaml(value, out)) yaml_size = out.size();
  });
  return {mb / (old_ms / 1e3), mb / (new_ms / 1e3), static_cast<double>(yaml_size) / json_size};
}

}  // namespace

int main() {
  struct Shape {
    const char* name;
    std::function<Json(std::size_t)> make;
  };
  const Shape shapes[] = {{"one long string", long_string}, {"records of 120 bytes", records},
                          {"records 64 deep", deep}};
  std::printf("%-22s %7s %8s %14s %14s %8s\n", "shape", "JSON", "YAML", "yaml-cpp MB/s", "new MB/s", "ratio");
  for (const Shape& shape : shapes) {
    for (std::size_t mb : {1, 4}) {
      const Figures f = measure(shape.make(mb * 1000 * 1000));
      std::printf("%-22s %4zu MB %7.1fx %14.1f %14.1f %7.1fx\n", shape.name, mb, f.growth, f.old_mb_s, f.new_mb_s,
                  f.new_mb_s / f.old_mb_s);
    }
  }
  return 0;
}
