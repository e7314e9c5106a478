// The conversation as an OpenAI-compatible chat request carries it: one
// provider message per `Message`, with the user's media parts.
//
// Messages (members in this order; a message's name is never sent):
//   system                {"role":"system","content":<text view>}
//   user                  {"role":"user","content":<openai_content>}
//   assistant             {"role":"assistant","content":<text view>}
//                         + "tool_calls":<the list as it stands> when present
//                           (an empty list too)
//   tool with an id       {"role":"tool","content":<text view>,"tool_call_id":<id>}
//   tool without an id    {"role":"user","content":<text view>}
// The text view is `MessageContent::text`.
//
// User content: plain text is a JSON string. A part list gives one provider
// part per part it can use, in order, by the part's "type":
//   "text"                     {"type":"text","text":<text>} when "text" is a string
//   "image"                    {"type":"image_url","image_url":{"url":<URL>,"detail":<detail>}}
//                              ("detail" only when a string); without a URL
//                              {"type":"text","text":"[image: <label>]"}
//   "audio", "video", "file"   {"type":"text","text":"[<type>: <label>]"}
//   anything else              nothing
// When no provider part came out (an empty list too) the content is the text
// view as a JSON string.
//
// Image URL, the first that applies: "url" as it stands; "data" as
// "data:<mime>;base64,<payload>"; the file at "path" (a readable regular
// file only) as "data:<mime>;base64,<Base64 of its bytes>"; else none.
// Media type, payload and label: drivers/internal/media_file.h. A path is
// read synchronously while the request is built; an unreadable one is no
// error, the part becomes the "[image: <label>]" text.
//
//   openai_message({Role::Tool, MessageContent::Text{"42"}})
//     -> {"role":"user","content":"42"}
//   openai_content(MessageContent::Parts{{{"type":"image","mimeType":"image/png"}}})
//     -> [{"type":"text","text":"[image: image/png]"}]
#pragma once

#include <string>

#include "core-types/message.h"
#include "drivers/internal/media_file.h"
#include "json/json.h"

namespace orvalin::openai {

Json openai_message(const Message& message);

// Appends `write_compact(openai_message(message))`, written straight from
// the message: a request writes the whole conversation on every call, and
// this spares it a JSON copy of every text.
void write_openai_message(const Message& message, std::string& out);

// The "content" of a user message: a JSON string or an array of parts.
Json openai_content(const MessageContent& content);

// The label of a media part (shared with the Gemini driver).
using ::orvalin::media_label;

}  // namespace orvalin::openai
