// Fuzz target: the JSON text reader.
//
// Any bytes give a value or an error, never a crash. A value written compact
// reads again into an equal value (kind-aware equality), whose compact text
// is the same; its pretty text reads into an equal value too. Passing over
// the text without building anything accepts every text that parses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json/source.h"
#include "json/value_helpers.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonResult<Json> value = parse_json(text);
  JsonResult<void> skipped = read_document(text, [](Source& s) { return s.skip(); });
  if (!value) {
    FUZZ_CHECK(!value.error().message.empty());
    FUZZ_CHECK(value.error().line > 0);
    return 0;
  }
  FUZZ_CHECK(skipped.has_value());

  const std::string compact = write_compact(*value);
  JsonResult<Json> again = parse_json(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json_equal(*value, *again));
  FUZZ_CHECK(write_compact(*again) == compact);

  JsonResult<Json> pretty = parse_json(write_pretty(*value));
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK(json_equal(*value, *pretty));
  return 0;
}
