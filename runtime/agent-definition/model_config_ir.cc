// Readers of the model configuration records (see model_config_ir.h).

#include "agent-definition/model_config_ir.h"

#include <cstddef>
#include <string>
#include <utility>

#include "json/content.h"
#include "json/text_cursor.h"

namespace orvalin {
namespace {

// The members of a configuration, read into `out`; shared by the text form
// and by the members a named configuration kept aside.
JsonResult<void> read_settings(Source& s, ModelConfigIR& out) {
  return s.read_record("struct ModelConfigIR", {
                                                   field("model", out.model),
                                                   field("embedding", out.embedding),
                                                   field("prompt", out.prompt),
                                                   field("toolProtocol", out.tool_protocol).array_end_ok(),
                                               });
}

// "duplicate field `configName`" placed just after the repeated key and the
// blanks behind it, where a record reader places a repeated key. The map
// reader hands a member over with its colon consumed, so the key ends where
// that colon stands.
JsonError repeated_key_error(const Source& s, std::string message) {
  JsonError e{std::move(message)};
  const TextCursor* c = s.cursor();
  if (c == nullptr) return e;
  std::size_t i = c->consumed();
  std::string_view text = c->text();
  if (i > 0 && i <= text.size() && text[i - 1] == ':') --i;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < i; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  e.line = line;
  e.column = i - line_start;
  return e;
}

}  // namespace

JsonResult<void> json_read(Source& s, ModelConfigIR& out) { return read_settings(s, out); }

JsonResult<void> json_read(Source& s, NamedModelConfigIR& out) {
  std::optional<std::string> name;
  Content::Object kept;
  auto r = s.read_map("struct NamedModelConfigIR", [&](std::string&& key, Source& v) -> JsonResult<void> {
    if (key == "configName") {
      if (name) return std::unexpected(repeated_key_error(s, "duplicate field `configName`"));
      auto text = v.read_string();
      if (!text) return std::unexpected(std::move(text.error()));
      name = std::move(*text);
      return {};
    }
    auto value = v.read_content();
    if (!value) return std::unexpected(std::move(value.error()));
    kept.emplace_back(std::move(key), std::move(*value));
    return {};
  });
  if (!r) return r;
  // The reader stands just past the closing brace: the errors below are
  // placed there.
  if (!name) return std::unexpected(s.positioned(JsonError{"missing field `configName`"}));
  Content rest{std::move(kept)};
  Source settings = Source::of_content(rest);
  if (auto rs = read_settings(settings, out.settings); !rs) return std::unexpected(s.positioned(rs.error()));
  out.config_name = std::move(*name);
  return {};
}

JsonResult<void> json_read(Source& s, ModelConfigBlockIR& out) {
  return s.read_record("struct ModelConfigBlockIR", {
                                                        field("defaultConfig", out.default_config),
                                                        field("namedConfig", out.named_config).array_end_ok(),
                                                    });
}

}  // namespace orvalin
