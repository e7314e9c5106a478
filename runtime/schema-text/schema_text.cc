/*
 * Renders schemas as prompt text. format_schema prints a field map on one line in its own member
 * order. format_output_schema_blocks first flattens an output schema into named groups through
 * flat::flatten_output_specs. It then prints each group's specs with format_flat_schema_fields
 * inside "[schema: …]" markers.
 */
#include "schema-text/schema_text.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "json/value_helpers.h"
#include "schema-text/flatten.h"
#include "schema-text/internal/json_access.h"
#include "schema-text/internal/type_text.h"

namespace orvalin::format {

std::string format_schema(const Json& fields, const DeclaredTypes* types) {
  if (!fields.is_object()) return "{}";
  std::string out = "schema: { ";
  bool first = true;
  for (const auto& [key, field] : fields.items()) {
    if (!first) out += ", ";
    first = false;
    out += key;
    // Only a JSON boolean true adds "?"; a string "true" does not.
    if (const Json* optional = json_member(field, "optional"); optional != nullptr && optional->is_boolean() &&
                                                           optional->get<bool>()) {
      out += '?';
    }
    // No blank follows the colon here, unlike the ": " of flat field lines.
    out += ':';
    out += format_type_value(field, types);
    if (const Json* description = json_member(field, "description");
        description != nullptr && description->is_string()) {
      out += " // ";
      out += description->get_ref<const std::string&>();
    }
  }
  out += " }";
  return out;
}

std::string format_flat_schema_fields(const FlatFieldSpecs& specs) {
  std::string out;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const FlatFieldSpec& spec = specs[i];
    if (i > 0) out += '\n';
    out += spec.name;
    out += spec.optional ? "?: " : ": ";
    out += spec.type_text;
    if (spec.description) {
      out += " // ";
      out += *spec.description;
    }
  }
  return out;
}

std::string format_output_schema_blocks(const Json& output, const DeclaredTypes* types) {
  OutputGroups groups = flat::flatten_output_specs(output, types);
  if (groups.empty()) return "{}";
  // Groups are moved out into a vector and sorted by name, so block order does not depend on how
  // OutputGroups iterates; `groups` is left moved-from.
  std::vector<std::pair<std::string, FlatFieldSpecs>> sorted(std::make_move_iterator(groups.begin()),
                                                             std::make_move_iterator(groups.end()));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += "[schema: ";
    out += sorted[i].first;
    out += "]\n";
    out += format_flat_schema_fields(sorted[i].second);
    out += "\n[/schema]";
  }
  return out;
}

}  // namespace orvalin::format
