/*
 * Maps `Message` values to OpenAI chat messages in two ways: `openai_message` builds a Json
 * object, and `write_openai_message` appends the same shape as text straight into a buffer,
 * writing plain text without copying it. Text parts stay text, images become image_url parts with
 * a URL or a data URL, and other media become a bracketed text label. Parts of an unknown type are
 * dropped. A tool message without a call id is sent as a user message.
 */
#include "drivers/internal/openai_messages.h"

#include <optional>

#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin::openai {

namespace {

std::optional<std::string> image_url(const Json& part) {
  // A "url" wins over inline data, which wins over file data; for example, MIME type image/png
  // with data AAA gives data:image/png;base64,AAA.
  if (const Json* url = json_member(part, "url"); url && url->is_string()) return url->get<std::string>();
  if (std::optional<std::string> data = media_inline_data(part)) {
    return "data:" + media_mime_type(part) + ";base64," + *data;
  }
  if (std::optional<std::string> file = media_file_data(part)) {
    return "data:" + media_mime_type(part) + ";base64," + *file;
  }
  return std::nullopt;
}

Json text_part(std::string text) {
  Json p = Json::object();
  p["type"] = "text";
  p["text"] = std::move(text);
  return p;
}

// One provider part, or none.
std::optional<Json> provider_part(const Json& part) {
  const Json* type = json_member(part, "type");
  // A part without a string type, a text part without string text, or a part of an unknown type
  // gives none and is left out.
  if (!type || !type->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "text") {
    const Json* text = json_member(part, "text");
    if (!text || !text->is_string()) return std::nullopt;
    return text_part(text->get<std::string>());
  }
  if (t == "image") {
    std::optional<std::string> url = image_url(part);
    // An image with no usable source still leaves a text label, so the model sees that an image
    // was there.
    if (!url) return text_part("[image: " + media_label(part) + "]");
    Json image = Json::object();
    image["url"] = std::move(*url);
    if (const Json* detail = json_member(part, "detail"); detail && detail->is_string()) image["detail"] = *detail;
    Json p = Json::object();
    p["type"] = "image_url";
    p["image_url"] = std::move(image);
    return p;
  }
  // These kinds have no part form here; each becomes text such as "[audio: label]".
  if (t == "audio" || t == "video" || t == "file") return text_part("[" + t + ": " + media_label(part) + "]");
  return std::nullopt;
}

}  // namespace

Json openai_content(const MessageContent& content) {
  const auto* parts = content.get_if<MessageContent::Parts>();
  // Plain text content is sent as a JSON string, not as an array of parts.
  if (!parts) return Json(std::get<MessageContent::Text>(content.value).text.str());
  Json out = Json::array();
  for (const Json& part : parts->parts) {
    if (std::optional<Json> p = provider_part(part)) out.push_back(std::move(*p));
  }
  // When no part survives, the content's text view is sent instead, so the content is never an
  // empty array.
  if (out.empty()) return Json(content.text());
  return out;
}

Json openai_message(const Message& message) {
  Json m = Json::object();
  switch (message.role) {
    case Role::System:
      m["role"] = "system";
      // System content is always sent as its text view, so its parts are flattened.
      m["content"] = message.content.text();
      break;
    case Role::User:
      m["role"] = "user";
      m["content"] = openai_content(message.content);
      break;
    case Role::Assistant:
      m["role"] = "assistant";
      m["content"] = message.content.text();
      if (message.tool_calls) {
        Json calls = Json::array();
        // Tool calls are copied as they are given, without checks.
        for (const Json& call : *message.tool_calls) calls.push_back(call);
        m["tool_calls"] = std::move(calls);
      }
      break;
    case Role::Tool:
      if (message.tool_call_id) {
        m["role"] = "tool";
        m["content"] = message.content.text();
        m["tool_call_id"] = *message.tool_call_id;
      } else {
        // Without a tool call id the result goes out under the user role, keeping its text.
        m["role"] = "user";
        m["content"] = message.content.text();
      }
      break;
  }
  return m;
}

namespace {

// The text view of `content` as a JSON string, without copying a plain text.
void write_text_view(const MessageContent& content, std::string& out) {
  if (const auto* text = content.get_if<MessageContent::Text>()) {
    write_json_string(text->text, out);
  } else {
    write_json_string(content.text(), out);
  }
}

}  // namespace

void write_openai_message(const Message& message, std::string& out) {
  switch (message.role) {
    case Role::System:
      out += R"({"role":"system","content":)";
      write_text_view(message.content, out);
      break;
    case Role::User:
      out += R"({"role":"user","content":)";
      // Must give the same text as writing `openai_message` compactly: plain text is written
      // directly, and parts go through `openai_content`.
      if (const auto* text = message.content.get_if<MessageContent::Text>()) {
        write_json_string(text->text, out);
      } else {
        write_compact(openai_content(message.content), out);
      }
      break;
    case Role::Assistant:
      out += R"({"role":"assistant","content":)";
      write_text_view(message.content, out);
      if (message.tool_calls) {
        out += R"(,"tool_calls":[)";
        bool first = true;
        for (const Json& call : *message.tool_calls) {
          // A comma goes before every call but the first.
          if (!first) out.push_back(',');
          first = false;
          write_compact(call, out);
        }
        out.push_back(']');
      }
      break;
    case Role::Tool:
      if (message.tool_call_id) {
        out += R"({"role":"tool","content":)";
        write_text_view(message.content, out);
        out += R"(,"tool_call_id":)";
        write_json_string(*message.tool_call_id, out);
      } else {
        out += R"({"role":"user","content":)";
        write_text_view(message.content, out);
      }
      break;
  }
  // Every role case leaves its object open, and this brace closes it.
  out.push_back('}');
}

}  // namespace orvalin::openai
