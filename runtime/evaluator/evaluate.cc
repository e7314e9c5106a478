// Value mode: one function per node kind.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "evaluator/evaluator.h"
#include "evaluator/internal/evaluator_internal.h"
#include "json/utf8.h"
#include "schema-text/declared_types.h"
#include "schema-text/schema_text.h"

namespace orvalin {
namespace {

using E = ExpressionIR;
using eval_detail::evaluation_error;

// Evaluates one node for `ev` over `scope`. Each kind's function gets its
// record; sub-nodes go back through Evaluator::evaluate.
class ValueMode {
 public:
  ValueMode(const Evaluator& ev, Scope& scope, const E& node) : ev_(ev), scope_(scope), node_(node) {}

  Result<Json> operator()(const E::Literal& n) { return n.value.value; }

  Result<Json> operator()(const E::VarRef& n) {
    auto it = scope_.find(n.value);
    if (it == scope_.end()) return fail(OrvalinError::VariableNotFound{n.value});
    return it->second;
  }

  // Member and index accesses read the object in place and copy only the
  // member or element that becomes the result (read_in_place.cc).
  Result<Json> operator()(const E::MemberAccess&) { return read_and_take(); }
  Result<Json> operator()(const E::IndexAccess&) { return read_and_take(); }

  Result<Json> operator()(const E::Parts& n) {
    auto joined = join_nodes(n.value);
    if (!joined) return fail(std::move(joined.error()));
    return eval_detail::trimmed(*joined);
  }

  Result<Json> operator()(const E::Template& n) {
    // Every element is read before any is evaluated.
    std::vector<E> nodes;
    nodes.reserve(n.value.size());
    for (const JsonValue& element : n.value) {
      auto node = eval_detail::read_kept_expression(element);
      if (!node) return fail(std::move(node.error()));
      nodes.push_back(std::move(*node));
    }
    auto joined = join_nodes(nodes);
    if (!joined) return fail(std::move(joined.error()));
    return std::move(*joined);
  }

  Result<Json> operator()(const E::Object& n) { return eval_detail::build_object(n, node_.tag(), value_of()); }
  Result<Json> operator()(const E::Array& n) { return eval_detail::build_array(n, node_.tag(), value_of()); }

  Result<Json> operator()(const E::InlinePrompt& n) {
    return eval_detail::evaluate_inline_prompt(n, node_, value_of());
  }

  Result<Json> operator()(const E::PromptRef& n) {
    std::vector<Json> args;
    args.reserve(n.args.size());
    for (const E& arg : n.args) {
      auto value = ev_.evaluate(arg, scope_);
      if (!value) return value;
      args.push_back(std::move(*value));
    }
    // The body runs on a copy: nothing it declares reaches the caller.
    Scope local = scope_;
    for (std::size_t i = 0; i < n.params.size() && i < args.size(); ++i) {
      local.insert_or_assign(n.params[i], std::move(args[i]));
    }
    std::string text;
    for (const JsonValue& element : n.value) {
      auto node = eval_detail::read_kept_expression(element);
      if (!node) return fail(std::move(node.error()));
      auto value = ev_.evaluate(*node, local);
      if (!value) return value;
      text += Evaluator::value_to_prompt_string(*value);
    }
    return eval_detail::trimmed(text);
  }

  Result<Json> operator()(const E::PromptExamples& n) {
    std::string text(eval_texts::kExampleHeading);
    for (std::size_t i = 0; i < n.examples.size(); ++i) {
      if (i > 0) text += '\n';
      text += eval_texts::kExampleUser;
      text += n.examples[i].user;
      text += eval_texts::kExampleAssistant;
      text += n.examples[i].assistant;
      text += '\n';
    }
    text += '\n';
    return text;
  }

  Result<Json> operator()(const E::SchemaDirective& n) {
    const AgentIR& agent = ev_.agent();
    const DeclaredTypes* types = declared_types_of(agent.types);
    if (n.path == eval_texts::kPathInput) {
      return agent.input ? format::format_schema(agent.input->value, types) : std::string("{}");
    }
    if (n.path == eval_texts::kPathOutput) {
      return agent.output ? format::format_output_schema_blocks(agent.output->value, types)
                          : std::string("{}");
    }
    if (n.path == eval_texts::kPathContext) {
      return agent.context ? format::format_schema(agent.context->value, types) : std::string("{}");
    }
    return fail(evaluation_error(eval_texts::kUnknownSchemaPath, n.path));
  }

  Result<Json> operator()(const E::InlineIf& n) { return eval_detail::evaluate_inline_if(ev_, scope_, n, value_of()); }
  Result<Json> operator()(const E::If& n) { return eval_detail::evaluate_if(ev_, scope_, n, value_of()); }

  Result<Json> operator()(const E::Return& n) { return ev_.evaluate(*n.value, scope_); }
  Result<Json> operator()(const E::Expression& n) { return ev_.evaluate(*n.value, scope_); }

  Result<Json> operator()(const E::VariableDeclaration& n) {
    auto value = ev_.evaluate(*n.value, scope_);
    if (!value) return value;
    scope_.insert_or_assign(n.name, std::move(*value));
    return Json();
  }

  Result<Json> operator()(const E::Assign&) { return unsupported(); }
  Result<Json> operator()(const E::PromptCall&) { return unsupported(); }

  Result<Json> operator()(const E::Parallel& n) { return ev_.evaluate_parallel(n.body, scope_); }

  Result<Json> operator()(const E::Transfer& n) {
    auto target = eval_detail::read_value(ev_, *n.target, scope_);
    if (!target) return fail(std::move(target.error()));
    std::string name = target->get().is_string() ? target->get().get<std::string>() : std::string();
    return transfer_marker(std::move(name), n.mode);
  }

  Result<Json> operator()(const E::FunctionCall& n) {
    auto args = evaluate_args(n.args);
    if (!args) return fail(std::move(args.error()));
    // The arguments are evaluated, with all their effects, before the name
    // is looked up.
    auto it = ev_.tools().find(n.value);
    if (it == ev_.tools().end() || !it->second || !*it->second) {
      return fail(OrvalinError::UnknownFunctionOrTool{n.value});
    }
    ToolResult result = (*it->second)(std::move(*args));
    if (!result) return fail(OrvalinError::ToolExecutionError{n.value, std::move(result.error())});
    return std::move(*result).json();
  }

  Result<Json> operator()(const E::HelperCall& n) {
    auto args = evaluate_args(n.args);
    if (!args) return fail(std::move(args.error()));
    bool known = false;
    for (const HelperIR& helper : ev_.agent().helpers) {
      if (helper.name == n.value) {
        known = true;
        break;
      }
    }
    if (!known) return fail(OrvalinError::UnknownHelper{n.value});
    // The marker holds the arguments two levels down, in its "args" array.
    for (const Json& arg : *args) {
      if (auto ok = eval_detail::check_node_nesting(arg, 2, node_.tag()); !ok) {
        return fail(std::move(ok.error()));
      }
    }
    return helper_call_marker(n.value, Json(std::move(*args)));
  }

  Result<Json> operator()(const E::ContextRef& n) {
    auto it = scope_.find(std::string(eval_texts::kContextVar));
    if (it == scope_.end() || !it->second.is_object()) {
      return fail(evaluation_error(eval_texts::kContextNotFound));
    }
    const Json* member = ev_.find_member(it->second, n.property);
    if (member == nullptr) {
      return fail(OrvalinError::PropertyNotFound{n.property, std::string(eval_texts::kOnContext)});
    }
    return *member;
  }

  Result<Json> operator()(const E::BinaryOp&) {
    // A chain "a + b + c" nests to the left; walking its left spine with
    // one growing text keeps long chains linear instead of copying the
    // text built so far at every level. The order of evaluation and of the
    // operator checks is that of plain recursion: the innermost left side,
    // then each level's right side and then its operator.
    std::vector<const E::BinaryOp*> spine;
    const E* bottom = &node_;
    while (const auto* op = bottom->get_if<E::BinaryOp>()) {
      spine.push_back(op);
      bottom = op->left.get();
    }
    // Each operand is read in place and its text made at once, before the
    // next operand is evaluated.
    auto first = eval_detail::read_value(ev_, *bottom, scope_);
    if (!first) return fail(std::move(first.error()));
    std::string text = eval_detail::operand_text(first->get());
    for (auto level = spine.rbegin(); level != spine.rend(); ++level) {
      auto right = eval_detail::read_value(ev_, *(*level)->right, scope_);
      if (!right) return fail(std::move(right.error()));
      if ((*level)->op != "+") return fail(OrvalinError::UnsupportedOperator{(*level)->op});
      const std::string rt = eval_detail::operand_text(right->get());
      text.resize(text::trim_end(text).size());
      if (!(rt.starts_with('\n') || rt.starts_with("\r\n"))) text += '\n';
      text += rt;
    }
    return text;
  }

 private:
  Result<Json> read_and_take() {
    auto read = eval_detail::read_value(ev_, node_, scope_);
    if (!read) return fail(std::move(read.error()));
    return std::move(*read).take();
  }

  Result<std::vector<Json>> evaluate_args(const E::List& nodes) {
    std::vector<Json> values;
    values.reserve(nodes.size());
    for (const E& node : nodes) {
      auto value = ev_.evaluate(node, scope_);
      if (!value) return fail(std::move(value.error()));
      values.push_back(std::move(*value));
    }
    return values;
  }

  // How this mode evaluates a node, for the helpers both modes share.
  struct ValueOf {
    const ValueMode* mode;
    Result<Json> operator()(const E& node) const { return mode->ev_.evaluate(node, mode->scope_); }
  };
  ValueOf value_of() const { return ValueOf{this}; }

  // Evaluates the nodes in order and joins (node, value) pairs.
  Result<std::string> join_nodes(const E::List& nodes) { return eval_detail::join_evaluated(nodes, value_of()); }

  Result<Json> unsupported() {
    return fail(evaluation_error(eval_texts::kUnsupportedNode, node_.debug_text()));
  }

  const Evaluator& ev_;
  Scope& scope_;
  const E& node_;
};

}  // namespace

Result<Json> Evaluator::evaluate(const ExpressionIR& node, Scope& scope) const {
  return std::visit(ValueMode(*this, scope, node), node.kind);
}

}  // namespace orvalin
