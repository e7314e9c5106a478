#include "engine/internal/engine_state.h"
#include "engine/internal/intents/results_block.h"

#include <string_view>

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
// the result is made. False when a part nests too deep.
bool write_record(const TurnResult& r, std::string& out) {
  if (!write_yaml_member("name", Json(r.key), out)) return false;
  out.push_back('\n');
  if (!write_yaml_member("args", r.args, out)) return false;
  out.push_back('\n');
  // A host tool's result is written from the text it gave.
  if (std::optional<std::string_view> text = r.result.text()) {
    return write_yaml_member_of_text("result", *text, out).has_value();
  }
  return write_yaml_member("result", *r.result.tree(), out).has_value();
}

}  // namespace

std::string render_results_block(const std::vector<TurnResult>& results) {
  // Room, made once, for about what the texts results came as take in
  // YAML: a large one is then not moved again and again as the block grows.
  std::size_t room = 0;
  for (const TurnResult& r : results) {
    room += kSectionOpen.size() + kSectionClose.size() + kSectionGap.size() + r.key.size() + 32;
    if (std::optional<std::string_view> text = r.result.text()) room += text->size() + text->size() / 8;
  }
  std::string block;
  block.reserve(room);
  for (const TurnResult& r : results) {
    if (!block.empty()) block += kSectionGap;
    block += kSectionOpen;
    // Written in place, so that a large result is not copied once more.
    const std::size_t at = block.size();
    if (write_record(r, block)) {
      // The writer puts no marker and no blank at either end; the text is
      // cleaned all the same, as any YAML document would be.
      const std::string_view written(block.data() + at, block.size() - at);
      const std::string_view kept = clean(written);
      const std::size_t head = static_cast<std::size_t>(kept.data() - written.data());
      block.resize(at + head + kept.size());
      block.erase(at, head);
    } else {
      block.resize(at);  // an empty section
    }
    block += kSectionClose;
  }
  return block;
}

std::string build_results_payload(const OrvalinEngine& engine) {
  // Held for the whole rendering: intent processing cannot store a result
  // in the middle of it.
  return engine_state(engine).turn_state.turn_results->with(
      [](const std::vector<TurnResult>& results) { return render_results_block(results); });
}

}  // namespace orvalin
