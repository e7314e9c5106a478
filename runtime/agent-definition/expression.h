// Expression records: the expression and statement trees of an agent
// definition (prompts, model settings, workflow bodies).
//
// `ExpressionIR` is a tagged union of 25 kinds. Each kind is a nested record
// with its fields in declaration order; the order of the kinds in `Kind` is
// the variant index (0 to 24) that an integer tag selects when reading. In
// JSON each kind is named by its tag text (`kTags`) and each field by its own
// name, except `else_block` of `InlineIf` and `If`, whose key is "else".
//
// A tree owns every node below it exclusively: single children through
// `Box`, lists through `std::vector`, the map of `Object` as a list of
// entries. Nothing is shared, nothing points back up. Expressions are never
// changed after reading, so several threads may read one tree at once.
//
// Copying an `ExpressionIR` (copy constructor or `clone()`) copies the whole
// tree deeply: the copy shares nothing with its source and renders the same
// debug text, `Object` entries included.
//
// The readers are declared in expression_reader.h, the condition records in
// condition.h.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent-definition/box.h"
#include "agent-definition/example_pair.h"
#include "json/json_value.h"

namespace orvalin {

struct ExpressionIR {
  // The map of the `Object` kind: member name to expression. Keys are unique;
  // a key read twice keeps the value of its last occurrence. The entries are
  // held in the order of their first occurrence, but that order is not part
  // of the contract: code must not rely on it beyond "a copy visits the
  // entries in the same order as its source".
  using Map = std::vector<std::pair<std::string, ExpressionIR>>;
  using List = std::vector<ExpressionIR>;

  struct Literal { JsonValue value; };
  struct VarRef { std::string value; };
  struct MemberAccess { Box<ExpressionIR> object; std::vector<std::string> properties; };
  // `object` names a scope variable; it is not an expression.
  struct IndexAccess { std::string object; Box<ExpressionIR> index; };
  struct Parts { List value; };
  struct Template { std::vector<JsonValue> value; };
  struct Object { Map value; };
  struct Array { List value; };
  struct InlinePrompt { std::vector<JsonValue> parts; };
  struct PromptRef {
    std::string name;
    std::vector<std::string> params;
    List args;
    std::vector<JsonValue> value;
  };
  struct PromptExamples { std::vector<ExamplePairIR> examples; };
  struct SchemaDirective { std::string path; };
  // `condition` stays raw JSON; it is read as a `ConditionIR` when evaluated.
  struct InlineIf { JsonValue condition; List then; List else_block; };
  struct If { JsonValue condition; List then; List else_block; };
  struct Return { Box<ExpressionIR> value; };
  struct VariableDeclaration { std::string name; Box<ExpressionIR> value; };
  struct Assign { std::string variable; Box<ExpressionIR> value; };
  struct Parallel { List body; };
  struct Transfer { Box<ExpressionIR> target; std::string mode; };
  struct FunctionCall { std::string value; List args; };
  struct HelperCall { std::string value; List args; };
  struct PromptCall { std::string value; List args; };
  struct ContextRef { std::string property; };
  struct BinaryOp { Box<ExpressionIR> left; std::string op; Box<ExpressionIR> right; };
  struct Expression { Box<ExpressionIR> value; };

  using Kind = std::variant<Literal, VarRef, MemberAccess, IndexAccess, Parts, Template, Object,
                            Array, InlinePrompt, PromptRef, PromptExamples, SchemaDirective,
                            InlineIf, If, Return, VariableDeclaration, Assign, Parallel, Transfer,
                            FunctionCall, HelperCall, PromptCall, ContextRef, BinaryOp, Expression>;

  static constexpr std::size_t kKindCount = std::variant_size_v<Kind>;

  // True for the 25 kind records (an exact type match, so that checking it
  // never asks whether one kind converts into another).
  template <class T>
  static constexpr bool kIsKind = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<T, std::variant_alternative_t<I, Kind>> || ...);
  }(std::make_index_sequence<std::variant_size_v<Kind>>{});

  // The JSON tag of each kind, by variant index.
  static constexpr std::array<std::string_view, kKindCount> kTags = {
      "literal",      "varRef",          "memberAccess",   "indexAccess",
      "parts",        "template",        "object",         "array",
      "inlinePrompt", "promptRef",       "promptExamples", "schemaDirective",
      "inlineIf",     "if",              "return",         "variableDeclaration",
      "assign",       "parallel",        "transfer",       "functionCall",
      "helperCall",   "promptCall",      "contextRef",     "binaryOp",
      "expression"};

  // The record name of each kind, by variant index, as the debug text and
  // the readers' messages ("struct variant ExpressionIR::If") show it.
  static constexpr std::array<std::string_view, kKindCount> kNames = {
      "Literal",      "VarRef",          "MemberAccess",   "IndexAccess",
      "Parts",        "Template",        "Object",         "Array",
      "InlinePrompt", "PromptRef",       "PromptExamples", "SchemaDirective",
      "InlineIf",     "If",              "Return",         "VariableDeclaration",
      "Assign",       "Parallel",        "Transfer",       "FunctionCall",
      "HelperCall",   "PromptCall",      "ContextRef",     "BinaryOp",
      "Expression"};

  Kind kind;

  ExpressionIR() = default;  // a literal holding null
  // Built from one of the kind records: ExpressionIR{ExpressionIR::VarRef{"x"}}.
  template <class K>
    requires kIsKind<std::remove_cvref_t<K>>
  ExpressionIR(K&& k) : kind(std::forward<K>(k)) {}

  // The variant index, 0 to 24.
  std::size_t index() const { return kind.index(); }
  std::string_view tag() const { return kTags[kind.index()]; }
  std::string_view name() const { return kNames[kind.index()]; }

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }
  template <class K>
  const K* get_if() const { return std::get_if<K>(&kind); }

  // The deep copy of the tree; cannot fail.
  ExpressionIR clone() const { return *this; }

  // Appends the one-line debug text of this node and everything below it to
  // `out`, for example
  //   Assign { variable: "x", value: Literal { value: JsonValue(Null) } }
  // (kind name, " { ", the fields in declaration order as `name: value`
  // joined by ", ", " }"; texts in debug quoting, lists in brackets, the map
  // of `Object` in braces, plain JSON values as "JsonValue(" ... ")").
  void fmt(std::string& out) const;
  // The same text, returned.
  std::string debug_text() const;
};

}  // namespace orvalin
