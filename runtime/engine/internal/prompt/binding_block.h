// The context binding block: the context values the system prompt refers to
// by "@@" symbol, and the other non-empty ones, sent to the model with the
// conversation and exported as the session's "bindingCursor".
//
//   {"user":{"id":7},"count":0,"note":"","debug":true}, symbols {"user"} ->
//   "[binding]\n@@user is {\"id\":7}\n[/binding]\n\n"
//   "[injected_context]\ncount = 0\ndebug = true\n[/injected_context]"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace orvalin {

class OrvalinEngine;

// The name a context key goes by in the binding block (no "@@"): the key's
// prompt-mode symbol, so it always matches the "@@" symbol the system prompt
// shows. ASCII letters, digits, "-", "." and "_" stay; every other character
// becomes one "_".
//   "user-name" -> "user-name"   "naïve" -> "na_ve"   "a b" -> "a_b"   "" -> ""
std::string binding_symbol_name(std::string_view key);
// The value as compact JSON ("null" should writing ever fail).
std::string render_binding_value(const Json& value);

// The context values for the model, or none when there is nothing to send
// (no context, a non-object context, only null, "", [] and {} values).
// Keys sorted by their bytes; a key of `caches.prompt_context_symbols`
// gives "@@<name> is <value>" in the [binding] section, any other key
// "<name> = <value>" in the [injected_context] section; each present
// section is "[binding]\n<lines joined by \n>\n[/binding]", the two joined
// by "\n\n", no line feed at the end. <name> is `binding_symbol_name`,
// <value> `render_binding_value`.
std::optional<std::string> render_binding_block(const OrvalinEngine& engine);

}  // namespace orvalin
