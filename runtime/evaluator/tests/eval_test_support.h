// Builders for the evaluator tests: expression nodes by hand, kept-unread
// elements from JSON text, definitions, and tools that count their calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-definition/agent_ir.h"
#include "agent-definition/expression.h"
#include "agent-definition/expression_reader.h"
#include "evaluator/evaluator.h"
#include "json/json.h"

namespace orvalin::testing {

using E = ExpressionIR;

inline E lit(Json v) { return E::Literal{JsonValue{std::move(v)}}; }
inline E var(std::string name) { return E::VarRef{std::move(name)}; }
inline E member(E object, std::vector<std::string> properties) {
  return E::MemberAccess{std::move(object), std::move(properties)};
}
inline E call(std::string name, E::List args = {}) { return E::FunctionCall{std::move(name), std::move(args)}; }
inline E plus(E left, E right, std::string op = "+") {
  return E::BinaryOp{std::move(left), std::move(op), std::move(right)};
}
inline E parts(E::List nodes) { return E::Parts{std::move(nodes)}; }
inline E declare(std::string name, E value) { return E::VariableDeclaration{std::move(name), std::move(value)}; }
inline E schema(std::string path) { return E::SchemaDirective{std::move(path)}; }
inline E context_ref(std::string property) { return E::ContextRef{std::move(property)}; }

// The evaluator's text for a property missing on `where` (a value's type
// or "context"), with its hint for context fields.
constexpr const char* kHint =
    ". If this is an agent context field, provide it in config.context or set_context before running.";

inline std::string on(const char* property, const char* where) {
  return std::string("Property '") + property + "' not found on " + where + kHint;
}

// A kept-unread element: the JSON text as a plain value.
inline JsonValue raw(std::string_view json) { return JsonValue{Json::parse(json)}; }
inline std::vector<JsonValue> raws(std::initializer_list<std::string_view> texts) {
  std::vector<JsonValue> out;
  for (std::string_view t : texts) out.push_back(raw(t));
  return out;
}

// A node read from JSON text; the test fails when it does not read.
inline E node(std::string_view json) {
  auto r = read_expression_text(json);
  EXPECT_TRUE(r.has_value()) << json << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : E{};
}

inline AgentIR agent(std::string_view json = R"({"name":"a"})") {
  auto r = AgentIR::deserialize(json);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : AgentIR{};
}

// A tool that counts its calls and gives the count so far.
struct CountingTool {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  ToolFunction fn() const {
    return make_tool([c = calls](std::vector<Json>) -> ToolResult { return Json(++*c); });
  }
  int count() const { return calls->load(); }
};

// The message of a failed evaluation, or a note that it did not fail.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().text();
}

}  // namespace orvalin::testing
