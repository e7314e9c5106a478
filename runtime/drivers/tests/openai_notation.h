// Stream items written as JSON, for comparing whole event lists in tests:
//   {"TextDelta":"<text>"}   {"Finish":<reason JSON>}   {"Usage":{...5 counters}}
//   {"ToolCall":{"name":..,"id":.. or null,"arguments":..}}   {"Error":"<text>"}
#pragma once

#include <vector>

#include "core-types/model_event.h"
#include "json/json.h"

namespace orvalin::openai::testing {

// Besides the forms listed above, FinishWithUsage and StructuredOutput also get a one-member
// object keyed by their kind.
inline Json notation(const ModelStreamItem& item) {
  if (!item) return Json{{"Error", item.error()}};
  Json out = Json::object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ModelEvent::TextDelta>) {
          out["TextDelta"] = e.text;
        } else if constexpr (std::is_same_v<E, ModelEvent::Usage>) {
          out["Usage"] = e.usage.to_json();
        } else if constexpr (std::is_same_v<E, ModelEvent::Finish>) {
          out["Finish"] = e.reason.to_json();
        } else if constexpr (std::is_same_v<E, ModelEvent::ToolCall>) {
          // An absent id is written as JSON null, so expected lists can spell it null.
          out["ToolCall"] = Json{{"name", e.name}, {"id", e.id ? Json(*e.id) : Json()}, {"arguments", e.arguments}};
        } else if constexpr (std::is_same_v<E, ModelEvent::FinishWithUsage>) {
          out["FinishWithUsage"] = Json{{"finish_reason", finish_reason_to_json(e.finish_reason)},
                                        {"usage", e.usage.to_json()}};
        } else {
          // The if-constexpr chain sends every alternative not matched above here, written as
          // StructuredOutput with its value.
          out["StructuredOutput"] = e.value;
        }
      },
      item->value);
  return out;
}

// Keeps the items' order, so a comparison of whole lists also checks order.
inline Json notation(const std::vector<ModelStreamItem>& items) {
  Json out = Json::array();
  for (const ModelStreamItem& item : items) out.push_back(notation(item));
  return out;
}

}  // namespace orvalin::openai::testing
