// The recorded provider answers the driver tests replay, kept in the
// repository (tests/fixtures/providers, with their sources and licence). The
// build passes the folder as ORVALIN_PROVIDER_FIXTURES; a missing folder, a
// data file that cannot be read or a sidecar that is not JSON fails the test
// that wanted it, never skips it.
//
//   TEST(X, Y) {
//     ORVALIN_FIXTURES(dir);   // fails and returns when the folder is missing
//     std::string body = testing_fixtures::read_bytes(dir / "openai-gpt4o-length.sse");
//     Json expected = testing_fixtures::sidecar(dir, "openai-gpt4o-length.sse")["expected"];
//   }
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/source.h"

#ifndef ORVALIN_PROVIDER_FIXTURES
#error "the build passes ORVALIN_PROVIDER_FIXTURES, the folder of the recorded provider answers"
#endif

namespace orvalin::testing_fixtures {

inline std::optional<std::filesystem::path> folder() {
  std::filesystem::path dir(ORVALIN_PROVIDER_FIXTURES);
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return dir;
  return std::nullopt;
}

// The bytes of a file; a file that cannot be opened is a test failure (and
// the empty text).
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "recorded provider answer missing: " << path.string();
    return {};
  }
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

// The sidecar of a data file: "<stem>.meta.json"; one that is missing or not
// JSON is a test failure (and null).
inline Json sidecar(const std::filesystem::path& dir, const std::string& name) {
  std::string stem = name.substr(0, name.rfind('.'));
  auto parsed = parse_json(read_bytes(dir / (stem + ".meta.json")));
  if (!parsed) {
    ADD_FAILURE() << "sidecar of " << name << " unreadable: " << parsed.error().text();
    return Json();
  }
  return *parsed;
}

}  // namespace orvalin::testing_fixtures

// Declares `dir`, the fixture folder; fails the test and returns when it is
// missing.
#define ORVALIN_FIXTURES(dir)                                                                      \
  auto dir##_found = ::orvalin::testing_fixtures::folder();                                        \
  ASSERT_TRUE(dir##_found) << "recorded provider answers not found: " ORVALIN_PROVIDER_FIXTURES; \
  const std::filesystem::path dir = *dir##_found
