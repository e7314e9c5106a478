#include "engine/internal/engine_state.h"
#include "engine/internal/intents/results_block.h"

#include <yaml-cpp/yaml.h>

#include <string_view>
#include <utility>

#include "json/utf8.h"
#include "json/writer.h"

namespace orvalin {

namespace {

constexpr std::string_view kSectionOpen = "[result]\n";
constexpr std::string_view kSectionClose = "\n[/result]";
constexpr std::string_view kSectionGap = "\n\n";
constexpr std::string_view kDocumentStart = "---";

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

// Trimmed, without leading document markers, trimmed again.
std::string_view clean(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with(kDocumentStart)) text.remove_prefix(kDocumentStart.size());
  return text::trim(text);
}

// The record {"name": key, "args": args, "result": result} as `write_plain`
// writes it as a document, written from the result's parts in place: the
// same text, false in the same cases.
bool write_record_plain(const TurnResult& r, std::string& out) {
  out += "name: ";
  if (!write_text_as_is(r.key, out)) return false;
  out += "\nargs:";
  if (!write_plain(r.args, 1, 0, Slot::MapValue, out)) return false;
  out += "\nresult:";
  return write_plain(r.result, 1, 0, Slot::MapValue, out);
}

}  // namespace

std::optional<std::string> json_to_yaml(const Json& value) {
  // Most records hold only texts that the emitter writes as they stand; the
  // emitter costs far more than the few rules of their layout.
  std::string text;
  if (write_plain(value, 0, 0, Slot::Document, text)) return text;
  return json_to_yaml_by_emitter(value);
}

std::optional<std::string> json_to_yaml_by_emitter(const Json& value) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out.SetBoolFormat(YAML::TrueFalseBool);
  if (!emit(out, value, 0) || !out.good()) return std::nullopt;
  return std::string(out.c_str(), out.size());
}

std::string render_results_block(const std::vector<TurnResult>& results) {
  std::string block;
  std::string text;
  for (const TurnResult& r : results) {
    if (!block.empty()) block += kSectionGap;
    block += kSectionOpen;
    text.clear();
    if (write_record_plain(r, text)) {
      block += clean(text);
    } else {
      // A record the direct writer leaves to the emitter: built as a value.
      Json record = Json::object();
      record["name"] = r.key;
      record["args"] = r.args;
      record["result"] = r.result;
      if (const std::optional<std::string> yaml = json_to_yaml(record)) block += clean(*yaml);
    }
    block += kSectionClose;
  }
  return block;
}

std::string build_results_payload(const OrvalinEngine& engine) {
  // Held for the whole rendering: intent processing cannot store a result
  // in the middle of it.
  return engine_state(engine).turn_state.turn_results->with(
      [](const std::vector<TurnResult>& results) { return render_results_block(results); });
}

}  // namespace orvalin
