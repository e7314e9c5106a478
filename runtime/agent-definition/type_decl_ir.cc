// Writing declared type properties back to JSON (see type_decl_ir.h).

#include "agent-definition/type_decl_ir.h"

namespace orvalin {

Json TypePropertyIR::serialize() const {
  Json out = Json::object();
  out["type"] = type.serialize();
  out["optional"] = optional;
  out["description"] = description ? Json(*description) : Json(nullptr);
  return out;
}

Json serialize_properties(const TypeDeclIR::Properties& properties) {
  Json out = Json::object();
  for (const auto& [name, property] : properties) out[name] = property.serialize();
  return out;
}

}  // namespace orvalin
