#include "schema-text/type_text.h"

#include "schema-text/json_access.h"
#include "schema-text/unicode_lower.h"

namespace orvalin::format {
namespace {

// "{ k: type, ... }" over the members of a field map, in its own order.
std::string format_members(const Json& fields, const DeclaredTypes* types, TypeNameSet& visiting) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& [key, value] : fields.items()) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += format_type_internal(value, types, visiting);
  }
  out += " }";
  return out;
}

}  // namespace

std::string normalize_type_name(std::string_view name) {
  std::string lower = to_lower_unicode(name);
  if (lower == "int" || lower == "float" || lower == "number") return "number";
  if (lower == "bool" || lower == "boolean") return "boolean";
  return lower;
}

std::string format_type_value(const Json& value, const DeclaredTypes* types) {
  TypeNameSet visiting;
  const Json* type = member(value, "type");
  if (type == nullptr || is_string_equal(*type, "typeRef")) return format_type_internal(value, types, visiting);
  return format_type_internal(*type, types, visiting);
}

std::string format_type_internal(const Json& type, const DeclaredTypes* types, TypeNameSet& visiting) {
  const Json* current = &type;
  // A "type" member that is itself an object is followed down; the loop is
  // bounded by the depth of the value.
  for (;;) {
    const Json& t = *current;
    if (t.is_string()) return normalize_type_name(t.get_ref<const std::string&>());
    if (!t.is_object()) return "any";
    const Json* inner = member(t, "type");
    if (inner == nullptr) return "any";
    if (!inner->is_string()) {
      current = inner;
      continue;
    }
    const std::string& kind = inner->get_ref<const std::string&>();
    if (kind == "typeRef") {
      const Json* name = member(t, "name");
      if (name == nullptr || !name->is_string()) return normalize_type_name(kind);
      const std::string& type_name = name->get_ref<const std::string&>();
      if (visiting.contains(type_name)) return type_name;
      std::optional<Json> fields = declared_type_fields(types, type_name);
      if (!fields || !fields->is_object()) return type_name;
      visiting.insert(type_name);
      std::string out = format_members(*fields, types, visiting);
      visiting.erase(type_name);
      return out;
    }
    if (kind == "object") {
      const Json* properties = member(t, "properties");
      if (properties == nullptr || !properties->is_object()) return "object";
      return format_members(*properties, types, visiting);
    }
    if (kind == "array") {
      const Json* items = member(t, "items");
      if (items == nullptr) return "array";
      return format_type_internal(*items, types, visiting) + "[]";
    }
    if (kind == "union") {
      const Json* options = member(t, "options");
      if (options == nullptr || !options->is_array()) return "union";
      std::string out;
      bool first = true;
      for (const Json& option : *options) {
        if (!first) out += " | ";
        first = false;
        out += format_type_internal(option, types, visiting);
      }
      return out;
    }
    return normalize_type_name(kind);
  }
}

}  // namespace orvalin::format
