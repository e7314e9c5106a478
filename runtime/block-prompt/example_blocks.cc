/*
 * Formats the example blocks shown in the prompt: named call blocks, up to five tool examples, one
 * component example and the inline fields of a custom intent. Example values are matched to their
 * flattened field specs by flat::flatten_example_object. The resulting pairs become "key: value"
 * lines through format_flattened_fields, which the callers wrap in block markers.
 */
#include "block-prompt/internal/example_blocks.h"

#include <algorithm>

#include "block-prompt/internal/signatures.h"
#include "schema-text/flatten.h"
#include "schema-text/unicode_lower.h"

namespace orvalin::block_prompt {
namespace {

// The collector stops at five; the prompt writer may show fewer.
constexpr std::size_t kMaxToolExamples = 5;

// Maps a block kind to its closing tag: helper_call closes as "[/helper]", and any unlisted kind
// closes as "[/block]".
std::string_view closing_name(std::string_view kind) {
  if (kind == "tool_call") return "tool_call";
  if (kind == "workflow_call") return "workflow_call";
  if (kind == "helper_call") return "helper";
  return "block";
}

// Finds the smallest key by a linear scan instead of relying on the map's iteration order. Returns
// null for an empty map.
template <class Map>
const typename Map::key_type* first_sorted_key(const Map& map) {
  const typename Map::key_type* first = nullptr;
  for (const auto& [key, value] : map) {
    if (first == nullptr || key < *first) first = &key;
  }
  return first;
}

}  // namespace

// Joins the pairs with line feeds and adds no trailing one; no pairs give an empty string.
std::string format_flattened_fields(const ExamplePairs& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += '\n';
    out += pairs[i].first;
    out += ": ";
    out += format_value_inline(pairs[i].second);
  }
  return out;
}

std::string format_named_block_example(std::string_view kind, std::string_view name, const Json& example,
                                       const FlatFieldSpecs& specs) {
  const ExamplePairs pairs = flat::flatten_example_object(example, specs);
  std::string out = "[";
  out += kind;
  out += ": ";
  out += name;
  out += "]\n";
  // With no pairs, the closing tag follows the opening line directly, e.g. "[tool_call:
  // t]\n[/tool_call]".
  if (!pairs.empty()) {
    out += format_flattened_fields(pairs);
    out += '\n';
  }
  out += "[/";
  out += closing_name(kind);
  out += ']';
  return out;
}

std::vector<std::string> collect_tool_example_blocks(std::span<const ToolIR> tools, const DeclaredTypes* types) {
  std::vector<std::string> blocks;
  for (const ToolIR& tool : tools) {
    // Tools without examples are skipped, so the five blocks can come from tools later in the
    // list.
    if (blocks.size() == kMaxToolExamples) break;
    if (tool.examples.empty()) continue;
    const FlatFieldSpecs specs = flat::flatten_named_field_specs(tool.params.value, types);
    blocks.push_back(format_named_block_example("tool_call", tool.name, tool.examples.front().value, specs));
  }
  return blocks;
}

std::optional<std::string> collect_component_example_block(std::span<const ComponentIR> components,
                                                           const DeclaredTypes* types) {
  if (components.empty()) return std::nullopt;
  const ComponentIR& component = components.front();
  // The c_id is the lowercased name plus "_instance"; for example, "Card" gives "card_instance".
  std::string out = "[component: " + component.name + ", c_id:\"" + to_lower_unicode(component.name) + "_instance\"]";
  if (const Json& props = component.props.value; props.is_object() && !props.empty()) {
    std::string first;
    bool found = false;
    // Only the alphabetically smallest prop key is shown, with the placeholder value "value".
    for (const auto& [key, value] : props.items()) {
      if (!found || key < first) first = key, found = true;
    }
    out += "\n" + first + ": \"value\"";
  }
  if (component.action) {
    // Uses the smallest action key and only its first target; that target's parameters follow in
    // spec order, each with a placeholder.
    if (const std::string* action = first_sorted_key(*component.action)) {
      const auto& targets = component.action->at(*action);
      if (!targets.empty()) {
        const ComponentActionTargetIR& target = targets.front();
        out += "\naction_" + *action + ": " + target.name;
        if (target.params) {
          const FlatFieldSpecs specs = flat::flatten_named_field_specs(target.params->value, types);
          out += '(';
          for (std::size_t i = 0; i < specs.size(); ++i) {
            if (i > 0) out += ", ";
            out += specs[i].name + ": \"value\"";
          }
          out += ')';
        }
      }
    }
  }
  out += "\n[/component]";
  return out;
}

// Returns only the field lines; the caller adds the [custom] markers.
std::string format_custom_intent_example_inline(const Json& example, const Json& fields, const DeclaredTypes* types) {
  return format_flattened_fields(flat::flatten_example_object(example, flat::flatten_named_field_specs(fields, types)));
}

}  // namespace orvalin::block_prompt
