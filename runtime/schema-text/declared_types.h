// The declared types of an agent definition (its "types" map) as schema
// flattening and type text see them: a field map per type name.
//
// Every function of this library takes the declared types as a pointer that
// is null when the definition has none; `declared_types_of` gives it from the
// definition's optional member.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent-definition/type_decl_ir.h"
#include "json/json.h"

namespace orvalin {

// The same map type as `AgentIR::Types`.
using DeclaredTypes = std::unordered_map<std::string, TypeDeclIR>;

inline const DeclaredTypes* declared_types_of(const std::optional<DeclaredTypes>& types) {
  return types ? &*types : nullptr;
}

// The field map of the declared type `name`: a new JSON object with one
// member per property, keyed by the property name, valued by the property
// written as {"type", "optional", "description"} (TypePropertyIR::serialize).
// Members come sorted by name (byte-wise) rather than in the map's hash
// order, so every text built from a declared type is the same from run to
// run. None when `types` is null or does not declare `name`.
std::optional<Json> declared_type_fields(const DeclaredTypes* types, std::string_view name);

}  // namespace orvalin
