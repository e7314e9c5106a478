// Fuzz target: the block scanner and the streaming orchestrator above it.
//
// The input is cut into pieces at fuzzer-chosen offsets (fuzz_support.h).
// Streaming scans of every prefix at a cut and the final scan of the whole
// text never crash or hang, and a scan resumed at each cut from where the
// previous one left its cursor gives the blocks of a scan from the start. Fed to an orchestrator in those pieces and
// ended, the ready intents equal, in order, those of one write of the whole
// text and an end: where an answer was cut never changes what it means.
// Every piece delivers, partials included, what a full re-read of the text
// so far delivers (reference_orchestrator.h), and so does the end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "block-parser/block_scanner.h"
#include "block-intents/orchestrator.h"
#include "fuzz_support.h"
#include "orchestrator_fixture.h"
#include "reference_orchestrator.h"

namespace {

using orvalin::BlockOrchestrator;

// Ready intents only: partials legitimately depend on the cuts.
struct ReadyRecorder {
  std::vector<std::string> ready;
  void attach(BlockOrchestrator& o) {
    o.on_intent_ready([this](const std::string& name, orvalin::Json payload) {
      ready.push_back(name + " " + orvalin::write_compact(payload));
    });
    o.on_intent_partial([](const std::string&, orvalin::PartialIntent) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvalin;
  // Every write re-reads the text after the last closed block: few pieces
  // keep a long unclosed answer cheap.
  fuzz::CutInput in = fuzz::cut_input(data, size, 64);

  // A scan resumed at each cut reads every prefix as a scan from the start.
  ScanCursor cursor;
  std::vector<Block> settled;
  bool bracketed = false;
  auto filtered = [](std::vector<Block> blocks) {
    bool any = false;
    for (const Block& b : blocks) any = any || b.raw.starts_with('[');
    if (any) std::erase_if(blocks, [](const Block& b) { return !b.raw.starts_with('['); });
    return blocks;
  };
  std::size_t end = 0;
  for (std::string_view piece : in.pieces) {
    end += piece.size();
    const std::string_view prefix = in.text.substr(0, end);
    ResumedScan resumed = resume_scan(prefix, cursor, prefix.rfind(']'), bracketed);
    std::vector<Block> all = settled;
    all.insert(all.end(), resumed.blocks.begin(), resumed.blocks.end());
    FUZZ_CHECK(filtered(std::move(all)) == scan_blocks(prefix, ScanMode::Streaming));
    for (std::size_t i = 0; i < resumed.settled; ++i) {
      bracketed = bracketed || resumed.blocks[i].raw.starts_with('[');
      settled.push_back(resumed.blocks[i]);
    }
  }
  std::vector<Block> all = settled;
  for (Block& b : finish_scan(in.text, cursor, bracketed)) all.push_back(std::move(b));
  FUZZ_CHECK(filtered(std::move(all)) == scan_blocks(in.text, ScanMode::Final));

  BlockOrchestrator cut;
  testing::register_sample_agent(cut);
  ReadyRecorder cut_events;
  cut_events.attach(cut);
  for (std::string_view piece : in.pieces) cut.write(piece);
  cut.end();

  BlockOrchestrator whole;
  testing::register_sample_agent(whole);
  ReadyRecorder whole_events;
  whole_events.attach(whole);
  whole.write(in.text);
  whole.end();

  FUZZ_CHECK(cut_events.ready == whole_events.ready);

  // Piece by piece against the full re-read, partials and all.
  BlockOrchestrator growing;
  testing::register_sample_agent(growing);
  testing::ReferenceOrchestrator reference(growing);
  testing::Recorder growing_events;
  testing::Recorder reference_events;
  growing_events.attach(growing);
  reference_events.attach(reference);
  for (std::string_view piece : in.pieces) {
    growing.write(piece);
    reference.write(piece);
    FUZZ_CHECK(growing_events.events == reference_events.events);
  }
  growing.end();
  reference.end();
  FUZZ_CHECK(growing_events.events == reference_events.events);
  return 0;
}
