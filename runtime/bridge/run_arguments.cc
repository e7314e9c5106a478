/*
 * Turns the host's text arguments into run values; when parse_json fails, the input falls back to
 * the raw text and the stack to none.
 */
#include "bridge/run_arguments.h"

#include "json/source.h"

namespace orvalin {

Json run_input_from_text(std::string_view text) {
  auto value = parse_json(text);
  if (value) return std::move(*value);
  return Json(std::string(text));
}

std::optional<std::vector<std::string>> initial_stack_from_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> stack;
  stack.reserve(value->size());
  for (Json& item : *value) {
    // A single non-string item drops the whole stack.
    if (!item.is_string()) return std::nullopt;
    stack.push_back(std::move(item.get_ref<std::string&>()));
  }
  return stack;
}

}  // namespace orvalin
