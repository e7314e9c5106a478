// Condition records: the test of an `inlineIf` or `if` expression.
//
// An expression keeps its condition as raw JSON; the evaluator reads it into
// a `ConditionIR` each time it evaluates the node (condition_reader.h) and
// drops the tree afterwards. `ConditionIR` is a tagged union of four kinds;
// the order of the kinds in `Kind` is the variant index (0 to 3) that an
// integer tag selects when reading.
//
//   index  tag           kind          fields (declaration order)
//   0      "comparison"  Comparison    the `ComparisonIR` fields, beside "type"
//   1      "boolean"     Boolean       value (an expression)
//   2      "contextRef"  ContextRef    property (text)
//   3      "logical"     Logical       op (text), left, right (conditions)
//
// Operators are held as read; which ones exist is the evaluator's business
// ("==", "!=", "<", ">", "<=", ">=" for comparisons, "&&" and "||" for
// logical conditions). A condition owns every node below it exclusively.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent-definition/box.h"
#include "agent-definition/expression.h"

namespace orvalin {

// A comparison condition: `left` and `right` are evaluated in that order and
// compared by `operator_` (the JSON key "operator").
struct ComparisonIR {
  ExpressionIR left;
  std::string operator_;
  ExpressionIR right;
};

struct ConditionIR {
  using Comparison = ComparisonIR;
  // `value` is evaluated and tested for truthiness.
  struct Boolean { ExpressionIR value; };
  // Holds when the agent context is an object with the key `property`.
  struct ContextRef { std::string property; };
  // `left` first; `right` only when `left` does not decide.
  struct Logical { std::string op; Box<ConditionIR> left; Box<ConditionIR> right; };

  using Kind = std::variant<Comparison, Boolean, ContextRef, Logical>;

  static constexpr std::size_t kKindCount = std::variant_size_v<Kind>;
  static constexpr std::array<std::string_view, kKindCount> kTags = {"comparison", "boolean",
                                                                      "contextRef", "logical"};

  template <class T>
  static constexpr bool kIsKind = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<T, std::variant_alternative_t<I, Kind>> || ...);
  }(std::make_index_sequence<std::variant_size_v<Kind>>{});

  Kind kind;

  ConditionIR() = default;  // a comparison of two null literals
  template <class K>
    requires kIsKind<std::remove_cvref_t<K>>
  ConditionIR(K&& k) : kind(std::forward<K>(k)) {}

  std::size_t index() const { return kind.index(); }
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }
  template <class K>
  const K* get_if() const { return std::get_if<K>(&kind); }
};

}  // namespace orvalin
