// Test helpers: definition records read from JSON literals.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "agent-definition/agent_ir.h"
#include "json/source.h"

namespace orvalin::testing {

inline Json J(const char* text) { return Json::parse(text); }

// Reads a T from a JSON literal with read_text, throwing std::runtime_error prefixed "bad test
// definition: " on a reader error, so gtest reports a malformed literal as a failed test.
template <class T>
T read_from(const char* text) {
  JsonResult<T> r = read_text<T>(text);
  if (!r) throw std::runtime_error("bad test definition: " + r.error().text());
  return std::move(*r);
}

// Same failure handling as read_from, but goes through AgentIR::deserialize rather than read_text.
inline AgentIR agent_from(const char* text) {
  JsonResult<AgentIR> r = AgentIR::deserialize(text);
  if (!r) throw std::runtime_error("bad test definition: " + r.error().text());
  return std::move(*r);
}

// Thin read_from instantiations for component and tool records.
inline ComponentIR component_from(const char* text) { return read_from<ComponentIR>(text); }
inline ToolIR tool_from(const char* text) { return read_from<ToolIR>(text); }

}  // namespace orvalin::testing
