// Writing speed of the YAML writer (json/yaml_writer.h), in MB of the
// value's compact JSON text per second, on three shapes of a tool's result
// (and the size of the YAML text over that of the JSON):
//   1. one long string, a page of text with line feeds (written quoted);
//   2. many small records (about 8,000 per MB), the rows of a query;
//   3. deep values: records nested 64 levels deep, side by side (their
//      YAML is several times the size of their JSON: each line is indented
//      two columns per level);
// each at 1 and 4 MB, so that the cost is seen to grow with the size alone
// (and the writing of JSON text of the same values, `write_compact`,
// beside it, the floor of a walk over the value).
//
// A host's tool gives its result as JSON text, which the results block
// writes from the text itself: beside the writing from the value, the
// writing from the compact text (`write_yaml_of_text`), the check the text
// passes when the tool returns (`check_json`), the two together (what a
// tool's result costs now), and the road through a value: the text parsed,
// the value written and let go (what it cost before).
#include <cstdio>
#include <functional>
#include <string>

#include "best_time.h"
#include "json/json.h"
#include "json/source.h"
#include "json/writer.h"
#include "json/yaml_writer.h"

namespace {

using bench::best_ms;
using orvalin::Json;
using orvalin::write_compact;

// A page of prose, `bytes` long: lines of words, some non-ASCII, some
// punctuation that needs quoting.
Json long_string(std::size_t bytes) {
  const char* words[] = {"The", "quick", "brown", "fox", "jumps:", "over", "the", "lazy", "dog", "caf\xC3\xA9",
                         "\xE4\xB8\xAD\xE6\x96\x87", "\"quoted\"", "path/to/file", "#tag", "50%", "(see below)"};
  std::string text;
  text.reserve(bytes + 32);
  std::size_t i = 0;
  while (text.size() < bytes) {
    text += words[(i * 7 + i / 16) % 16];
    text += ++i % 12 == 0 ? "\n" : " ";
  }
  return Json(std::move(text));
}

// Rows of a query, about 120 bytes of JSON each.
Json records(std::size_t bytes) {
  Json rows = Json::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    Json row = Json::object();
    row["id"] = i;
    row["name"] = "user " + std::to_string(i);
    std::string email = std::to_string(i);
    email += "@example.com";
    row["email"] = std::move(email);
    row["score"] = i * 0.25;
    row["active"] = i % 3 == 0;
    char updated[32];
    std::snprintf(updated, sizeof updated, "2024-01-%02d %02d:%02d", 1 + i % 28, i % 24, i % 60);
    row["updated"] = updated;
    row["tags"] = Json::array({"a", i % 2 ? "b" : "c"});
    size += write_compact(row).size() + 1;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Chains of records nested 64 levels deep, side by side.
Json deep(std::size_t bytes) {
  Json chains = Json::array();
  std::size_t size = 0;
  while (size < bytes) {
    Json v = Json::object({{"leaf", true}});
    for (int level = 63; level >= 0; --level) {
      v = Json::object({{"level", level}, {"name", "node " + std::to_string(level)}, {"child", std::move(v)}});
    }
    size += write_compact(v).size() + 1;
    chains.push_back(std::move(v));
  }
  return chains;
}

struct Figures {
  double yaml_mb_s;
  double json_mb_s;
  double growth;        // the YAML text's size over the JSON text's
  double text_mb_s;     // YAML written from the JSON text
  double check_mb_s;    // the JSON text checked
  double tool_mb_s;     // checked, then YAML written from it
  double parsed_mb_s;   // parsed, YAML written from the value, the value let go
};

// Best of a few runs each; every run writes into a string of its own, as
// the results block does.
Figures measure(const Json& value) {
  const std::string text = write_compact(value);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::size_t yaml_size = 0;
  const double yaml_ms = best_ms(10, [&] {
    std::string out;
    if (orvalin::write_yaml(value, out)) yaml_size = out.size();
  });
  const double json_ms = best_ms(10, [&] {
    std::string out;
    write_compact(value, out);
  });
  const double text_ms = best_ms(10, [&] {
    std::string out;
    (void)orvalin::write_yaml_of_text(text, out);
  });
  const double check_ms = best_ms(10, [&] { (void)orvalin::check_json(text); });
  const double parsed_ms = best_ms(10, [&] {
    orvalin::JsonResult<Json> parsed = orvalin::parse_json(text);
    std::string out;
    (void)orvalin::write_yaml(*parsed, out);
  });
  auto rate = [&](double ms) { return mb / (ms / 1e3); };
  return {rate(yaml_ms),  rate(json_ms),          static_cast<double>(yaml_size) / static_cast<double>(text.size()),
          rate(text_ms),  rate(check_ms),         rate(check_ms + text_ms),
          rate(parsed_ms)};
}

}  // namespace

int main() {
  struct Shape {
    const char* name;
    std::function<Json(std::size_t)> make;
  };
  const Shape shapes[] = {{"one long string", long_string}, {"records of 120 bytes", records},
                          {"records 64 deep", deep}};
  std::printf("%-22s %7s %6s %11s %10s %11s %10s %11s %11s %9s\n", "shape", "JSON", "YAML", "from value", "JSON text",
              "from text", "check", "tool text", "via value", "speed-up");
  for (const Shape& shape : shapes) {
    for (std::size_t mb : {1, 4}) {
      const Figures f = measure(shape.make(mb * 1000 * 1000));
      std::printf("%-22s %4zu MB %5.1fx %11.1f %10.1f %11.1f %10.1f %11.1f %11.1f %8.2fx\n", shape.name, mb, f.growth,
                  f.yaml_mb_s, f.json_mb_s, f.text_mb_s, f.check_mb_s, f.tool_mb_s, f.parsed_mb_s,
                  f.tool_mb_s / f.parsed_mb_s);
    }
  }
  std::printf("(MB/s of compact JSON text; \"tool text\" is a tool's result now, checked and written from its text;\n"
              " \"via value\" is the same result parsed, written from the value and let go)\n");
  return 0;
}
