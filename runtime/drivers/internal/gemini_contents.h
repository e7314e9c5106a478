// Gemini chat request bodies: the "contents" list made from the conversation,
// the conversion of user input parts, the generation settings taken from the
// provider options, and the choice between the streaming and the single call.
//
// Every function here is pure and never fails: unknown message shapes,
// unknown part types, unreadable files, non-string names and unreadable
// arguments are converted by the rules below. Running out of memory throws
// `std::bad_alloc` (drivers/model_driver.h).
//
// Body of a chat call (members in this order, each only when its condition
// holds):
//   "system_instruction"  {"parts":[{"text": T}]}, T the text view of the
//                         FIRST system message; later ones are ignored
//   "contents"            always: gemini::contents(messages)
//   "tools"               the call's native tools, else config's
//                         "orvalin_native_tools" when that is an array (an
//                         empty one too)
//   "generationConfig"    config's members in order, without "model",
//                         "tools", "contents", "toolConfig",
//                         "systemInstruction", "url",
//                         "orvalin_native_tools" and
//                         "orvalin_native_output_schema"; then
//                         "responseFormat" set to the call's native output
//                         format, else to config's
//                         "orvalin_native_output_schema" whenever present
//                         (null too; an existing "responseFormat" keeps its
//                         place and takes the new value); only when
//                         non-empty
//
// The two reserved members are the host's own native members, already in
// this provider's form; a member the call sets itself replaces the host's
// of the same meaning.
//   config {"orvalin_native_tools":[]}   -> ...,"tools":[]}
//   config {"responseFormat":"mine","topK":3,"orvalin_native_output_schema":{"type":"OBJECT"}}
//     -> ...,"generationConfig":{"responseFormat":{"type":"OBJECT"},"topK":3}}
//
// Native members: the call's native tools, when it offers any, as one
// element [{"functionDeclarations":[{"name","description","parameters"}, ...]}];
// its output format, when it asks for one, as
// {"text":{"mimeType":"application/json","schema":S}}. Both may go together.
//
// "url" is the call's endpoint override (gemini::url_override), never a
// generation setting, whatever its type.
//
// Contents: {"role":"user"|"model","parts":[...]}. System messages are
// skipped; user and tool messages give "user", assistant messages "model".
// Before a "user" content that follows a "user" content the filler
// {"role":"model","parts":[{"text":"Acknowledged."}]} goes in between,
// except that tool messages in a row give one "user" content holding all
// their "functionResponse" parts in order (the service refuses a model
// turn's calls answered across several contents).
//
//   gemini::contents({user "a", user "b"})
//     == [{"role":"user","parts":[{"text":"a"}]},
//         {"role":"model","parts":[{"text":"Acknowledged."}]},
//         {"role":"user","parts":[{"text":"b"}]}]
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-types/message.h"
#include "core-types/native_tools.h"
#include "json/json.h"

namespace orvalin::gemini {

// The native members of one chat call, in the provider's form; each absent
// unless the call has it (the config's reserved member of the same meaning
// then stands, see above).
struct NativeMembers {
  std::optional<Json> tools;            // "tools"
  std::optional<Json> response_format;  // "generationConfig"."responseFormat"
};

// The tool list of `tools` ([] when empty), and the format of `output`.
Json tool_list(std::vector<NativeTool> tools);
Json output_format(OutputFormat output);

// The native members of a call offering `tools` (when not empty) and asking
// for `output` (when present), each independently of the other.
NativeMembers native_members(std::vector<NativeTool> tools, std::optional<OutputFormat> output);

// One user input part as a Gemini part, or none when it converts to nothing:
//   not an object, or "type" not a string         -> none
//   "text"   with a string "text" (empty too)     -> {"text": text}; else none
//   "image", "audio", "video", "file" (media):
//     a string "data"                             -> {"inline_data":{"mime_type":M,"data":D}}
//     else a string "path" naming a regular file  -> the same with the file's Base64
//     else "url" when present, else "ref", a string
//                                                 -> {"file_data":{"mime_type":M,"file_uri":U}}
//       (a "url" that is not a string does not fall back to "ref")
//     else                                        -> {"text":"[<type>: <label>]"}
//   any other type                                -> none
// M is "mimeType" when a string, else "application/octet-stream"; D is the
// Base64 of the UTF-8 bytes when "encoding" is "utf-8" or "utf8", else the
// text as given. A path that is not a readable regular file (missing,
// directory, device, FIFO, socket) is never waited on and counts as unreadable.
std::optional<Json> input_part(const Json& part);

// The "contents" list of a conversation (see above). Assistant messages: a
// text part only when the text is not blank and not exactly "Acknowledged.";
// then one {"functionCall":{"name":N,"args":A}} per tool call holding a
// "function" (A: the "arguments" text read as JSON, else the value as it
// stands, {} when missing); [{"text":"Acknowledged."}] when nothing resulted.
// Tool messages: {"functionResponse":{"name":N,"response":R}}, N the name,
// else the tool-call id, R the text read as JSON, else {"output":text}; with
// neither name nor id, "tool_result" and {"output":text}.
std::vector<Json> contents(const std::vector<Message>& messages);

// The body of a chat call (see above).
Json chat_body(const std::vector<Message>& messages, const std::optional<Json>& config,
               const NativeMembers& native = {});

// The endpoint override: config's "url" when config is an object and "url" a
// string; used as the whole URL, exactly as given.
std::optional<std::string> url_override(const std::optional<Json>& config);

// Whether the model takes the single, non-streamed call: its name, ASCII
// letters made small, contains "-image" or "image-preview".
bool uses_single_call(std::string_view model);

}  // namespace orvalin::gemini
