/*
 * Turns an OrvalinError into its message. kMessages holds one template per variant in declaration
 * order, and text() picks the template by the variant's index. It then visits the payload with
 * Texts, whose overload for each variant passes that variant's fields to fill in template order.
 */
#include "core-types/error.h"

#include <array>
#include <string_view>

namespace orvalin {
namespace {

// Message templates, indexed by the variant's number.
constexpr std::array<std::string_view, std::variant_size_v<OrvalinError::Variant>> kMessages = {
    "IR parse error: {}",
    "Missing configuration: {}",
    "Evaluation error: {}",
    "Variable not found: {}",
    "Property '{}' not found on {}. If this is an agent context field, provide it in "
    "config.context or set_context before running.",
    "Unsupported operator: {}",
    "Unknown function or tool: {}",
    "Unknown helper: {}",
    "Driver error: {}",
    "LLM stream error: {}",
    "Tool execution error [{}]: {}",
    "Tool not registered: {}",
    "Max agentic loop iterations ({}) exceeded",
    "No driver configured for engine",
    "Serialization error: {}",
};

// Writes `tmpl` with args[i] in place of the i-th "{}". The template is walked,
// never the output, so braces in an argument stay as they are.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // A "{}" with no argument left is copied literally, and arguments beyond the markers are
    // ignored. A lone "{" is copied as it is. Only the template is scanned, so an argument's own
    // "{}" is never replaced. For example, fill("Tool execution error [{}]: {}", {"search",
    // "timeout"}) gives "Tool execution error [search]: timeout".
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      // Steps past the '}' of the marker just replaced.
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

struct Texts {
  std::string_view tmpl;
  std::string operator()(const OrvalinError::IrParseError& e) const { return fill(tmpl, {e.message}); }
  std::string operator()(const OrvalinError::MissingConfiguration& e) const { return fill(tmpl, {e.what}); }
  std::string operator()(const OrvalinError::EvaluationError& e) const { return fill(tmpl, {e.message}); }
  std::string operator()(const OrvalinError::VariableNotFound& e) const { return fill(tmpl, {e.name}); }
  // The property name fills the first marker and the place it was looked up in fills the second.
  std::string operator()(const OrvalinError::PropertyNotFound& e) const { return fill(tmpl, {e.property, e.on}); }
  std::string operator()(const OrvalinError::UnsupportedOperator& e) const { return fill(tmpl, {e.op}); }
  std::string operator()(const OrvalinError::UnknownFunctionOrTool& e) const { return fill(tmpl, {e.name}); }
  std::string operator()(const OrvalinError::UnknownHelper& e) const { return fill(tmpl, {e.name}); }
  std::string operator()(const OrvalinError::DriverError& e) const { return fill(tmpl, {e.message}); }
  std::string operator()(const OrvalinError::LlmStreamError& e) const { return fill(tmpl, {e.message}); }
  std::string operator()(const OrvalinError::ToolExecutionError& e) const { return fill(tmpl, {e.tool, e.message}); }
  std::string operator()(const OrvalinError::ToolNotRegistered& e) const { return fill(tmpl, {e.tool}); }
  std::string operator()(const OrvalinError::MaxIterationsExceeded& e) const {
    // The limit is written in decimal, so a limit of 10 gives "Max agentic loop iterations (10)
    // exceeded".
    return fill(tmpl, {std::to_string(e.limit)});
  }
  // This template has no marker, so it is returned as it is.
  std::string operator()(const OrvalinError::NoDriverConfigured&) const { return std::string(tmpl); }
  // The JSON error's own text, position included, fills the marker.
  std::string operator()(const OrvalinError::SerializationError& e) const { return fill(tmpl, {e.error.text()}); }
};

}  // namespace

// kMessages has exactly one slot per variant, so the index always falls inside it. A new variant
// needs its template at the matching position and an overload in Texts, or std::visit will not
// compile.
std::string OrvalinError::text() const { return std::visit(Texts{kMessages[value.index()]}, value); }

}  // namespace orvalin
