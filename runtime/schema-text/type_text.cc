#include "schema-text/internal/type_text.h"

#include "json/value_helpers.h"
#include "schema-text/internal/json_access.h"
#include "schema-text/unicode_lower.h"

namespace orvalin::format {
namespace {

void append_type(const Json& type, const DeclaredTypes* types, TypeNameSet& visiting, std::size_t depth,
                 std::string& out);

// "{ k: type, ... }" over the members of a field map, in its own order.
void append_members(const Json& fields, const DeclaredTypes* types, TypeNameSet& visiting, std::size_t depth,
                    std::string& out) {
  out += "{ ";
  bool first = true;
  for (const auto& [key, value] : fields.items()) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    append_type(value, types, visiting, depth + 1, out);
  }
  out += " }";
}

// Appends the text of one type at `depth` levels below the rendered value.
// Everything is written into one text, so a deep type costs its length and
// not its length times its depth.
void append_type(const Json& type, const DeclaredTypes* types, TypeNameSet& visiting, std::size_t depth,
                 std::string& out) {
  const Json* current = &type;
  // A "type" member that is itself an object is followed down; the loop is
  // bounded by the depth of the value.
  for (;;) {
    const Json& t = *current;
    if (t.is_string()) {
      out += normalize_type_name(t.get_ref<const std::string&>());
      return;
    }
    if (!t.is_object()) {
      out += "any";
      return;
    }
    const Json* inner = json_member(t, "type");
    if (inner == nullptr) {
      out += "any";
      return;
    }
    if (!inner->is_string()) {
      current = inner;
      continue;
    }
    const std::string& kind = inner->get_ref<const std::string&>();
    if (kind == "typeRef") {
      const Json* name = json_member(t, "name");
      if (name == nullptr || !name->is_string()) {
        out += normalize_type_name(kind);
        return;
      }
      const std::string& type_name = name->get_ref<const std::string&>();
      // Past the depth bound a declared type is not opened: only declared
      // types can nest without end, every written value nests finitely.
      if (visiting.contains(type_name) || depth >= kMaxTypeTextDepth) {
        out += type_name;
        return;
      }
      std::optional<Json> fields = declared_type_fields(types, type_name);
      if (!fields || !fields->is_object()) {
        out += type_name;
        return;
      }
      visiting.insert(type_name);
      append_members(*fields, types, visiting, depth, out);
      visiting.erase(type_name);
      return;
    }
    if (kind == "object") {
      const Json* properties = json_member(t, "properties");
      if (properties == nullptr || !properties->is_object()) {
        out += "object";
        return;
      }
      append_members(*properties, types, visiting, depth, out);
      return;
    }
    if (kind == "array") {
      const Json* items = json_member(t, "items");
      if (items == nullptr) {
        out += "array";
        return;
      }
      append_type(*items, types, visiting, depth + 1, out);
      out += "[]";
      return;
    }
    if (kind == "union") {
      const Json* options = json_member(t, "options");
      if (options == nullptr || !options->is_array()) {
        out += "union";
        return;
      }
      bool first = true;
      for (const Json& option : *options) {
        if (!first) out += " | ";
        first = false;
        append_type(option, types, visiting, depth + 1, out);
      }
      return;
    }
    out += normalize_type_name(kind);
    return;
  }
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
  const Json* type = json_member(value, "type");
  if (type == nullptr || is_string_equal(*type, "typeRef")) return format_type_internal(value, types, visiting);
  return format_type_internal(*type, types, visiting);
}

std::string format_type_internal(const Json& type, const DeclaredTypes* types, TypeNameSet& visiting) {
  std::string out;
  append_type(type, types, visiting, 0, out);
  return out;
}

}  // namespace orvalin::format
