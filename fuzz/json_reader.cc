// Fuzz target: the JSON text reader.
//
// Any bytes give a value or an error, never a crash. A value written compact
// reads again into an equal value (kind-aware equality), whose compact text
// is the same; its pretty text reads into an equal value too. Passing over
// the text without building anything accepts every text that parses;
// checking it as the parse reads it (`TextCursor::check_value`,
// `check_json`) gives the parse's result, the same error at the same place
// included. Its YAML written from the text is the YAML of the parsed value,
// byte for byte, or the parse's error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json/source.h"
#include "json/text_cursor.h"
#include "json/value_helpers.h"
#include "json/writer.h"
#include "json/yaml_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalin;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonResult<Json> value = parse_json(text);
  JsonResult<void> skipped = read_document(text, [](Source& s) { return s.skip(); });
  TextCursor checker(text);
  JsonResult<void> checked = checker.check_value();
  if (checked) checked = checker.finish();
  FUZZ_CHECK(checked.has_value() == value.has_value());
  JsonResult<void> whole = check_json(text);
  FUZZ_CHECK(whole.has_value() == value.has_value());
  std::string from_text;
  JsonResult<void> yaml = write_yaml_member_of_text("result", text, from_text);
  if (!value) {
    FUZZ_CHECK(!value.error().message.empty());
    FUZZ_CHECK(value.error().line > 0);
    FUZZ_CHECK(checked.error().text() == value.error().text());
    FUZZ_CHECK(whole.error().text() == value.error().text());
    FUZZ_CHECK(!yaml.has_value() && yaml.error().text() == value.error().text() && from_text.empty());
    return 0;
  }
  std::string from_tree;
  JsonResult<void> tree_yaml = write_yaml_member("result", *value, from_tree);
  FUZZ_CHECK(yaml.has_value() == tree_yaml.has_value());
  FUZZ_CHECK(from_text == from_tree);
  from_text.clear();
  from_tree.clear();
  FUZZ_CHECK(write_yaml_of_text(text, from_text).has_value() == write_yaml(*value, from_tree).has_value());
  FUZZ_CHECK(from_text == from_tree);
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
