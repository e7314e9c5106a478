/*
 * Builds the field map of one declared type, inserting members in byte-wise name order.
 */
#include "schema-text/declared_types.h"

#include <algorithm>
#include <vector>

namespace orvalin {

std::optional<Json> declared_type_fields(const DeclaredTypes* types, std::string_view name) {
  if (types == nullptr) return std::nullopt;
  auto it = types->find(std::string(name));
  if (it == types->end()) return std::nullopt;
  const TypeDeclIR::Properties& properties = it->second.properties;
  std::vector<const TypeDeclIR::Properties::value_type*> sorted;
  sorted.reserve(properties.size());
  for (const auto& entry : properties) sorted.push_back(&entry);
  // Pointers are sorted, so no property is copied before serialization; names compare as
  // std::string.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Json fields = Json::object();
  for (const auto* entry : sorted) fields[entry->first] = entry->second.serialize();
  return fields;
}

}  // namespace orvalin
