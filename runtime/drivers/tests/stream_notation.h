// Model events and stream items written as JSON, the one notation of the
// driver tests of every family (and of the recorded provider data), so
// that a test compares a whole event list as one JSON value:
//   {"TextDelta": "..."}, {"Finish": <reason>}, {"Usage": {...}},
//   {"FinishWithUsage": {"finish_reason": <reason or null>, "usage": {...}}},
//   {"ToolCall": {"name": "...", "id": "..." or null, "arguments": <value>}},
//   {"StructuredOutput": <value>}
// and an error item as {"Error": "..."}.
//
//   write_compact(testing_notation::notation(items))
//     == R"([{"TextDelta":"Hi"},{"Finish":"stop"}])"
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "core-types/model_event.h"
#include "json/json.h"

namespace orvalin::testing_notation {

inline Json notation(const ModelEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ModelEvent::TextDelta>) {
          return Json{{"TextDelta", e.text}};
        } else if constexpr (std::is_same_v<E, ModelEvent::Usage>) {
          return Json{{"Usage", e.usage.to_json()}};
        } else if constexpr (std::is_same_v<E, ModelEvent::Finish>) {
          return Json{{"Finish", e.reason.to_json()}};
        } else if constexpr (std::is_same_v<E, ModelEvent::FinishWithUsage>) {
          Json inner = Json::object();
          inner["finish_reason"] = finish_reason_to_json(e.finish_reason);
          inner["usage"] = e.usage.to_json();
          return Json{{"FinishWithUsage", std::move(inner)}};
        } else if constexpr (std::is_same_v<E, ModelEvent::ToolCall>) {
          Json inner = Json::object();
          inner["name"] = e.name;
          inner["id"] = e.id ? Json(*e.id) : Json(nullptr);
          inner["arguments"] = e.arguments;
          return Json{{"ToolCall", std::move(inner)}};
        } else {
          return Json{{"StructuredOutput", e.value}};
        }
      },
      event.value);
}

inline Json notation(const std::vector<ModelEvent>& events) {
  Json out = Json::array();
  for (const ModelEvent& e : events) out.push_back(notation(e));
  return out;
}

inline Json notation(const ModelStreamItem& item) {
  if (!item) return Json{{"Error", item.error()}};
  return notation(*item);
}

inline Json notation(const std::vector<ModelStreamItem>& items) {
  Json out = Json::array();
  for (const ModelStreamItem& i : items) out.push_back(notation(i));
  return out;
}

}  // namespace orvalin::testing_notation
