// Model and provider configuration: a provider record becomes the provider
// object that picks the driver, the model and the options of a run.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core-types/provider_endpoints.h"
#include "evaluator/evaluator.h"
#include "evaluator/internal/evaluator_internal.h"

namespace orvalin {
namespace {

// The provider object's members that are the record's own, the same for
// every scope, in their order.
struct FixedMembers {
  Json object = Json::object();

  void operator()(const ModelProviderIR::Gemini& p) { builtin("gemini", endpoints::kGeminiBase, p); }
  void operator()(const ModelProviderIR::OpenAI& p) { builtin("openai", endpoints::kOpenAIBase, p); }
  void operator()(const ModelProviderIR::Groq& p) { builtin("groq", endpoints::kGroqBase, p); }
  void operator()(const ModelProviderIR::Custom& p) {
    object["provider"] = "custom";
    object["id"] = p.id;
    object["url"] = p.url;
    object["modelName"] = p.model_name;
  }
  void operator()(const ModelProviderIR::ModelRef& p) { object["ref"] = p.name; }

  template <class P>
  void builtin(const char* provider, std::string_view url, const P& p) {
    object["provider"] = provider;
    object["url"] = std::string(url);
    object["modelName"] = p.model_name;
  }
};

// The part of a provider record that is evaluated in the scope, null when
// there is none: its options. `evaluate_provider` reads the scope through
// this alone, and `model_reads_scope` is this being non-null, so a member
// that comes to be read from the scope is added here.
const JsonValue* scope_read_part(const ModelProviderIR& provider) {
  return std::visit(
      [](const auto& p) -> const JsonValue* {
        if constexpr (requires { p.config; }) {
          return p.config ? &*p.config : nullptr;
        } else {
          return nullptr;
        }
      },
      provider.kind);
}

}  // namespace

bool Evaluator::model_reads_scope(const ModelConfigIR& config) { return scope_read_part(config.model) != nullptr; }

Result<Json> Evaluator::evaluate_model(const ModelConfigIR& config, Scope& scope) const {
  return evaluate_provider(config.model, scope);
}

Result<Json> Evaluator::evaluate_provider(const ModelProviderIR& provider, Scope& scope) const {
  FixedMembers fixed;
  std::visit(fixed, provider.kind);
  const JsonValue* scoped = scope_read_part(provider);
  if (scoped == nullptr) return std::move(fixed.object);

  auto options = eval_detail::read_kept_expression(*scoped);
  if (!options) return fail(std::move(options.error()));
  auto value = evaluate(*options, scope);
  // Options written as bare words ({temperature: 0.2, mode: fast}) name
  // themselves: an undefined variable gives the lenient second pass.
  if (!value && value.error().is<OrvalinError::VariableNotFound>()) value = evaluate_json_like_expr(*options, scope);
  if (!value) return fail(std::move(value.error()));
  if (auto ok = eval_detail::check_nesting_below(*value, 1, eval_texts::kProviderObject); !ok) {
    return fail(std::move(ok.error()));
  }
  fixed.object["config"] = std::move(*value);
  return std::move(fixed.object);
}

Result<Json> Evaluator::evaluate_json_like_expr(const ExpressionIR& node, Scope& scope) const {
  if (const auto* ref = node.get_if<ExpressionIR::VarRef>()) return Json(ref->value);
  if (const auto* object = node.get_if<ExpressionIR::Object>()) {
    Json out = Json::object();
    for (const auto& [key, member] : object->value) {
      auto value = evaluate_json_like_expr(member, scope);
      if (!value) return value;
      if (auto ok = eval_detail::check_node_nesting(*value, 1, node.tag()); !ok) {
        return fail(std::move(ok.error()));
      }
      out[key] = std::move(*value);
    }
    return out;
  }
  if (const auto* array = node.get_if<ExpressionIR::Array>()) {
    Json out = Json::array();
    for (const ExpressionIR& element : array->value) {
      auto value = evaluate_json_like_expr(element, scope);
      if (!value) return value;
      if (auto ok = eval_detail::check_node_nesting(*value, 1, node.tag()); !ok) {
        return fail(std::move(ok.error()));
      }
      out.push_back(std::move(*value));
    }
    return out;
  }
  return evaluate(node, scope);
}

}  // namespace orvalin
