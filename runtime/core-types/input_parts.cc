/*
 * Recognises run inputs made of input parts and renders them as text. Every check goes through
 * string_member, so a key whose value is not a string counts as absent. is_input_part gates
 * input_parts_value, which accepts an array only when all its elements pass. display_input_value
 * chooses between a plain string, a part list's text view and compact JSON.
 */
#include "core-types/input_parts.h"

#include <array>
#include <string_view>

#include "json/writer.h"

namespace orvalin::state {
namespace {

constexpr std::array<std::string_view, 5> kPartTypes = {"text", "image", "audio", "video", "file"};
// The order of these keys sets the label priority: an image with both "name" and "url" is labelled
// by its name.
constexpr std::array<const char*, 5> kLabelKeys = {"name", "path", "url", "ref", "mimeType"};

const std::string* string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // The pointer points into object and is only valid while object is alive and unchanged.
  return it->get_ptr<const std::string*>();
}

bool is_part_type(std::string_view type) {
  for (auto t : kPartTypes) {
    if (t == type) return true;
  }
  return false;
}

std::string media_label(const Json& part) {
  // An empty string moves on to the next key, so {"type":"image","name":"","url":"u"} gives
  // "[image: u]".
  for (const char* key : kLabelKeys) {
    const std::string* label = string_member(part, key);
    if (label && !label->empty()) return *label;
  }
  // Only the key's presence is checked, so "data": null still gives "inline data".
  if (part.contains("data")) return "inline data";
  return "attached";
}

}  // namespace

bool is_input_part(const Json& value) {
  if (!value.is_object()) return false;
  const std::string* type = string_member(value, "type");
  return type && is_part_type(*type);
}

std::optional<std::vector<Json>> input_parts_value(const Json& input) {
  if (!input.is_array()) return std::nullopt;
  for (const auto& element : input) {
    // One element that is not a part rejects the whole array. An empty array passes the loop and
    // gives an empty list.
    if (!is_input_part(element)) return std::nullopt;
  }
  return std::vector<Json>(input.begin(), input.end());
}

std::string display_input_parts(const std::vector<Json>& parts) {
  std::string out;
  bool first = true;
  // A separator goes before each line except the first, so there is no trailing newline, and
  // skipped parts add nothing.
  auto add_line = [&](std::string_view line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  for (const auto& part : parts) {
    // Part lists can be unchecked (MessageContent::Parts), so each part's shape is checked again
    // here.
    if (!part.is_object()) continue;
    const std::string* type = string_member(part, "type");
    if (!type) continue;
    if (*type == "text") {
      const std::string* text = string_member(part, "text");
      if (text && !text->empty()) add_line(*text);
    } else if (*type == "image" || *type == "audio" || *type == "video" || *type == "file") {
      std::string line = "[";
      line += *type;
      line += ": ";
      line += media_label(part);
      line += ']';
      add_line(line);
    }
  }
  return out;
}

std::string display_input_value(const Json& input) {
  // A string is returned before the part check, unquoted and unchanged.
  if (input.is_string()) return input.get_ref<const std::string&>();
  // An empty array is accepted as a part list, so it displays as empty text rather than "[]".
  if (auto parts = input_parts_value(input)) return display_input_parts(*parts);
  // The writer never fails, so the empty-text fallback is never needed.
  return write_compact(input);
}

}  // namespace orvalin::state
