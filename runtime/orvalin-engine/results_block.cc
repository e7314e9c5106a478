#include "orvalin-engine/results_block.h"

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

// Whether yaml-cpp would read `s`, written as a plain scalar, back as a
// null, a boolean or a number. Such strings are quoted so that the model
// sees a string where the JSON had one.
bool reads_as_non_string(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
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

// Trimmed, without leading document markers, trimmed again.
std::string_view clean(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with(kDocumentStart)) text.remove_prefix(kDocumentStart.size());
  return text::trim(text);
}

}  // namespace

std::optional<std::string> json_to_yaml(const Json& value) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out.SetBoolFormat(YAML::TrueFalseBool);
  if (!emit(out, value, 0) || !out.good()) return std::nullopt;
  return std::string(out.c_str(), out.size());
}

std::string render_results_block(const std::vector<TurnResult>& results) {
  std::string block;
  for (const TurnResult& r : results) {
    Json record = Json::object();
    record["name"] = r.key;
    record["args"] = r.args;
    record["result"] = r.result;
    const std::optional<std::string> yaml = json_to_yaml(record);
    if (!block.empty()) block += kSectionGap;
    block += kSectionOpen;
    if (yaml) block += clean(*yaml);
    block += kSectionClose;
  }
  return block;
}

std::string OrvalinEngine::build_results_payload() const {
  // Held for the whole rendering: intent processing cannot store a result
  // in the middle of it.
  return turn_results->with([](const std::vector<TurnResult>& results) { return render_results_block(results); });
}

}  // namespace orvalin
