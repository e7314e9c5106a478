// Reading values in place: member accesses, index accesses and the
// operands that are only looked at take what they need from the scope or
// the definition without copying the whole value they read from. A prompt
// that reads one member of the context per line, or workflow statements
// that each take one member of a large variable, would otherwise copy the
// whole value once per read.
#include <cstdint>
#include <string>
#include <utility>

#include "evaluator/evaluator.h"
#include "evaluator/internal/evaluator_internal.h"

namespace orvalin::eval_detail {
namespace {

using E = ExpressionIR;

// The element `index` selects in `array`, or null when the pair is not an
// array and a non-negative integer below its length (a float such as 1.0
// does not count).
const Json* element_at(const Json& array, const Json& index) {
  if (!array.is_array() || !index.is_number() || number_kind(index) != NumberKind::U64) return nullptr;
  const std::uint64_t i = index.is_number_unsigned() ? index.get<std::uint64_t>()
                                                     : static_cast<std::uint64_t>(index.get<std::int64_t>());
  if (i >= array.size()) return nullptr;
  return &array[static_cast<std::size_t>(i)];
}

Result<ReadValue> read_index(const Evaluator& ev, const E::IndexAccess& n, Scope& scope) {
  auto it = scope.find(n.object);
  if (it == scope.end()) return fail(OrvalinError::VariableNotFound{n.object});
  if (may_write_scope(*n.index)) {
    // The index may declare variables, the indexed one included, and the
    // value looked up first is the one indexed: keep a copy of it.
    ReadValue array = ReadValue::made(it->second);
    auto index = ev.evaluate(*n.index, scope);
    if (!index) return fail(std::move(index.error()));
    const Json* element = element_at(array.get(), *index);
    if (element == nullptr) return fail(evaluation_error(eval_texts::kInvalidIndexAccess));
    return std::move(array).part(*element);
  }
  // The index writes nothing, so the variable stays where it was found.
  auto index = read_value(ev, *n.index, scope);
  if (!index) return index;
  const Json* element = element_at(it->second, index->get());
  if (element == nullptr) return fail(evaluation_error(eval_texts::kInvalidIndexAccess));
  return ReadValue::borrowed(*element);
}

bool any_writes(const E::List& nodes) {
  for (const E& node : nodes) {
    if (may_write_scope(node)) return true;
  }
  return false;
}

struct WritesScope {
  bool operator()(const E::Literal&) const { return false; }
  bool operator()(const E::VarRef&) const { return false; }
  bool operator()(const E::ContextRef&) const { return false; }
  bool operator()(const E::PromptExamples&) const { return false; }
  bool operator()(const E::SchemaDirective&) const { return false; }
  // Evaluated nothing inside: they fail at once.
  bool operator()(const E::Assign&) const { return false; }
  bool operator()(const E::PromptCall&) const { return false; }
  // Branches work on copies of the scope.
  bool operator()(const E::Parallel&) const { return false; }
  bool operator()(const E::MemberAccess& n) const { return may_write_scope(*n.object); }
  bool operator()(const E::IndexAccess& n) const { return may_write_scope(*n.index); }
  bool operator()(const E::Parts& n) const { return any_writes(n.value); }
  bool operator()(const E::Array& n) const { return any_writes(n.value); }
  bool operator()(const E::Object& n) const {
    for (const auto& entry : n.value) {
      if (may_write_scope(entry.second)) return true;
    }
    return false;
  }
  // The body runs on a copy of the scope; the arguments do not.
  bool operator()(const E::PromptRef& n) const { return any_writes(n.args); }
  bool operator()(const E::FunctionCall& n) const { return any_writes(n.args); }
  bool operator()(const E::HelperCall& n) const { return any_writes(n.args); }
  bool operator()(const E::Return& n) const { return may_write_scope(*n.value); }
  bool operator()(const E::Expression& n) const { return may_write_scope(*n.value); }
  bool operator()(const E::Transfer& n) const { return may_write_scope(*n.target); }
  bool operator()(const E::BinaryOp& n) const { return may_write_scope(*n.left) || may_write_scope(*n.right); }
  bool operator()(const E::VariableDeclaration&) const { return true; }
  // Kept-unread elements and conditions are read only when evaluated.
  bool operator()(const E::Template&) const { return true; }
  bool operator()(const E::InlinePrompt&) const { return true; }
  bool operator()(const E::InlineIf&) const { return true; }
  bool operator()(const E::If&) const { return true; }
};

}  // namespace

Result<ReadValue> read_members(const Evaluator& ev, ReadValue object, const std::vector<std::string>& properties,
                               std::string_view label) {
  const Json* current = &object.get();
  for (const std::string& property : properties) {
    if (!current->is_object()) {
      return fail(OrvalinError::PropertyNotFound{property, std::string(eval_texts::kOnNonObject)});
    }
    const Json* member = ev.find_member(*current, property);
    if (member == nullptr) return fail(OrvalinError::PropertyNotFound{property, std::string(label)});
    current = member;
  }
  if (current == &object.get()) return object;
  return std::move(object).part(*current);
}

Result<ReadValue> read_value(const Evaluator& ev, const ExpressionIR& node, Scope& scope) {
  if (const auto* n = node.get_if<E::Literal>()) return ReadValue::borrowed(n->value.value);
  if (const auto* n = node.get_if<E::VarRef>()) {
    auto it = scope.find(n->value);
    if (it == scope.end()) return fail(OrvalinError::VariableNotFound{n->value});
    return ReadValue::borrowed(it->second);
  }
  if (const auto* n = node.get_if<E::MemberAccess>()) {
    // Only the variable's name decides the label, not its value.
    const std::string_view label = is_context_var(*n->object) ? eval_texts::kOnContext : eval_texts::kOnObject;
    auto object = read_value(ev, *n->object, scope);
    if (!object) return object;
    return read_members(ev, std::move(*object), n->properties, label);
  }
  if (const auto* n = node.get_if<E::IndexAccess>()) return read_index(ev, *n, scope);
  if (const auto* n = node.get_if<E::ContextRef>()) {
    auto it = scope.find(std::string(eval_texts::kContextVar));
    if (it == scope.end() || !it->second.is_object()) return fail(evaluation_error(eval_texts::kContextNotFound));
    const Json* member = ev.find_member(it->second, n->property);
    if (member == nullptr) {
      return fail(OrvalinError::PropertyNotFound{n->property, std::string(eval_texts::kOnContext)});
    }
    return ReadValue::borrowed(*member);
  }
  if (const auto* n = node.get_if<E::Return>()) return read_value(ev, *n->value, scope);
  if (const auto* n = node.get_if<E::Expression>()) return read_value(ev, *n->value, scope);
  auto value = ev.evaluate(node, scope);
  if (!value) return fail(std::move(value.error()));
  return ReadValue::made(std::move(*value));
}

bool may_write_scope(const ExpressionIR& node) { return std::visit(WritesScope{}, node.kind); }

}  // namespace orvalin::eval_detail
