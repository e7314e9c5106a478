// Fuzz target: the block body grammar.
//
// Any body gives fields or nothing (unreadable), never a crash; every
// reading (whole body, streamed prefixes, one object literal, the line form)
// stays within the nesting bound, and its JSON form is written without fail.
// The body cut into pieces (fuzz_support.h) and read after each piece by
// one growing reader reads as each longer body reads on its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "block-parser/block_fields.h"
#include "block-parser/ts_object.h"
#include "fuzz_support.h"
#include "json/writer.h"

namespace {

using orvalin::Json;

// Depth of nested arrays and objects (a scalar is 0), walked without
// recursion so that a failed bound is reported rather than overflowing.
std::size_t depth_of(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [j, d] = todo.back();
    todo.pop_back();
    if (!j->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const Json& child : *j) todo.push_back({&child, d + 1});
  }
  return deepest;
}

// A call becomes {"__kind","name","args":{...}}: two JSON levels for one
// grammar level; the fields themselves add the outer object.
constexpr std::size_t kMaxJsonDepth = 2 * orvalin::kMaxBodyNesting + 2;

void check_fields(const orvalin::ASTMap& fields) {
  Json j = orvalin::ast_to_json_object(fields);
  FUZZ_CHECK(j.is_object());
  FUZZ_CHECK(depth_of(j) <= kMaxJsonDepth);
  (void)orvalin::write_compact(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalin;
  std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto fields = parse_block_fields(body)) check_fields(*fields);
  if (auto fields = parse_partial_block_fields(body)) check_fields(*fields);
  if (auto fields = parse_indented_assignment_object(body)) check_fields(*fields);
  if (auto value = parse_ts_object(body)) {
    Json j = ast_to_json(*value);
    FUZZ_CHECK(depth_of(j) <= kMaxJsonDepth);
    (void)write_compact(j);
  } else {
    FUZZ_CHECK(!value.error().empty());
  }

  // The body streamed in pieces: each longer body read through one growing
  // reader reads as it reads on its own.
  fuzz::CutInput in = fuzz::cut_input(data, size, 64);
  GrowingBodyFields growing;
  std::size_t end = 0;
  for (std::string_view piece : in.pieces) {
    end += piece.size();
    const std::string_view prefix = in.text.substr(0, end);
    const std::optional<ASTMap> expected = parse_partial_block_fields(prefix);
    const std::optional<ASTMap> got = growing.read(prefix);
    FUZZ_CHECK(got.has_value() == expected.has_value());
    if (got) FUZZ_CHECK(write_compact(ast_to_json_object(*got)) == write_compact(ast_to_json_object(*expected)));
  }
  return 0;
}
