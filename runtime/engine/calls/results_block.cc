#include "engine/internal/engine_state.h"
#include "engine/internal/calls/results_block.h"

#include <string_view>
#include <utility>

#include "json/source.h"
#include "json/utf8.h"
#include "json/yaml_writer.h"

namespace orvalin {

namespace {

constexpr std::string_view kSectionOpen = "[result]\n";
constexpr std::string_view kSectionClose = "\n[/result]";
constexpr std::string_view kSectionGap = "\n\n";
constexpr std::string_view kDocumentStart = "---";

// Trimmed, without leading document markers, trimmed again.
std::string_view clean(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with(kDocumentStart)) text.remove_prefix(kDocumentStart.size());
  return text::trim(text);
}

// The record {"name": key, "args": args, "result": result} as one
// document, written from the result's parts: no copy of the arguments or
// the result is made. False when a part nests too deep; the parser's
// error when the result is a text not checked yet that is not JSON.
JsonResult<bool> write_record(std::string_view key, const Json& args, const ToolValue& result, std::string& out) {
  if (!write_yaml_member("name", Json(std::string(key)), out)) return false;
  out.push_back('\n');
  if (!write_yaml_member("args", args, out)) return false;
  out.push_back('\n');
  // A host tool's result is written from the text it gave.
  if (std::optional<std::string_view> text = result.text()) {
    if (write_yaml_member_of_text("result", *text, out)) return true;
    // Too deep for YAML, or no JSON at all, which only a text not checked
    // yet can be: told apart by the parser, on this rare road only.
    if (result.unchecked()) {
      if (JsonResult<void> checked = check_json(*text); !checked) return std::unexpected(std::move(checked.error()));
    }
    return false;
  }
  return write_yaml_member("result", *result.tree(), out).has_value();
}

// Appends the section of one result; a record that cannot be written gives
// the empty section. For a text not checked yet that is not JSON, that
// empty section and the parser's error.
JsonResult<void> append_section(std::string_view key, const Json& args, const ToolValue& result, std::string& block) {
  block += kSectionOpen;
  // Written in place, so that a large result is not copied once more.
  const std::size_t at = block.size();
  JsonResult<bool> written = write_record(key, args, result, block);
  if (written && *written) {
    // The writer puts no marker and no blank at either end; the text is
    // cleaned all the same, as any YAML document would be.
    const std::string_view text(block.data() + at, block.size() - at);
    const std::string_view kept = clean(text);
    const std::size_t head = static_cast<std::size_t>(kept.data() - text.data());
    block.resize(at + head + kept.size());
    block.erase(at, head);
  } else {
    block.resize(at);  // an empty section
  }
  block += kSectionClose;
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Room for about what a text result takes in YAML: a large one is then not
// moved again and again as its section grows.
std::size_t section_room(std::string_view key, const ToolValue& result) {
  std::size_t room = kSectionOpen.size() + kSectionClose.size() + kSectionGap.size() + key.size() + 32;
  if (std::optional<std::string_view> text = result.text()) room += text->size() + text->size() / 8;
  return room;
}

}  // namespace

JsonResult<std::string> render_result_section(std::string_view key, const Json& args, const ToolValue& result) {
  std::string section;
  section.reserve(section_room(key, result));
  if (JsonResult<void> appended = append_section(key, args, result, section); !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return section;
}

std::string render_results_block(const std::vector<TurnResult>& results) {
  std::size_t room = 0;
  for (const TurnResult& r : results) {
    room += r.section.empty() ? section_room(r.key, r.result) : r.section.size() + kSectionGap.size();
  }
  std::string block;
  block.reserve(room);
  for (const TurnResult& r : results) {
    if (!block.empty()) block += kSectionGap;
    if (!r.section.empty()) {
      block += r.section;
    } else {
      // Not JSON, left unchecked: the empty section, nothing of it to the
      // model.
      (void)append_section(r.key, r.args, r.result, block);
    }
  }
  return block;
}

std::string build_results_payload(OrvalinEngine& engine) {
  // Held for the whole rendering: intent processing cannot store a result
  // in the middle of it.
  return engine_state(engine).turn_state.turn_results->with([](std::vector<TurnResult>& results) {
    // A lone result written ahead is the block itself, taken rather than
    // copied: the turn's results are let go right after.
    if (results.size() == 1 && !results.front().section.empty()) return std::exchange(results.front().section, {});
    return render_results_block(results);
  });
}

}  // namespace orvalin
