// Definitions and small helpers shared by the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "agent-definition/agent_ir.h"
#include "engine/engine.h"
#include "json/json.h"
#include "json/value_helpers.h"

namespace orvalin::engine_test {

inline AgentIR definition(std::string_view text) {
  auto ir = AgentIR::deserialize(text);
  EXPECT_TRUE(ir.has_value()) << (ir ? "" : ir.error().text());
  return ir ? std::move(*ir) : AgentIR{};
}

// An agent with one tool "search" taking a text "q".
inline constexpr std::string_view kSearchAgent =
    R"({"name":"triage","tools":[{"name":"search","params":{"q":{"type":"string"}},"returns":null}]})";

inline std::shared_ptr<OrvalinEngine> engine(std::string_view text = kSearchAgent) {
  return OrvalinEngine::create(definition(text));
}

inline Json parse(std::string_view text) { return Json::parse(text); }

// gtest-friendly JSON comparison showing both sides.
inline ::testing::AssertionResult same_json(const Json& actual, std::string_view expected_text) {
  const Json expected = Json::parse(expected_text);
  if (json_equal(actual, expected) && actual.dump() == expected.dump()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "actual " << actual.dump() << "\nexpected " << expected.dump();
}

}  // namespace orvalin::engine_test
