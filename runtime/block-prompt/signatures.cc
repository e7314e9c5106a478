/*
 * Renders the one-line texts of the block-protocol instructions: example values, field-spec lists,
 * callable names with parameters, and component signatures. A value goes through unwrapped and
 * then append_rendered, which calls append_inline again for each array element and object member,
 * so wrapper objects are unwrapped at every nesting level. Parameter lists come from
 * flat::flatten_named_field_specs and are joined by format_flat_field_specs.
 * format_component_signature reuses that join for props and for the params of action targets.
 */
#include "block-prompt/internal/signatures.h"

#include <algorithm>
#include <vector>

#include "json/utf8.h"
#include "json/writer.h"
#include "schema-text/flatten.h"

namespace orvalin::block_prompt {
namespace {

// Only an object whose string "type" is "array", "object" or "literal" and that has a "value"
// member is replaced, and it is replaced by that member. This is one step only:
// {"type":"literal","value":{"type":"literal","value":2}} yields the inner object, which is then
// printed as a plain object.
const Json* unwrapped(const Json& value) {
  if (!value.is_object()) return &value;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return &value;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind != "array" && kind != "object" && kind != "literal") return &value;
  auto inner = value.find("value");
  return inner == value.end() ? &value : &*inner;
}

// Declared ahead because append_rendered and append_inline call each other.
void append_inline(const Json& value, std::string& out);

// Renders v as given, without unwrapping it; its elements and members go back through
// append_inline, so each level gets its own unwrap.
void append_rendered(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::string: {
      out += '"';
      for (char ch : v.get_ref<const std::string&>()) {
        // Only the double quote gets a backslash; backslashes and newlines in the string are
        // copied unchanged.
        if (ch == '"') out += '\\';
        out += ch;
      }
      out += '"';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : v) {
        if (!first) out += ", ";
        first = false;
        append_inline(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      std::vector<const std::string*> keys;
      for (const auto& [key, member] : v.items()) {
        if (!key.starts_with("__")) keys.push_back(&key);
      }
      // Keys are sorted byte-wise, so the output does not depend on the object's member order. An
      // object with no kept keys still gets "{ " and " }", which gives "{  }".
      std::stable_sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out += "{ ";
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out += ", ";
        first = false;
        out += *key;
        out += ": ";
        append_inline(v.find(*key).value(), out);
      }
      out += " }";
      return;
    }
    default:
      // Null, booleans and numbers use the compact JSON writer, so 2.0 keeps its decimal point.
      write_compact(v, out);
      return;
  }
}

void append_inline(const Json& value, std::string& out) { append_rendered(*unwrapped(value), out); }

}  // namespace

std::string format_value_inline(const Json& value) {
  std::string out;
  append_inline(value, out);
  return out;
}

std::string format_flat_field_specs(const FlatFieldSpecs& specs) {
  std::string out;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const FlatFieldSpec& spec = specs[i];
    if (i > 0) out += ", ";
    out += spec.name;
    out += spec.optional ? "?: " : ": ";
    out += spec.type_text;
    if (spec.description) {
      out += " /* ";
      out += *spec.description;
      out += " */";
    }
  }
  return out;
}

std::string format_params_signature(const Json& fields, const DeclaredTypes* types) {
  return format_flat_field_specs(flat::flatten_named_field_specs(fields, types));
}

std::string format_callable_signature(std::string_view name, std::string_view params) {
  std::string out(name);
  // Blank means empty after Unicode trimming, so "\xc2\xa0\n" counts as blank. Params that are not
  // blank are inserted untrimmed, so " a " gives "run( a )".
  if (!text::trim(params).empty()) {
    out += '(';
    out += params;
    out += ')';
  }
  return out;
}

std::string format_component_signature(const ComponentIR& component, const DeclaredTypes* types) {
  std::vector<std::string> parts;
  // Empty props add no part, which keeps "Card()" free of a leading ", ".
  if (std::string props = format_params_signature(component.props.value, types); !props.empty()) {
    parts.push_back(std::move(props));
  }
  if (component.action) {
    std::vector<const std::string*> names;
    for (const auto& [name, targets] : *component.action) names.push_back(&name);
    std::stable_sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* name : names) {
      std::string part = "action_" + *name + ": ";
      bool first = true;
      // An action with no targets still yields "action_a: " with nothing after the colon.
      for (const ComponentActionTargetIR& target : component.action->at(*name)) {
        if (!first) part += " | ";
        first = false;
        part += target.name;
        if (target.params) {
          // Params that flatten to nothing leave the bare target name, so {"params": {}} prints
          // "t".
          if (std::string params = format_params_signature(target.params->value, types); !params.empty()) {
            part += '(' + params + ')';
          }
        }
      }
      parts.push_back(std::move(part));
    }
  }
  if (component.children) {
    // An Only rule prints its components in list order; any other children rule prints "all".
    if (const auto* only = component.children->get_if<ComponentChildrenIR::Only>()) {
      std::string part = "children: ";
      for (std::size_t i = 0; i < only->components.size(); ++i) {
        if (i > 0) part += " | ";
        part += only->components[i];
      }
      parts.push_back(std::move(part));
    } else {
      parts.push_back("children: all");
    }
  }
  std::string out = component.name + "(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  out += ')';
  return out;
}

}  // namespace orvalin::block_prompt
