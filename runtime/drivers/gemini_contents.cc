/*
 * Turns the engine's chat messages, tools and output schema into the members of a Gemini
 * generation request. The first system message becomes the system instruction, and the others
 * become user and model contents. Tool answers go out as user contents of functionResponse parts,
 * and filler model contents keep two user contents from standing side by side. chat_body then adds
 * tools and generation settings, taking the call's own native members before the host's; the other
 * helpers read the URL override and pick the single-call models.
 */
#include "drivers/internal/gemini_contents.h"

#include <array>

#include "drivers/internal/gemini_texts.h"
#include "drivers/internal/media_file.h"
#include "json/source.h"
#include "json/utf8.h"
#include "json/value_helpers.h"

namespace orvalin::gemini {
namespace {

Json text_part(std::string_view text) { return Json{{"text", std::string(text)}}; }

Json content(std::string_view role, Json parts) {
  Json out = Json::object();
  out["role"] = std::string(role);
  out["parts"] = std::move(parts);
  return out;
}

// A model content whose only text is the acknowledgement, put between two user contents so the
// roles alternate.
Json filler() { return content("model", Json::array({text_part(gemini_texts::kAcknowledged)})); }

bool is_media_type(std::string_view type) {
  return type == "image" || type == "audio" || type == "video" || type == "file";
}

Json inline_data(std::string mime, std::string data) {
  Json inner = Json::object();
  inner["mime_type"] = std::move(mime);
  inner["data"] = std::move(data);
  return Json{{"inline_data", std::move(inner)}};
}

// The URI of a media part: "url" when present (it must then be a string),
// else "ref".
const std::string* media_uri(const Json& part) {
  const Json* uri = json_member(part, "url");
  if (uri == nullptr) uri = json_member(part, "ref");
  // A "url" member that is not a string gives no URI at all; "ref" is consulted only when "url" is
  // missing.
  return uri != nullptr && uri->is_string() ? &uri->get_ref<const std::string&>() : nullptr;
}

// Tries inline data, then file data, then a URI; a part with none of these is sent as a text label
// such as "[image: <label>]".
Json media_part(std::string_view type, const Json& part) {
  std::string mime = media_mime_type(part);
  if (std::optional<std::string> data = media_inline_data(part)) {
    return inline_data(std::move(mime), std::move(*data));
  }
  if (std::optional<std::string> data = media_file_data(part)) {
    return inline_data(std::move(mime), std::move(*data));
  }
  if (const std::string* uri = media_uri(part)) {
    Json inner = Json::object();
    inner["mime_type"] = std::move(mime);
    inner["file_uri"] = *uri;
    return Json{{"file_data", std::move(inner)}};
  }
  std::string label = "[";
  label += type;
  label += ": ";
  label += media_label(part);
  label += ']';
  return text_part(label);
}

// A tool call's "args": the "arguments" text read as JSON, else the value as
// it stands, else {}.
Json call_arguments(const Json& function) {
  const Json* arguments = json_member(function, "arguments");
  if (arguments == nullptr) return Json::object();
  if (arguments->is_string()) {
    // A text that does not parse falls through and is sent as the string itself.
    if (auto parsed = parse_json(arguments->get_ref<const std::string&>())) return std::move(*parsed);
  }
  return *arguments;
}

Json user_parts(const MessageContent& message_content) {
  Json parts = Json::array();
  if (const auto* text = message_content.get_if<MessageContent::Text>()) {
    parts.push_back(text_part(text->text));
    return parts;
  }
  // Parts that input_part rejects are dropped; when none remain, the content's text stands as the
  // one text part.
  for (const Json& part : message_content.get_if<MessageContent::Parts>()->parts) {
    if (std::optional<Json> converted = input_part(part)) parts.push_back(std::move(*converted));
  }
  if (parts.empty()) parts.push_back(text_part(message_content.text()));
  return parts;
}

Json assistant_parts(const Message& message) {
  Json parts = Json::array();
  std::string text = message.content.text();
  // Blank text and text equal to the acknowledgement are left out; a message with neither text nor
  // calls still gets the acknowledgement as its one part below.
  if (!text::trim(text).empty() && text != gemini_texts::kAcknowledged) parts.push_back(text_part(text));
  if (message.tool_calls) {
    for (const Json& call : *message.tool_calls) {
      const Json* function = json_member(call, "function");
      // A call without a "function" member adds no part; a name that is missing or not a string is
      // sent as "".
      if (function == nullptr) continue;
      const Json* name = json_member(*function, "name");
      Json inner = Json::object();
      inner["name"] = name != nullptr && name->is_string() ? *name : Json("");
      inner["args"] = call_arguments(*function);
      parts.push_back(Json{{"functionCall", std::move(inner)}});
    }
  }
  if (parts.empty()) parts.push_back(text_part(gemini_texts::kAcknowledged));
  return parts;
}

Json tool_parts(const Message& message) {
  std::string text = message.content.text();
  std::string name;
  Json response;
  // The name comes from message.name, else from the call id; with either, a text that parses is
  // the response as it stands, and any other text is wrapped as {"output": text}.
  if (message.name || message.tool_call_id) {
    name = message.name ? *message.name : *message.tool_call_id;
    if (auto parsed = parse_json(text)) {
      response = std::move(*parsed);
    } else {
      response = Json{{"output", text}};
    }
  } else {
    // With neither a name nor an id, the response is always wrapped, even when the text parses.
    name = gemini_texts::kToolResultName;
    response = Json{{"output", text}};
  }
  Json inner = Json::object();
  inner["name"] = std::move(name);
  inner["response"] = std::move(response);
  return Json::array({Json{{"functionResponse", std::move(inner)}}});
}

// Config members that are request members of their own, the endpoint
// override, or the two native members (which become "tools" and
// "responseFormat"): never generation settings as they stand.
constexpr std::array<std::string_view, 8> kNotGenerationSettings = {
    "model", "tools", "contents", "toolConfig", "systemInstruction", "url", native_option_texts::kTools,
    native_option_texts::kOutputSchema};

bool is_generation_setting(std::string_view key) {
  for (std::string_view excluded : kNotGenerationSettings) {
    if (key == excluded) return false;
  }
  return true;
}

}  // namespace

std::optional<Json> input_part(const Json& part) {
  const Json* type = json_member(part, "type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "text") {
    const Json* text = json_member(part, "text");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    return text_part(text->get_ref<const std::string&>());
  }
  if (is_media_type(t)) return media_part(t, part);
  return std::nullopt;
}

std::vector<Json> contents(const std::vector<Message>& messages) {
  std::vector<Json> contents;
  // last_is_user is also set for tool contents, since they go out with the user role.
  bool last_is_user = false;
  bool last_is_tool = false;
  auto add_user = [&](Json parts) {
    if (last_is_user) contents.push_back(filler());
    contents.push_back(content("user", std::move(parts)));
    last_is_user = true;
    last_is_tool = false;
  };
  for (const Message& message : messages) {
    switch (message.role) {
      // Skipped here; chat_body sends the first system message as system_instruction.
      case Role::System:
        break;
      case Role::User:
        add_user(user_parts(message.content));
        break;
      case Role::Assistant:
        contents.push_back(content("model", assistant_parts(message)));
        last_is_user = false;
        last_is_tool = false;
        break;
      case Role::Tool:
        // The service wants every answer of a model turn's calls in the one
        // content after it, so tool messages in a row share one content.
        if (last_is_tool) {
          Json& parts = contents.back()["parts"];
          for (Json& part : tool_parts(message)) parts.push_back(std::move(part));
          break;
        }
        // Example: user A, an assistant with two calls, tools r1 and r2, then user B become user
        // A, model calls, user with r1 and r2, filler, user B; a tool right after a user message
        // also gets a filler before it.
        add_user(tool_parts(message));
        // Set after add_user, which clears it, so that the next tool message joins this content.
        last_is_tool = true;
        break;
    }
  }
  return contents;
}

Json tool_list(std::vector<NativeTool> tools) {
  // No tools gives an empty array; otherwise all declarations go in one entry under
  // functionDeclarations, with the tools' members moved out.
  if (tools.empty()) return Json::array();
  Json declarations = Json::array();
  for (NativeTool& tool : tools) {
    Json declaration = Json::object();
    declaration["name"] = std::move(tool.name);
    declaration["description"] = std::move(tool.description);
    declaration["parameters"] = std::move(tool.parameters);
    declarations.push_back(std::move(declaration));
  }
  return Json::array({Json{{"functionDeclarations", std::move(declarations)}}});
}

// The schema is sent with the JSON mime type under "text"; chat_body places this object at
// generationConfig.responseFormat.
Json output_format(OutputFormat output) {
  Json inner = Json::object();
  inner["mimeType"] = gemini_texts::kJsonMimeType;
  inner["schema"] = std::move(output.schema);
  return Json{{"text", std::move(inner)}};
}

NativeMembers native_members(std::vector<NativeTool> tools, std::optional<OutputFormat> output) {
  NativeMembers native;
  if (!tools.empty()) native.tools = tool_list(std::move(tools));
  if (output) native.response_format = output_format(std::move(*output));
  return native;
}

Json chat_body(const std::vector<Message>& messages, const std::optional<Json>& config, const NativeMembers& native) {
  Json body = Json::object();
  for (const Message& message : messages) {
    if (message.role != Role::System) continue;
    // Only the first system message is sent; later ones are dropped.
    body["system_instruction"] = Json{{"parts", Json::array({text_part(message.content.text())})}};
    break;
  }
  Json contents = Json::array();
  for (Json& c : gemini::contents(messages)) contents.push_back(std::move(c));
  body["contents"] = std::move(contents);

  // The call's own native members, else the host's in the config.
  const HostNativeOptions host = host_native_options(config);
  // Tools and format each fall back to the host's config member separately, so a call may bring
  // its own tools while the host supplies the format.
  const Json* tools = native.tools ? &*native.tools : host.tools;
  const Json* format = native.response_format ? &*native.response_format : host.output_schema;
  if (tools != nullptr) body["tools"] = *tools;

  Json settings = Json::object();
  // A config that is not an object adds no settings.
  if (config && config->is_object()) {
    for (const auto& [key, value] : config->items()) {
      if (is_generation_setting(key)) settings[key] = value;
    }
  }
  // Set after the copy, so the chosen format replaces any responseFormat member that the config
  // carried.
  if (format != nullptr) settings["responseFormat"] = *format;
  if (!settings.empty()) body["generationConfig"] = std::move(settings);
  return body;
}

std::optional<std::string> url_override(const std::optional<Json>& config) {
  if (!config) return std::nullopt;
  const Json* url = json_member(*config, "url");
  // A missing or non-string "url" means no override.
  if (url == nullptr || !url->is_string()) return std::nullopt;
  return url->get_ref<const std::string&>();
}

bool uses_single_call(std::string_view model) {
  // Only ASCII letters are lowercased, so "Foo-IMAGE-gen" matches "-image" and takes the single
  // call.
  std::string lower(model);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("-image") != std::string::npos || lower.find("image-preview") != std::string::npos;
}

}  // namespace orvalin::gemini
