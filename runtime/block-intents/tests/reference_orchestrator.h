// A straightforward orchestrator for the differential test: every write
// scans and reads the whole text again, exactly as the protocol describes a
// pass, using the same payload assembly as the real one.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "block-intents/orchestrator.h"

namespace orvalin::testing {

class ReferenceOrchestrator {
 public:
  // Shapes and registered intents are read from `shapes_of` at every pass.
  explicit ReferenceOrchestrator(const BlockOrchestrator& shapes_of) : shapes_of_(shapes_of) {}

  void on_intent_ready(IntentCallback callback) { on_ready_ = std::move(callback); }
  void on_intent_partial(IntentCallback callback) { on_partial_ = std::move(callback); }
  void write(std::string_view chunk);
  void end();
  void reset();

 private:
  void check_blocks(bool final_pass);
  void emit(const std::string& name, Json payload, bool final_pass);

  const BlockOrchestrator& shapes_of_;
  std::string buffer_;
  IntentCallback on_ready_;
  IntentCallback on_partial_;
  std::unordered_set<std::string> emitted_ready_keys_;
  std::unordered_map<std::string, std::string> last_partial_payloads_;
};

}  // namespace orvalin::testing
