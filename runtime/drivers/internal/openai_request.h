// The request rules of the OpenAI-compatible driver that need no network:
// endpoints, bodies and the authorisation decision.
//
// Chat endpoint: the base URL without its trailing "/" characters, then
// "/chat/completions" unless it already ends so. A config member "url" that
// is a string replaces the endpoint entirely (nothing stripped or appended).
//   chat_endpoint("http://h/v1//", {})                       -> "http://h/v1/chat/completions"
//   chat_endpoint("http://h/v1/chat/completions/", {})       -> "http://h/v1/chat/completions"
//   chat_endpoint("", {})                                    -> "/chat/completions" (not a URL: the send fails)
//
// Native members: the call's native tools as "tools", one element per tool
//   {"type":"function","function":{"name","description","parameters","strict":true}}
// ("strict" always true), when the call offers tools; otherwise its output
// format as "response_format"
//   {"type":"json_schema","json_schema":{"name":"OrvalinOutput","schema":S,"strict":true}}
// when it asks for one. Never both.
//
// Chat body (members in this order; a key set twice keeps its first place):
//   "model", "messages", "stream": true, "stream_options": {"include_usage": true},
//   then every member of an object `config` except "model", "stream",
//   "messages", "stream_options", "url", "orvalin_native_tools" and
//   "orvalin_native_output_schema"; then "tools" and "response_format", in
//   the place of a config member of that name, else last:
//     "tools"            the call's native tools, else config's
//                        "orvalin_native_tools" when that is an array (an
//                        empty one too; anything else gives no "tools")
//     "response_format"  the call's native output format, else config's
//                        "orvalin_native_output_schema" whenever present
//                        (null too)
//   The two reserved members are the host's own native members, already in
//   this protocol's form; a member the call sets itself replaces the host's
//   of the same meaning. "url" is the endpoint override and never part of
//   the body, whatever its type: strict services refuse members they do
//   not know.
//     config {"tools":"mine","orvalin_native_tools":[],"orvalin_native_output_schema":null,"n":1}
//       -> ...,"stream_options":{"include_usage":true},"tools":[],"n":1,"response_format":null}
//     config {"orvalin_native_tools":{"a":1}}  -> ...,"stream_options":{"include_usage":true}}
//
// Embeddings endpoint: as the chat one with "/embeddings"; never taken from
// `config`. Embeddings body: "model", "input", then every member of an object
// `config` (a "model", "input" or "url" there is sent too, in the first
// place of a key already present).
//
// Authorisation: the bearer header "Authorization: Bearer <key>" goes after
// the caller's headers unless `headers` is an object with a member named
// "Authorization" in any letter case (header names are case-insensitive, and
// a second credential would reach an endpoint meant for the caller's own).
// The key is the call's `api_key` when given (the empty text too), else the
// stored one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-types/message.h"
#include "core-types/native_tools.h"
#include "json/json.h"

namespace orvalin::openai {

// The native members of one chat call, in the provider's form; each absent
// unless the call has it (the config's reserved member of the same meaning
// then stands, see above).
struct NativeMembers {
  std::optional<Json> tools;            // "tools"
  std::optional<Json> response_format;  // "response_format"
};

// The tool list of `tools` (an empty list gives []), and the format of `output`.
Json tool_list(std::vector<NativeTool> tools);
Json output_format(OutputFormat output);

// The native members of a call offering `tools` and asking for `output`
// (see above): "tools" when `tools` is not empty, else "response_format".
NativeMembers native_members(std::vector<NativeTool> tools, std::optional<OutputFormat> output);

std::string chat_endpoint(std::string_view base_url, const std::optional<Json>& config);
std::string embeddings_endpoint(std::string_view base_url);

Json chat_body(const std::string& model, const std::vector<Message>& messages,
               const std::optional<Json>& config, const NativeMembers& native = {});
// `write_compact(chat_body(model, messages, config, native))`, written
// straight into the text without building the body: the members from the
// config as they stand, the messages by `write_openai_message`.
std::string chat_body_text(const std::string& model, const std::vector<Message>& messages,
                           const std::optional<Json>& config, const NativeMembers& native = {});

// `input` is the text (`embed`) or the array of texts (`embed_batch`).
Json embeddings_body(const std::string& model, Json input, const std::optional<Json>& config);

// Whether `headers` carries the caller's own authorisation.
bool has_authorization_header(const std::optional<Json>& headers);

// The key of one call: `api_key` when given, else `stored`.
const std::string& call_key(const std::optional<std::string>& api_key, const std::string& stored);

}  // namespace orvalin::openai
