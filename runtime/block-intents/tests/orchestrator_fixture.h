// Shared set-up of the orchestrator tests: an agent's shapes and a recorder
// of delivered intents.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "block-intents/orchestrator.h"
#include "json/writer.h"

namespace orvalin::testing {

// Registers the intents and shapes of a small agent:
//   tools:     search {query: string, limit: int, tags: string[]},
//              lookup {user: {name: string, id: int}}
//   workflow:  flow {n: int}
//   helper:    planner (no input)
//   custom:    note {title: string, mode: string}
//   output:    {answer: string, detail: {level: int}}
//   components (when `components`): Card {title: string} with actions save
//              and cancel and children; Page {} with children.
inline void register_sample_agent(BlockOrchestrator& o, bool components = true, bool response_text = true) {
  for (const char* name : {"tool_call", "workflow_call", "response_schema", "response_text", "helper_call"}) {
    if (std::string(name) == "response_text" && !response_text) continue;
    o.register_intent(name);
  }
  if (components) {
    o.register_intent("component");
    o.register_intent("render_component");
    ComponentIR card;
    card.name = "Card";
    card.props.value = Json::parse(R"({"title":{"type":"string"}})");
    card.action.emplace();
    (*card.action)["save"] = {ComponentActionTargetIR{"save", std::nullopt}};
    (*card.action)["cancel"] = {};
    card.children = ComponentChildrenIR{ComponentChildrenIR::All{}};
    o.register_component_shape(card, nullptr);
    ComponentIR page;
    page.name = "Page";
    page.props.value = Json::object();
    page.children = ComponentChildrenIR{ComponentChildrenIR::Only{{"Card"}}};
    o.register_component_shape(page, nullptr);
  }
  o.register_intent("note");
  o.register_custom_intent_shape("note", Json::parse(R"({"title":{"type":"string"},"mode":{"type":"string"}})"),
                                 nullptr);
  o.register_tool_shape(
      "search",
      Json::parse(R"({"query":{"type":"string"},"limit":{"type":"int"},"tags":{"type":"array","items":"string"}})"),
      nullptr);
  o.register_tool_shape(
      "lookup",
      Json::parse(
          R"({"user":{"type":"object","properties":{"name":{"type":"string"},"id":{"type":"int"}}}})"),
      nullptr);
  o.register_workflow_shape("flow", Json::parse(R"({"n":{"type":"int"}})"), nullptr);
  o.register_helper_shape("planner", nullptr, nullptr);
  o.register_output_shape(
      Json::parse(R"({"answer":{"type":"string"},"detail":{"type":"object","properties":{"level":{"type":"int"}}}})"),
      nullptr);
}

// Delivered intents as lines "P name payload" (partial) and "R name payload"
// (ready), payloads in compact JSON.
struct Recorder {
  std::vector<std::string> events;

  // A partial is recorded as its payload whole (`partial_payload`).
  template <class Orchestrator>
  void attach(Orchestrator& o) {
    if constexpr (std::is_same_v<Orchestrator, BlockOrchestrator>) {
      o.on_intent_partial([this](const std::string& name, PartialIntent partial) {
        events.push_back("P " + name + " " + write_compact(partial_payload(partial)));
      });
    } else {
      o.on_intent_partial([this](const std::string& name, Json payload) {
        events.push_back("P " + name + " " + write_compact(payload));
      });
    }
    o.on_intent_ready([this](const std::string& name, Json payload) {
      events.push_back("R " + name + " " + write_compact(payload));
    });
  }
};

}  // namespace orvalin::testing
