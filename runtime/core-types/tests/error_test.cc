/*
 * Tests OrvalinError: the text() message of each variant, the fixed variant indices, and a
 * JsonError turned into a SerializationError and carried through fail() in a Result<int>.
 */
#include "core-types/error.h"

#include <gtest/gtest.h>

namespace orvalin {
namespace {

using E = OrvalinError;

struct TextCase {
  const char* name;
  OrvalinError error;
  std::string expected;
};

TEST(OrvalinErrorTest, EveryVariantText) {
  // Only PropertyNotFound appends this context advice after the owner name, and it does so even
  // when the property name is empty.
  const std::string advice =
      ". If this is an agent context field, provide it in config.context or set_context before running.";
  const TextCase cases[] = {
      {"ir_parse", E::IrParseError{"bad"}, "IR parse error: bad"},
      {"missing_config", E::MissingConfiguration{"model"}, "Missing configuration: model"},
      {"evaluation", E::EvaluationError{"x"}, "Evaluation error: x"},
      {"variable", E::VariableNotFound{"v"}, "Variable not found: v"},
      {"property", E::PropertyNotFound{"name", "object"}, "Property 'name' not found on object" + advice},
      {"property_empty", E::PropertyNotFound{"", "context"}, "Property '' not found on context" + advice},
      {"operator", E::UnsupportedOperator{"%"}, "Unsupported operator: %"},
      {"unknown_fn", E::UnknownFunctionOrTool{"f"}, "Unknown function or tool: f"},
      {"unknown_helper_empty", E::UnknownHelper{""}, "Unknown helper: "},
      {"driver", E::DriverError{"down"}, "Driver error: down"},
      {"stream", E::LlmStreamError{"cut"}, "LLM stream error: cut"},
      {"tool_exec", E::ToolExecutionError{"search", "timeout"}, "Tool execution error [search]: timeout"},
      {"not_registered", E::ToolNotRegistered{"t"}, "Tool not registered: t"},
      {"max_iter", E::MaxIterationsExceeded{25}, "Max agentic loop iterations (25) exceeded"},
      {"no_driver", E::NoDriverConfigured{}, "No driver configured for engine"},
      {"serialization_positioned", E::SerializationError{{"EOF while parsing a value", 1, 0}},
       "Serialization error: EOF while parsing a value at line 1 column 0"},
      {"serialization_bare", E::SerializationError{{"invalid number"}}, "Serialization error: invalid number"},
      {"payload_unchanged", E::ToolExecutionError{"{}", "say \"{}\"\nline2 {x}"},
       "Tool execution error [{}]: say \"{}\"\nline2 {x}"},
      {"payload_braces_in_first", E::PropertyNotFound{"{}", "{}"}, "Property '{}' not found on {}" + advice},
  };
  // Each failing row is labelled with its case name.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.expected) << c.name;
}

// Pins the variant indices: IrParseError is 0, MaxIterationsExceeded 12 and SerializationError 14,
// so reordering or inserting alternatives breaks this test.
TEST(OrvalinErrorTest, VariantOrderIsDeclarationOrder) {
  EXPECT_EQ(OrvalinError(E::IrParseError{}).value.index(), 0u);
  EXPECT_EQ(OrvalinError(E::MaxIterationsExceeded{1}).value.index(), 12u);
  EXPECT_EQ(OrvalinError(E::SerializationError{}).value.index(), 14u);
}

// The stored JsonError compares equal to the input, and its position still shows in the text after
// passing through fail().
TEST(OrvalinErrorTest, JsonErrorConvertsUnchanged) {
  JsonError je{"trailing comma", 2, 5};
  OrvalinError e = OrvalinError::from_json_error(je);
  ASSERT_TRUE(e.is<E::SerializationError>());
  EXPECT_EQ(std::get<E::SerializationError>(e.value).error, je);
  Result<int> r = fail(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Serialization error: trailing comma at line 2 column 5");
}

}  // namespace
}  // namespace orvalin
