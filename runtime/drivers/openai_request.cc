#include "drivers/openai_request.h"

#include <array>

#include "drivers/openai_messages.h"
#include "drivers/openai_texts.h"
#include "http/headers.h"
#include "json/writer.h"

namespace orvalin::openai {

namespace {

// Config members that the chat body sets itself or that are no provider
// option: the native tool list and output format become "tools" and
// "response_format", "url" is the endpoint override.
constexpr std::array<std::string_view, 7> kChatReservedMembers = {
    "model", "stream", "messages", "stream_options", "url", "orvalin_native_tools",
    "orvalin_native_output_schema"};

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

}  // namespace

std::string chat_endpoint(std::string_view base_url, const std::optional<Json>& config) {
  if (config && config->is_object()) {
    auto it = config->find("url");
    if (it != config->end() && it->is_string()) return it->get<std::string>();
  }
  return endpoint(base_url, openai_texts::kChatPath);
}

std::string embeddings_endpoint(std::string_view base_url) { return endpoint(base_url, openai_texts::kEmbeddingsPath); }

Json chat_body(const std::string& model, const std::vector<Message>& messages,
               const std::optional<Json>& config) {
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
    auto tools = config->find("orvalin_native_tools");
    if (tools != config->end() && tools->is_array()) body["tools"] = *tools;
    auto schema = config->find("orvalin_native_output_schema");
    if (schema != config->end()) body["response_format"] = *schema;
  }
  return body;
}

std::string chat_body_text(const std::string& model, const std::vector<Message>& messages,
                           const std::optional<Json>& config) {
  // `chat_body`'s members in their places, written as they are found rather
  // than copied into a document first; "messages" straight from `messages`.
  std::size_t size = 256 + model.size();
  for (const Message& m : messages) {
    if (const auto* text = m.content.get_if<MessageContent::Text>()) size += text->text.size() + 64;
  }
  std::string out;
  out.reserve(size);
  out += R"({"model":)";
  write_json_string(model, out);
  out += R"(,"messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_openai_message(messages[i], out);
  }
  out += R"(],"stream":true,"stream_options":{"include_usage":true})";
  if (config && config->is_object()) {
    // The native members take the place of a "tools" or "response_format"
    // the config already has, else they follow its members in this order.
    const Json* tools = nullptr;
    const Json* schema = nullptr;
    if (auto it = config->find("orvalin_native_tools"); it != config->end() && it->is_array()) tools = &*it;
    if (auto it = config->find("orvalin_native_output_schema"); it != config->end()) schema = &*it;
    bool tools_placed = false;
    bool schema_placed = false;
    for (const auto& [key, value] : config->get_ref<const Json::object_t&>()) {
      if (is_reserved(key)) continue;
      out.push_back(',');
      write_json_string(key, out);
      out.push_back(':');
      if (tools != nullptr && key == "tools") {
        write_compact(*tools, out);
        tools_placed = true;
      } else if (schema != nullptr && key == "response_format") {
        write_compact(*schema, out);
        schema_placed = true;
      } else {
        write_compact(value, out);
      }
    }
    if (tools != nullptr && !tools_placed) {
      out += R"(,"tools":)";
      write_compact(*tools, out);
    }
    if (schema != nullptr && !schema_placed) {
      out += R"(,"response_format":)";
      write_compact(*schema, out);
    }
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
