// What the benchmark programs' loopback servers send and read of the
// OpenAI-compatible chat stream: content events, and counts of a marker in
// a request body.
//
//   content_event("Hi") == "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
//   count_in(R"({"a":"[result]","b":"[result]"})", "[result]") == 2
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

// How often `marker` occurs in a request body: a plain search, so the
// server spends no time parsing it.
inline int count_in(std::string_view body, std::string_view marker) {
  int n = 0;
  for (std::size_t at = body.find(marker); at != std::string_view::npos; at = body.find(marker, at + 1)) ++n;
  return n;
}

}  // namespace bench
