// The recorded provider data the driver tests replay: the folder comes from
// the build (ORVALIN_PROVIDER_FIXTURES, the shared fixtures beside the
// checkout); tests skip when it is absent.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/source.h"

namespace orvalin::testing_fixtures {

inline std::optional<std::filesystem::path> folder() {
#ifdef ORVALIN_PROVIDER_FIXTURES
  std::filesystem::path dir(ORVALIN_PROVIDER_FIXTURES);
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return dir;
#endif
  return std::nullopt;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names of the data files starting with `prefix` and ending with
// `suffix`, sorted.
inline std::vector<std::string> names(const std::filesystem::path& dir, std::string_view prefix,
                                      std::string_view suffix) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix) && !name.ends_with(".meta.json")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The sidecar of a data file: "<stem>.meta.json".
inline Json sidecar(const std::filesystem::path& dir, const std::string& name) {
  std::string stem = name.substr(0, name.rfind('.'));
  auto parsed = parse_json(read_bytes(dir / (stem + ".meta.json")));
  return parsed ? *parsed : Json();
}

}  // namespace orvalin::testing_fixtures

#define ORVALIN_FIXTURES_OR_SKIP(dir)                                                                   \
  auto dir##_found = ::orvalin::testing_fixtures::folder();                                             \
  if (!dir##_found) GTEST_SKIP() << "recorded provider data not found (shared/fixtures/providers beside " \
                                    "the checkout)";                                                    \
  const std::filesystem::path dir = *dir##_found
