// Server-sent events of the OpenAI-compatible chat stream, as the benchmark
// programs' loopback servers send them.
//
//   content_event("Hi") == "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "json/writer.h"

namespace bench {

// One event carrying `text` as a content delta.
inline std::string content_event(std::string_view text) {
  orvalin::Json doc = orvalin::Json::parse(R"({"choices":[{"delta":{}}]})");
  doc["choices"][0]["delta"]["content"] = std::string(text);
  return "data: " + orvalin::write_compact(doc) + "\n\n";
}

}  // namespace bench
