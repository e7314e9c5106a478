#include "drivers/internal/openai_request.h"

#include <array>

#include "drivers/internal/openai_messages.h"
#include "drivers/openai_texts.h"
#include "http/headers.h"
#include "json/spare_text.h"
#include "json/writer.h"

namespace orvalin::openai {

namespace {

// Config members that the chat body sets itself, "url", the endpoint
// override rather than a provider option, and the two native members, which
// reach the provider as "tools" and "response_format".
constexpr std::array<std::string_view, 7> kChatReservedMembers = {
    "model", "stream", "messages", "stream_options", "url", native_option_texts::kTools,
    native_option_texts::kOutputSchema};

std::string endpoint(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  const bool append = !base_url.ends_with(path);
  std::string url;
  url.reserve(base_url.size() + (append ? path.size() : 0));
  url += base_url;
  if (append) url += path;
  return url;
}

bool is_reserved(std::string_view key) {
  for (std::string_view r : kChatReservedMembers) {
    if (r == key) return true;
  }
  return false;
}

// The "tools" and "response_format" of a chat body, each null when it has
// none: the call's own native members, else the host's in the config
// (`host_native_options`).
struct BodyNative {
  const Json* tools = nullptr;
  const Json* format = nullptr;
};

BodyNative body_native(const std::optional<Json>& config, const NativeMembers& native) {
  const HostNativeOptions host = host_native_options(config);
  return {native.tools ? &*native.tools : host.tools,
          native.response_format ? &*native.response_format : host.output_schema};
}

}  // namespace

std::string chat_endpoint(std::string_view base_url, const std::optional<Json>& config) {
  if (config && config->is_object()) {
    auto it = config->find("url");
    if (it != config->end() && it->is_string()) return it->get<std::string>();
  }
  return endpoint(base_url, openai_texts::kChatPath);
}

std::string embeddings_endpoint(std::string_view base_url) { return endpoint(base_url, openai_texts::kEmbeddingsPath); }

Json tool_list(std::vector<NativeTool> tools) {
  Json list = Json::array();
  for (NativeTool& tool : tools) {
    Json function = Json::object();
    function["name"] = std::move(tool.name);
    function["description"] = std::move(tool.description);
    function["parameters"] = std::move(tool.parameters);
    function["strict"] = true;
    Json entry = Json::object();
    entry["type"] = "function";
    entry["function"] = std::move(function);
    list.push_back(std::move(entry));
  }
  return list;
}

Json output_format(OutputFormat output) {
  Json inner = Json::object();
  inner["name"] = openai_texts::kOutputFormatName;
  inner["schema"] = std::move(output.schema);
  inner["strict"] = true;
  Json format = Json::object();
  format["type"] = "json_schema";
  format["json_schema"] = std::move(inner);
  return format;
}

NativeMembers native_members(std::vector<NativeTool> tools, std::optional<OutputFormat> output) {
  // Services of this protocol take either a tool list or an output format
  // per call: the tools win.
  if (!tools.empty()) return {tool_list(std::move(tools)), std::nullopt};
  if (output) return {std::nullopt, output_format(std::move(*output))};
  return {};
}

Json chat_body(const std::string& model, const std::vector<Message>& messages,
               const std::optional<Json>& config, const NativeMembers& native) {
  Json body = Json::object();
  body["model"] = model;
  Json list = Json::array();
  for (const Message& m : messages) list.push_back(openai_message(m));
  body["messages"] = std::move(list);
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  if (config && config->is_object()) {
    for (auto it = config->begin(); it != config->end(); ++it) {
      if (!is_reserved(it.key())) body[it.key()] = it.value();
    }
  }
  const BodyNative members = body_native(config, native);
  if (members.tools != nullptr) body["tools"] = *members.tools;
  if (members.format != nullptr) body["response_format"] = *members.format;
  return body;
}

std::string chat_body_text(const std::string& model, const std::vector<Message>& messages,
                           const std::optional<Json>& config, const NativeMembers& native) {
  // `chat_body`'s members in their places, written as they are found rather
  // than copied into a document first; "messages" straight from `messages`.
  // The room is made once: each text counted as it is written, escapes
  // included (a results block's line breaks are a few percent more), so a
  // long conversation is not copied into a buffer twice its size halfway.
  std::size_t size = 256 + model.size();
  for (const Message& m : messages) {
    if (const auto* text = m.content.get_if<MessageContent::Text>()) size += json_string_size(text->text) + 64;
  }
  std::string out = take_spare_text();
  out.reserve(size);
  out += R"({"model":)";
  write_json_string(model, out);
  out += R"(,"messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_openai_message(messages[i], out);
  }
  out += R"(],"stream":true,"stream_options":{"include_usage":true})";
  // The native members take the place of a "tools" or "response_format"
  // the config already has, else they follow its members in this order.
  auto [tools, format] = body_native(config, native);
  if (config && config->is_object()) {
    for (const auto& [key, value] : config->get_ref<const Json::object_t&>()) {
      if (is_reserved(key)) continue;
      out.push_back(',');
      write_json_string(key, out);
      out.push_back(':');
      if (tools != nullptr && key == "tools") {
        write_compact(*tools, out);
        tools = nullptr;
      } else if (format != nullptr && key == "response_format") {
        write_compact(*format, out);
        format = nullptr;
      } else {
        write_compact(value, out);
      }
    }
  }
  if (tools != nullptr) {
    out += R"(,"tools":)";
    write_compact(*tools, out);
  }
  if (format != nullptr) {
    out += R"(,"response_format":)";
    write_compact(*format, out);
  }
  out.push_back('}');
  return out;
}

Json embeddings_body(const std::string& model, Json input, const std::optional<Json>& config) {
  Json body = Json::object();
  body["model"] = model;
  body["input"] = std::move(input);
  if (config && config->is_object()) {
    for (auto it = config->begin(); it != config->end(); ++it) body[it.key()] = it.value();
  }
  return body;
}

bool has_authorization_header(const std::optional<Json>& headers) {
  if (!headers || !headers->is_object()) return false;
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    if (http::same_header_name(it.key(), openai_texts::kAuthorization)) return true;
  }
  return false;
}

const std::string& call_key(const std::optional<std::string>& api_key, const std::string& stored) {
  return api_key ? *api_key : stored;
}

}  // namespace orvalin::openai
