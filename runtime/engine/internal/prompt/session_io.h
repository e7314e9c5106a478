// Session export as the run needs it, beside the host's `export_session`
// and `import_session` (engine.h), which session_io.cc defines too.
//
// A run that fires "run_start" or "run_complete" with no handler still
// finds whether the exported session reads back, and fails as writing the
// event would. Most sessions surely do (every text in them is UTF-8), which
// `SessionState::export_surely_reads_back` finds without writing the text:
// `session_export_surely_reads_back` answers that alone, and
// `export_session_vouched` gives the text with the answer, both from one
// hold of the session lock, so that a text that surely reads back is not
// scanned. Both give the prompt's error as `export_session` does (the
// system prompt is generated first); `export_session_vouched` also its
// writer failure, "Serialization error: ...".
//
//   Result<bool> sure = session_export_surely_reads_back(engine);
//   Result<VouchedExport> exported = export_session_vouched(engine);
//   if (exported && !exported->surely_reads_back) ...   // read the text back
#pragma once

#include <string>

#include "core-types/error.h"
#include "engine/engine.h"

namespace orvalin {

// Whether the text `engine.export_session()` would give surely reads back,
// found without writing it: false when it may not, for a caller that must
// then export and read the text.
[[nodiscard]] Result<bool> session_export_surely_reads_back(OrvalinEngine& engine);

// `engine.export_session()`'s text, and whether it surely reads back as
// `session_export_surely_reads_back` finds.
struct VouchedExport {
  std::string text;
  bool surely_reads_back = false;
};
[[nodiscard]] Result<VouchedExport> export_session_vouched(OrvalinEngine& engine);

}  // namespace orvalin
