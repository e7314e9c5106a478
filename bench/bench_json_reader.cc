// Reading speed of the JSON text reader:
//   1. a ~10 MB mixed document, read by parse_json and by
//      nlohmann::ordered_json::parse on the same text, side by side;
//   2. one object with 100,000 and with 200,000 keys (reading must stay
//      linear: the second should take about twice the first);
//   3. many values nested 127 deep (the deepest legal nesting), at two sizes;
//   4. letting go of values that branch at every level (each level holds a
//      small container and then the next level), arrays and objects,
//      100,000 and 1,000,000 levels deep: far deeper than any reader
//      accepts, but a program can build them. Releasing must stay linear:
//      the time per level should be about the same at both depths.
// Prints each time (best of several runs) and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "best_time.h"
#include "json/json.h"
#include "json/source.h"

namespace {

using bench::best_ms;

// A document like the system reads: records with strings (some escaped,
// some non-ASCII), integers, floats, booleans, nulls, nested lists and maps.
std::string mixed_document(std::size_t target) {
  std::mt19937_64 rng(42);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* words[] = {"alpha", "beta", "gamma", "delta", "tool_call", "assistant", "user",
                         "caf\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "line\\nbreak", "quote\\\"d", "tab\\t"};
  std::string out = "[";
  bool first = true;
  int id = 0;
  while (out.size() < target) {
    if (!first) out += ",";
    first = false;
    out += "{\"id\":" + std::to_string(id++);
    out += ",\"name\":\"" + std::string(words[pick(12)]) + " " + std::string(words[pick(12)]) + "\"";
    out += ",\"score\":" + std::to_string(pick(100000) / 7.0);
    out += ",\"delta\":-" + std::to_string(pick(1000000));
    out += ",\"ok\":" + std::string(pick(2) ? "true" : "false");
    out += ",\"missing\":null";
    out += ",\"tags\":[";
    int n = pick(6);
    for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::string(words[pick(12)]) + "\"";
    out += "],\"nested\":{\"depth\":{\"values\":[1.5e10,2,-3,4.25],\"text\":\"";
    for (int i = 0; i < 8; ++i) out += words[pick(12)];
    out += "\"}},\"message\":\"The quick brown fox jumps over the lazy dog, ";
    out += std::to_string(pick(1 << 30)) + " times.\"}";
  }
  out += "]";
  return out;
}

std::string wide_object(int keys) {
  std::string out = "{";
  for (int i = 0; i < keys; ++i) {
    if (i) out += ",";
    out += "\"key_" + std::to_string(i) + "\":" + std::to_string(i);
  }
  out += "}";
  return out;
}

std::string deep_values(int count) {
  std::string one = std::string(126, '[') + "1" + std::string(126, ']');
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += one;
  }
  out += "]";
  return out;
}

// `levels` levels, each an array [[i], next] or an object {"a": {"n": i},
// "b": next}, built from the top down without recursion.
orvalin::Json branching(std::size_t levels, bool objects) {
  using orvalin::Json;
  Json root = objects ? Json::object() : Json::array();
  Json* at = &root;
  for (std::size_t i = 0; i < levels; ++i) {
    if (objects) {
      (*at)["a"] = Json::object({{"n", i}});
      at = &((*at)["b"] = Json::object());
    } else {
      at->push_back(Json::array({i}));
      at = &at->emplace_back(Json::array());
    }
  }
  return root;
}

// The fastest of `runs` releases of a value `make` builds; the building is
// not timed.
double best_release_ms(int runs, const std::function<orvalin::Json()>& make) {
  using Clock = std::chrono::steady_clock;
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    orvalin::Json value = make();
    auto t0 = Clock::now();
    value = nullptr;
    auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

void must_parse(const std::string& text) {
  auto r = orvalin::parse_json(text);
  if (!r) {
    std::fprintf(stderr, "read failed: %s\n", r.error().text().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const int runs = 5;

  std::string doc = mixed_document(10 * 1000 * 1000);
  double ours = best_ms(runs, [&] { must_parse(doc); });
  double theirs = best_ms(runs, [&] {
    auto j = nlohmann::ordered_json::parse(doc);
    if (j.empty()) std::exit(1);
  });
  std::printf("mixed document %.1f MB: parse_json %.1f ms, nlohmann::ordered_json::parse %.1f ms, ratio %.2f\n",
              doc.size() / 1e6, ours, theirs, ours / theirs);

  std::string wide1 = wide_object(100000), wide2 = wide_object(200000);
  double w1 = best_ms(runs, [&] { must_parse(wide1); });
  double w2 = best_ms(runs, [&] { must_parse(wide2); });
  std::printf("one object, 100000 keys: %.2f ms; 200000 keys: %.2f ms; ratio %.2f (2.0 = linear)\n", w1, w2,
              w2 / w1);

  std::string deep1 = deep_values(2000), deep2 = deep_values(4000);
  double d1 = best_ms(runs, [&] { must_parse(deep1); });
  double d2 = best_ms(runs, [&] { must_parse(deep2); });
  std::printf("values nested 127 deep, %.1f MB: %.2f ms; %.1f MB: %.2f ms; ratio %.2f (2.0 = linear)\n",
              deep1.size() / 1e6, d1, deep2.size() / 1e6, d2, d2 / d1);

  for (bool objects : {false, true}) {
    const std::size_t small = 100000, large = 1000000;
    double r1 = best_release_ms(3, [&] { return branching(small, objects); });
    double r2 = best_release_ms(3, [&] { return branching(large, objects); });
    double per1 = r1 * 1e6 / small, per2 = r2 * 1e6 / large;
    std::printf("release, %s branching at every level, %zu levels: %.2f ms (%.1f ns a level); %zu levels: "
                "%.2f ms (%.1f ns a level); ratio a level %.2f (1.0 = linear)\n",
                objects ? "objects" : "arrays", small, r1, per1, large, r2, per2, per2 / per1);
  }

  std::printf("reader / nlohmann ratio: %.2f\n", ours / theirs);
  return 0;
}
