// Conditions of "if" and "inlineIf": comparisons, truthiness, context
// presence and the two logical operators. Operands are always evaluated in
// value mode.
#include <optional>
#include <string>
#include <string_view>

#include "evaluator/evaluator.h"
#include "evaluator/internal/evaluator_internal.h"
#include "evaluator/internal/numeric_text.h"
#include "json/json.h"
#include "json/value_helpers.h"

namespace orvalin {
namespace {

using eval_detail::evaluation_error;

std::optional<double> numeric_value(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return eval_detail::read_float_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

enum class Order { Less, Greater, LessEqual, GreaterEqual };

std::optional<Order> order_of(std::string_view op) {
  if (op == "<") return Order::Less;
  if (op == ">") return Order::Greater;
  if (op == "<=") return Order::LessEqual;
  if (op == ">=") return Order::GreaterEqual;
  return std::nullopt;
}

// `cmp` is negative, zero or positive; a NaN never gets here as a number.
bool holds(Order order, int cmp) {
  switch (order) {
    case Order::Less: return cmp < 0;
    case Order::Greater: return cmp > 0;
    case Order::LessEqual: return cmp <= 0;
    case Order::GreaterEqual: return cmp >= 0;
  }
  return false;
}

bool ordered(Order order, const Json& left, const Json& right) {
  auto l = numeric_value(left);
  auto r = numeric_value(right);
  if (l && r) {
    // Every comparison with a NaN is false, as the IEEE operators give.
    switch (order) {
      case Order::Less: return *l < *r;
      case Order::Greater: return *l > *r;
      case Order::LessEqual: return *l <= *r;
      case Order::GreaterEqual: return *l >= *r;
    }
    return false;
  }
  // std::string compares by char_traits<char>, which orders bytes as
  // unsigned char; a prefix is smaller.
  const std::string lt = eval_detail::operand_text(left);
  const std::string rt = eval_detail::operand_text(right);
  return holds(order, lt.compare(rt));
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return !(s.empty() || s == "0" || s == "false");
  }
  return true;  // arrays and objects, empty ones too
}

}  // namespace

Result<bool> Evaluator::evaluate_condition(const ConditionIR& condition, Scope& scope) const {
  // Operands are only looked at: they are read in place (a variable or a
  // member is not copied), except that the left side is copied first when
  // the right side could replace what it was read from.
  if (const auto* c = condition.get_if<ConditionIR::Comparison>()) {
    auto left = eval_detail::read_value(*this, c->left, scope);
    if (!left) return fail(std::move(left.error()));
    if (eval_detail::may_write_scope(c->right)) *left = eval_detail::ReadValue::made(std::move(*left).take());
    auto right = eval_detail::read_value(*this, c->right, scope);
    if (!right) return fail(std::move(right.error()));
    const Json& l = left->get();
    const Json& r = right->get();
    if (c->operator_ == "==") return json_equal(l, r);
    if (c->operator_ == "!=") return !json_equal(l, r);
    if (auto order = order_of(c->operator_)) return ordered(*order, l, r);
    return fail(evaluation_error(eval_texts::kUnknownComparison, c->operator_));
  }
  if (const auto* b = condition.get_if<ConditionIR::Boolean>()) {
    auto value = eval_detail::read_value(*this, b->value, scope);
    if (!value) return fail(std::move(value.error()));
    return truthy(value->get());
  }
  if (const auto* r = condition.get_if<ConditionIR::ContextRef>()) {
    auto it = scope.find(std::string(eval_texts::kContextVar));
    return it != scope.end() && it->second.is_object() && find_member(it->second, r->property) != nullptr;
  }
  const auto& l = std::get<ConditionIR::Logical>(condition.kind);
  auto left = evaluate_condition(*l.left, scope);
  if (!left) return left;
  if (l.op == "&&") return *left ? evaluate_condition(*l.right, scope) : Result<bool>(false);
  if (l.op == "||") return *left ? Result<bool>(true) : evaluate_condition(*l.right, scope);
  return fail(evaluation_error(eval_texts::kUnknownLogical, l.op));
}

}  // namespace orvalin
