#include "middleware/parsing.h"

#include <asio/this_coro.hpp>
#include <utility>

#include "async/task_executor.h"
#include "json/source.h"
#include "json/value_helpers.h"

namespace orvalin {
namespace {

std::optional<std::string> string_member(const Json& object, const char* key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Any value, null included, when the member is present.
std::optional<Json> any_member(const Json& object, const char* key) {
  const Json* value = json_member(object, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// The model settings of an "llm_start" or "error" reply, which both read
// them alike.
ModelOverrides parse_model_overrides(const Json& reply) {
  ModelOverrides overrides;
  if (!reply.is_object()) return overrides;
  overrides.model = string_member(reply, "model");
  overrides.provider = string_member(reply, "provider");
  overrides.config = any_member(reply, "config");
  overrides.url = string_member(reply, "url");
  overrides.headers = any_member(reply, "headers");
  overrides.api_key = string_member(reply, "api_key");
  return overrides;
}

}  // namespace

namespace parsing {

LlmStartMiddlewareResult parse_llm_start_response(const Json& reply) {
  LlmStartMiddlewareResult result;
  if (reply.is_string()) {
    result.prompt = reply.get<std::string>();
    return result;
  }
  if (!reply.is_object()) return result;
  result.prompt = string_member(reply, "prompt");
  if (const Json* stack = json_member(reply, "stack"); stack != nullptr && stack->is_array()) {
    std::vector<std::string> names;
    for (const Json& item : *stack) {
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
    result.stack = std::move(names);
  }
  result.overrides = parse_model_overrides(reply);
  return result;
}

ErrorMiddlewareResult parse_error_response(const Json& reply) {
  ErrorMiddlewareResult result;
  if (!reply.is_object()) return result;
  const Json* swallow = json_member(reply, "swallow");
  result.swallow = swallow != nullptr && swallow->is_boolean() && swallow->get<bool>();
  result.force_start = string_member(reply, "forceStart");
  result.overrides = parse_model_overrides(reply);
  return result;
}

std::optional<IntentControl> parse_intent_control_response(const Json& reply) {
  return intent_control_from_reply(reply);
}

asio::awaitable<std::optional<Json>> fire_middleware_text(std::string text, MiddlewareHandler handler) {
  // An empty function counts as no handler rather than throwing when called.
  if (!handler || !*handler) co_return std::nullopt;
  // A task asked to stop calls no handler (its cancellation may not have
  // reached its strand yet): it unwinds here as from a cancelled wait.
  throw_if_stop_requested(task_locals_of(co_await asio::this_coro::executor).get());
  // `handler` stays in this frame until the reply has come, so the function
  // it holds outlives its own pending call whatever the host does meanwhile.
  std::optional<std::string> reply = co_await (*handler)(std::move(text));
  if (!reply) co_return std::nullopt;
  JsonResult<Json> parsed = parse_json(*reply);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

}  // namespace parsing
}  // namespace orvalin
