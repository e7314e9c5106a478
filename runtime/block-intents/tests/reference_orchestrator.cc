/*
 * Buffers every written chunk and, on each write and at the end, rescans the whole buffer into
 * blocks, reads them against the shapes held by the BlockOrchestrator it was built with, and emits
 * intents through the partial or ready callback. check_blocks drives one pass: every component
 * registry entry is collected before any payload is assembled, and schema blocks are held back
 * until the other blocks of the pass are emitted. emit dedupes ready intents by key, and partial
 * intents by key plus their last compact text. reset clears the buffer and both dedupe tables.
 */
#include "reference_orchestrator.h"

#include <optional>
#include <utility>
#include <vector>

#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin::testing {

void ReferenceOrchestrator::write(std::string_view chunk) {
  buffer_.append(chunk);
  // Each write reruns a full streaming pass over the whole buffer, not just the new chunk.
  check_blocks(false);
}

void ReferenceOrchestrator::end() { check_blocks(true); }

void ReferenceOrchestrator::reset() {
  buffer_.clear();
  emitted_ready_keys_.clear();
  last_partial_payloads_.clear();
}

void ReferenceOrchestrator::emit(const std::string& name, Json payload, bool final_pass) {
  if (final_pass) {
    std::string key = ready_key(name, payload);
    // The key is recorded only after the callback runs, so a pass with no ready callback set
    // leaves that intent free to be emitted by a later pass.
    if (emitted_ready_keys_.contains(key) || !on_ready_) return;
    on_ready_(name, payload);
    emitted_ready_keys_.insert(key);
    return;
  }
  std::string key = partial_key(name, payload);
  std::string text = write_compact(payload);
  auto it = last_partial_payloads_.find(key);
  // A partial goes out only when its compact text differs from the last one sent for the same key,
  // so two passes producing an identical payload emit once.
  if (it != last_partial_payloads_.end() && it->second == text) return;
  last_partial_payloads_[key] = text;
  if (on_partial_) on_partial_(name, payload);
}

void ReferenceOrchestrator::check_blocks(bool final_pass) {
  const IntentShapes& shapes = shapes_of_.shapes();
  // The end reads every byte, a character cut by the end as U+FFFD; a write
  // holds such a character back.
  const std::string text = final_pass ? finished_text(buffer_) : buffer_;
  std::vector<Block> blocks = scan_blocks(text, final_pass ? ScanMode::Final : ScanMode::Streaming);
  if (blocks.empty()) {
    // With no blocks, the whole text goes out as response_text, but only when that intent is
    // registered.
    if (!shapes_of_.registered_intents().contains("response_text")) return;
    std::optional<Json> payload = fallback_payload(text, final_pass);
    if (!payload) return;
    emit("response_text", with_raw(std::move(*payload), text, final_pass), final_pass);
    return;
  }
  std::vector<BlockReading> readings;
  for (const Block& b : blocks) readings.push_back(read_block(b, shapes));
  // The registry is rebuilt on every pass and filled from all blocks first, so payload assembly
  // for each block sees entries from every block of the pass, including later ones.
  ComponentRegistry registry;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (std::optional<Json> entry = component_registry_entry(blocks[i], readings[i], shapes, final_pass)) {
      registry.put(*blocks[i].c_id, std::move(*entry));
    }
  }
  std::vector<std::pair<Json, std::string>> deferred;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    std::optional<Json> payload = block_payload(blocks[i], readings[i], shapes, registry, i, final_pass);
    if (!payload) continue;
    if (blocks[i].kind == BlockKind::Schema) {
      deferred.emplace_back(std::move(*payload), blocks[i].raw);
      continue;
    }
    emit(intent_name_of(blocks[i]), with_raw(std::move(*payload), blocks[i].raw, final_pass), final_pass);
  }
  // Only the last schema block of the pass is emitted, as response_schema; earlier schema payloads
  // are dropped.
  if (!deferred.empty()) {
    emit("response_schema", with_raw(deferred.back().first, deferred.back().second, final_pass), final_pass);
  }
}

}  // namespace orvalin::testing
