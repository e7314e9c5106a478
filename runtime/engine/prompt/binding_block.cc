// The context binding block: the context values the system prompt refers to
// by "@@" symbol, and the other non-empty ones.

#include "engine/internal/prompt/binding_block.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/internal/engine_state.h"
#include "evaluator/evaluator.h"
#include "json/writer.h"

namespace orvalin {
namespace {

constexpr std::string_view kSymbolPrefix = "@@";
constexpr std::string_view kBindingOpen = "[binding]\n";
constexpr std::string_view kBindingClose = "\n[/binding]";
constexpr std::string_view kInjectedOpen = "[injected_context]\n";
constexpr std::string_view kInjectedClose = "\n[/injected_context]";
constexpr std::string_view kBindingIs = " is ";
constexpr std::string_view kInjectedIs = " = ";
constexpr std::string_view kSectionSeparator = "\n\n";

// Null, "", [] and {} carry nothing; false, 0 and blanks do.
bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

void append_line(std::string& lines, std::string_view a, std::string_view b, std::string_view c,
                 std::string_view d) {
  if (!lines.empty()) lines += '\n';
  lines += a;
  lines += b;
  lines += c;
  lines += d;
}

}  // namespace

std::string binding_symbol_name(std::string_view key) {
  // The prompt's own symbol rule, so a binding line always names the symbol
  // the system prompt shows.
  const std::array<std::string, 1> names{std::string(key)};
  std::string symbol = context_symbol(names);
  symbol.erase(0, kSymbolPrefix.size());
  return symbol;
}

std::string render_binding_value(const Json& value) { return write_compact(value); }

std::optional<std::string> render_binding_block(const OrvalinEngine& engine) {
  const std::optional<Json> ctx = engine_state(engine).run_state.context->get();
  if (!ctx || !ctx->is_object()) return std::nullopt;

  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(ctx->size());
  for (auto it = ctx->begin(); it != ctx->end(); ++it) members.emplace_back(&it.key(), &it.value());
  // std::string compares as unsigned bytes: "B" before "a", ASCII before
  // any multi-byte character.
  std::ranges::stable_sort(members, {}, [](const auto& m) -> const std::string& { return *m.first; });

  const std::set<std::string> symbols = engine_state(engine).caches.prompt_context_symbols->get();

  std::string bound;
  std::string injected;
  for (const auto& [key, value] : members) {
    if (is_empty_value(*value)) continue;
    const std::string name = binding_symbol_name(*key);
    const std::string text = render_binding_value(*value);
    if (symbols.contains(*key)) {
      append_line(bound, kSymbolPrefix, name, kBindingIs, text);
    } else {
      append_line(injected, "", name, kInjectedIs, text);
    }
  }
  if (bound.empty() && injected.empty()) return std::nullopt;

  std::string block;
  if (!bound.empty()) {
    block += kBindingOpen;
    block += bound;
    block += kBindingClose;
  }
  if (!injected.empty()) {
    if (!block.empty()) block += kSectionSeparator;
    block += kInjectedOpen;
    block += injected;
    block += kInjectedClose;
  }
  return block;
}

}  // namespace orvalin
