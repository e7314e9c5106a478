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
// Chat body (members in this order; a key set twice keeps its first place):
//   "model", "messages", "stream": true, "stream_options": {"include_usage": true},
//   then every member of an object `config` except "model", "stream",
//   "messages", "stream_options", "url", "orvalin_native_tools" and
//   "orvalin_native_output_schema"; then "tools" = config's
//   "orvalin_native_tools" when that is an array; then "response_format" =
//   config's "orvalin_native_output_schema" whenever present (null too).
//   "url" is the endpoint override and never part of the body, whatever its
//   type: strict services refuse members they do not know.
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
#include "json/json.h"

namespace orvalin::openai {

std::string chat_endpoint(std::string_view base_url, const std::optional<Json>& config);
std::string embeddings_endpoint(std::string_view base_url);

Json chat_body(const std::string& model, const std::vector<Message>& messages,
               const std::optional<Json>& config);
// `write_compact(chat_body(model, messages, config))`, written straight
// into the text without building the body: the members from the config as
// they stand, the messages by `write_openai_message`.
std::string chat_body_text(const std::string& model, const std::vector<Message>& messages,
                           const std::optional<Json>& config);

// `input` is the text (`embed`) or the array of texts (`embed_batch`).
Json embeddings_body(const std::string& model, Json input, const std::optional<Json>& config);

// Whether `headers` carries the caller's own authorisation.
bool has_authorization_header(const std::optional<Json>& headers);

// The key of one call: `api_key` when given, else `stored`.
const std::string& call_key(const std::optional<std::string>& api_key, const std::string& stored);

}  // namespace orvalin::openai
