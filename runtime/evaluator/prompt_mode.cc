// Prompt mode: the system prompt's evaluation, where references to the
// agent context become "@@" symbols that the binding block defines later.
// The kinds that prompt mode does not treat itself go to value mode whole,
// sub-expressions included.
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "evaluator/evaluator.h"
#include "evaluator/internal/evaluator_internal.h"
#include "json/utf8.h"

namespace orvalin {
namespace {

using E = ExpressionIR;

bool kept_in_symbol(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' ||
         cp == '.' || cp == '_';
}

class PromptMode {
 public:
  PromptMode(const Evaluator& ev, Scope& scope, const E& node) : ev_(ev), scope_(scope), node_(node) {}

  // Every kind without a rule of its own: value mode.
  template <class K>
  Result<Json> operator()(const K&) {
    return ev_.evaluate(node_, scope_);
  }

  Result<Json> operator()(const E::MemberAccess& n) {
    if (eval_detail::is_context_var(*n.object)) {
      // A symbol, whether or not the context holds the property.
      if (!n.properties.empty()) ev_.record_context_symbol_property(n.properties.front());
      return context_symbol(n.properties);
    }
    // The kinds that prompt mode hands to value mode whole are read in
    // place there; only the member that becomes the result is copied.
    const E& object = *n.object;
    Result<eval_detail::ReadValue> current = fail(OrvalinError::EvaluationError{});
    if (object.get_if<E::VarRef>() != nullptr || object.get_if<E::Literal>() != nullptr ||
        object.get_if<E::IndexAccess>() != nullptr) {
      current = eval_detail::read_value(ev_, object, scope_);
    } else {
      auto value = prompt(object, scope_);
      if (!value) return value;
      current = eval_detail::ReadValue::made(std::move(*value));
    }
    if (!current) return fail(std::move(current.error()));
    auto member = eval_detail::read_members(ev_, std::move(*current), n.properties, eval_texts::kOnObject);
    if (!member) return fail(std::move(member.error()));
    return std::move(*member).take();
  }

  Result<Json> operator()(const E::ContextRef& n) {
    ev_.record_context_symbol_property(n.property);
    return context_symbol(std::span<const std::string>(&n.property, 1));
  }

  Result<Json> operator()(const E::BinaryOp& n) {
    if (n.op != "+") return ev_.evaluate(node_, scope_);
    // Left spine of "+" nodes, one growing text (see value mode); a node
    // with another operator ends the spine and goes to value mode whole.
    std::vector<const E::BinaryOp*> spine;
    const E* bottom = &node_;
    while (const auto* op = bottom->get_if<E::BinaryOp>()) {
      if (op->op != "+") break;
      spine.push_back(op);
      bottom = op->left.get();
    }
    auto first = prompt(*bottom, scope_);
    if (!first) return first;
    std::string text = Evaluator::value_to_prompt_string(*first);
    for (auto level = spine.rbegin(); level != spine.rend(); ++level) {
      auto right = prompt(*(*level)->right, scope_);
      if (!right) return right;
      const std::string rt = Evaluator::value_to_prompt_string(*right);
      text.resize(text::trim_end(text).size());
      if (!(rt.starts_with('\n') || rt.starts_with("\r\n"))) text += '\n';
      text += text::trim_start(rt);
    }
    return text;
  }

  Result<Json> operator()(const E::VariableDeclaration& n) {
    auto value = prompt(*n.value, scope_);
    if (!value) return value;
    scope_.insert_or_assign(n.name, *value);
    return value;
  }

  Result<Json> operator()(const E::Transfer& n) { return prompt(*n.target, scope_); }
  Result<Json> operator()(const E::Return& n) { return prompt(*n.value, scope_); }
  Result<Json> operator()(const E::Expression& n) { return prompt(*n.value, scope_); }

  Result<Json> operator()(const E::Parts& n) {
    auto joined = join_nodes(n.value);
    if (!joined) return fail(std::move(joined.error()));
    return eval_detail::trimmed(*joined);
  }

  Result<Json> operator()(const E::Template& n) {
    auto nodes = read_all(n.value);
    if (!nodes) return fail(std::move(nodes.error()));
    auto joined = join_nodes(*nodes);
    if (!joined) return fail(std::move(joined.error()));
    return std::move(*joined);
  }

  Result<Json> operator()(const E::InlinePrompt& n) {
    return eval_detail::evaluate_inline_prompt(n, node_, prompt_of());
  }

  Result<Json> operator()(const E::PromptRef& n) {
    Scope local = scope_;
    // Only as many arguments as there are parameters are evaluated, against
    // the caller's scope.
    for (std::size_t i = 0; i < n.params.size() && i < n.args.size(); ++i) {
      auto value = prompt(n.args[i], scope_);
      if (!value) return value;
      local.insert_or_assign(n.params[i], std::move(*value));
    }
    auto body = read_all(n.value);
    if (!body) return fail(std::move(body.error()));
    std::string text;
    for (const E& statement : *body) {
      auto value = prompt(statement, local);
      if (!value) return value;
      if (value->is_string()) text += value->get_ref<const std::string&>();
    }
    return eval_detail::trimmed(text);
  }

  Result<Json> operator()(const E::Object& n) { return eval_detail::build_object(n, node_.tag(), prompt_of()); }
  Result<Json> operator()(const E::Array& n) { return eval_detail::build_array(n, node_.tag(), prompt_of()); }

  Result<Json> operator()(const E::InlineIf& n) { return eval_detail::evaluate_inline_if(ev_, scope_, n, prompt_of()); }
  Result<Json> operator()(const E::If& n) { return eval_detail::evaluate_if(ev_, scope_, n, prompt_of()); }

 private:
  Result<Json> prompt(const E& node, Scope& scope) { return ev_.evaluate_prompt_with_context_symbols(node, scope); }

  // Every element read before any is evaluated.
  static Result<std::vector<E>> read_all(const std::vector<JsonValue>& elements) {
    std::vector<E> nodes;
    nodes.reserve(elements.size());
    for (const JsonValue& element : elements) {
      auto node = eval_detail::read_kept_expression(element);
      if (!node) return fail(std::move(node.error()));
      nodes.push_back(std::move(*node));
    }
    return nodes;
  }

  // How this mode evaluates a node, for the helpers both modes share.
  struct PromptOf {
    const PromptMode* mode;
    Result<Json> operator()(const E& node) const {
      return mode->ev_.evaluate_prompt_with_context_symbols(node, mode->scope_);
    }
  };
  PromptOf prompt_of() const { return PromptOf{this}; }

  Result<std::string> join_nodes(const E::List& nodes) { return eval_detail::join_evaluated(nodes, prompt_of()); }

  const Evaluator& ev_;
  Scope& scope_;
  const E& node_;
};

}  // namespace

std::string context_symbol(std::span<const std::string> names) {
  std::string out = "@@";
  bool first = true;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (!first) out += '_';
    first = false;
    for (std::size_t pos = 0; pos < name.size();) {
      const text::Char ch = text::decode_char(name, pos);
      out += kept_in_symbol(ch.cp) ? static_cast<char>(ch.cp) : '_';
      pos += ch.size;
    }
  }
  return out;
}

Result<Json> Evaluator::evaluate_prompt_with_context_symbols(const ExpressionIR& node, Scope& scope) const {
  return std::visit(PromptMode(*this, scope, node), node.kind);
}

}  // namespace orvalin
