// The block orchestrator: turns the model text of one turn, written piece by
// piece, into partial intents while it grows and ready intents when it ends.
//
//   BlockOrchestrator orch;
//   orch.register_intent("response_text");
//   orch.on_intent_partial([](const std::string& name, PartialIntent partial) { ... });
//   orch.on_intent_ready([](const std::string& name, Json payload) { ... });
//   orch.write("[tool_call: search]\nq: x\n");   // partial "tool_call"
//   orch.end();                                   // ready "tool_call" with "_raw"
//
// Every `write` is a streaming pass over the whole text written since `reset`
// (while partials are wanted: `want_partials`) and every `end` a final pass.
// The final pass reads the answer as finished:
// a tail a write still held back (a lone "[", "[/resp", an unclosed
// "[tool_call: ...") is free text there, so no text the model wrote is lost;
// a character cut by the end of the text (the last chunk ended inside it) is
// kept as U+FFFD, with or without blocks (`finished_text`).
// What each pass delivers:
//   - blocks in text order, each through the payload of partials.h (a
//     partial as a `PartialIntent`, a text partial as its text alone:
//     "Shared texts" below); the last "response_schema" of the pass is held
//     back and delivered after all other intents (earlier schema blocks are
//     not delivered);
//   - a text without any block: the fallback {"text": stripped, trimmed
//     text} under "response_text" ("_raw" the trimmed text at the end), only
//     when "response_text" was registered and the text is not empty and not
//     a marker fragment;
//   - a partial is delivered unless its compact JSON text equals the last one
//     stored under its partial key (NAME, or NAME ":" its "type"); a ready
//     intent is delivered once per turn per ready key (NAME ":" canonical
//     payload without "_raw"; a key over 64 KiB is compared by its digest,
//     a keyed 128-bit hash that no text written to match another can share,
//     partials.h), and recorded only when a ready callback is installed.
//
// Work per write. The result is that of a full re-read, but text is not
// read again once no later text can change how it reads. The scanner's
// cursor (block_scanner.h) stops at the last top-level position up to which
// nothing depends on the end of the text: after a block ended by its
// closing marker or by a later header, a stray closing marker, a "[" that
// can never open a header (a line of "[" and text), a header without a
// body. The blocks before it are settled: kept with their readings and
// partial payloads, and each write scans only from the cursor on. A settled
// block is visited again only when its partial would be delivered again:
// when another block shares its partial key, or when it is a render block
// whose registry changed. Free text that the filter removes is neither
// kept nor built. A text without blocks keeps its stripped text for the
// fallback as it grows. The cost of one write is therefore that of the
// text after the cursor (the block still open, if any) plus what is
// delivered, independent of the length of the answer before. A final pass
// reads every block's payload once.
//
// Shared texts. Every partial reaches the one partial callback as a
// `PartialIntent` (partials.h): a `JsonPartial`, its payload whole, or a
// `TextPartial` (a text block's, open or settled, and the no-block
// fallback's): its text, shared, and no payload, which is written only
// where it is wanted (`partial_payload`). The stored partial of its key
// keeps that same text, and so does a settled text block, so an owner
// that holds it too (an engine keeping it for its handler) adds no copy
// of a growing answer, and no write builds a payload around it.
//   orch.write("Hello");  // TextPartial{0, "Hello", raw false} (the fallback's)
//   orch.reset();
//   orch.write("[response_text]\nHello[/response_text]\n[tool_call: search]\nq: x");
//   // TextPartial{0, "Hello"}; JsonPartial{{"type":"search",...}}
//
// Callbacks run synchronously inside `write` and `end` and must not call the
// orchestrator. Nothing here locks: the owner serializes every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent-definition/component_ir.h"
#include "block-intents/component_intents.h"
#include "block-intents/intent_shapes.h"
#include "block-intents/partials.h"
#include "block-parser/block_scanner.h"
#include "json/json.h"
#include "schema-text/declared_types.h"

namespace orvalin {

// Intent name and payload, called synchronously from `write` or `end`.
using IntentCallback = std::function<void(const std::string& name, Json payload)>;
// Intent name and partial (a JSON or a text partial), called synchronously
// from `write` or `end`.
using PartialCallback = std::function<void(const std::string& name, PartialIntent partial)>;

class BlockOrchestrator {
 public:
  BlockOrchestrator() = default;

  // Adds a name to the registered intents (read only by the fallback).
  void register_intent(std::string name);

  // Install a callback, replacing any previous one.
  void on_intent_ready(IntentCallback callback);
  void on_intent_partial(PartialCallback callback);

  // Whether partial intents are wanted (they are until this says otherwise).
  // While they are not, `write` only appends its chunk: no streaming pass
  // runs, no partial is built or stored, nothing reaches the partial
  // callback. Ready intents are the same either way: the final pass reads
  // the whole text. Turning partials on again runs one streaming pass over
  // the text written so far (none while it is empty), as its last write
  // would have, so the partial callback and the stored partials stand as
  // if they had been on all along; its owner decides what to do with what
  // that pass delivers (an engine drops it: a handler installed between
  // writes sees the partials of later writes). Partials that earlier
  // passes stored under keys the current text no longer yields are not
  // stored again.
  //   orch.want_partials(false);
  //   orch.write(long_answer);  // appends, nothing more
  //   orch.end();               // the same ready intents as with partials
  void want_partials(bool wanted);
  bool partials_wanted() const { return partials_wanted_; }

  // Appends the chunk and runs a streaming pass (while partials are wanted).
  void write(std::string_view chunk);

  // Runs a final pass; returns JSON null. May be called more than once; a
  // later `write` continues the same text.
  Json end();

  // Lets go of what only streaming passes keep, and of its room: the
  // stored partials, the settled blocks and the scan's cursor, the readings
  // kept for the next pass, the fallback's stripped text. For an owner
  // whose text is complete and who wants no partial of it any more (a run
  // whose answer has arrived whole): while partials are on, each of those
  // holds about the whole text, and none is needed to end it. The final
  // pass then reads the text from its start, as it does while partials are
  // off, and gives the same ready intents. A later `write` reads the text
  // from its start too, with no partial stored: its pass delivers every
  // partial the text yields, as a first write would. Registrations, the
  // text, the ready dedup store and the callbacks stay.
  //   orch.write(long_answer);         // partials as it grows
  //   orch.release_streaming_state();  // the text alone is held
  //   orch.end();                      // the same ready intents
  void release_streaming_state();

  // Starts a new turn: empties the text and both dedup stores. Registrations,
  // shapes and callbacks stay. What a long answer made large (its text, its
  // blocks, their partials) is given back, not kept for the next answer:
  // only up to 64 KiB of room per container stays.
  void reset();

  // The text of an ended answer lent to its owner, the rest of the state
  // kept: a later `write` or `end` follows the answer as it would with the
  // text in place, once `give_text_back` returns it. Ready keys longer
  // than 64 KiB (those of a long answer's blocks) are never held as texts:
  // each is kept as its digest (`ready_key_digest`, partials.h) from the
  // pass that delivers it on, and matched by `end` that way.
  //   orch.write("Hello");
  //   orch.end();
  //   std::string text = orch.lend_text();  // "Hello", buffer() ""
  //   orch.give_text_back(text);            // buffer() "Hello"
  //   orch.write(" again");                 // as after "Hello"
  std::string lend_text();
  void give_text_back(std::string text);

  // Shapes (intent_shapes.h, component_intents.h).
  void register_tool_shape(std::string_view name, const Json& params, const DeclaredTypes* types);
  void register_workflow_shape(std::string_view name, const Json& params, const DeclaredTypes* types);
  void register_helper_shape(std::string_view name, const Json* input, const DeclaredTypes* types);
  void register_custom_intent_shape(std::string_view name, const Json& fields, const DeclaredTypes* types);
  void register_output_shape(const Json& output, const DeclaredTypes* types);
  void register_component_shape(const ComponentIR& component, const DeclaredTypes* types);

  // The shapes registered so far, to be shared: an orchestrator given them
  // (`share_shapes`, in place of every shape registered so far) reads the
  // same ones without building them again. Shapes registered later on
  // either side are registered on a copy of its own (the shared ones never
  // change).
  //   other.share_shapes(orch.shared_shapes());
  std::shared_ptr<const IntentShapes> shared_shapes() const { return shapes_; }
  void share_shapes(std::shared_ptr<const IntentShapes> shapes);

  const IntentShapes& shapes() const { return *shapes_; }
  const std::unordered_set<std::string>& registered_intents() const { return registered_intents_; }
  const std::string& buffer() const { return buffer_; }

  // Bytes of the text whose blocks are settled (for tests and benchmarks).
  std::size_t settled_length() const { return cursor_.pos; }

 private:
  // A block of the settled prefix, read once.
  struct Settled {
    Block block;
    BlockReading reading;
    std::string intent;
    // Streaming partial, when the block yields one (schema blocks aside).
    std::optional<PartialIntent> partial;
    std::string partial_key;
    PartialText partial_text;
    // Text blocks whose partial's text is their reading's: the reading
    // keeps no text of its own (`settled_reading`).
    bool text_in_partial = false;
    // Render blocks: the partial depends on the registry.
    bool dynamic = false;
    // Component blocks: the streaming registry entry.
    std::optional<Json> registry_entry;
  };

  // One block of the unsettled tail in the current streaming pass.
  struct TailBlock {
    Block block;
    BlockReading reading;
    std::optional<PartialIntent> partial;
    PartialText partial_text;
    // Hash of what the reading depends on (kind, name, id, content).
    std::size_t identity = 0;
    // The reading went into the partial: it is not kept for the next pass.
    bool reading_spent = false;
  };

  // The reading of a tail block of the previous pass that did not settle.
  struct CachedReading {
    Block block;
    BlockReading reading;
    std::size_t identity = 0;
  };

  void streaming_pass();
  void final_pass();
  void emit_partial(const std::string& name, const PartialIntent& partial, const std::string& key,
                    const PartialText& text);
  void emit_partial(const std::string& name, PartialIntent&& partial, const std::string& key, PartialText&& text);
  template <class Text>
  bool store_partial(const std::string& key, Text&& text);
  void emit_block_partial(const std::string& name, JsonPartial&& partial, const std::string& key, const Block& block);
  void emit_text_partial(const std::string& name, TextPartial&& partial, const std::string& key);
  BlockReading settled_reading(const Settled& s) const;
  void emit_ready(const std::string& name, Json payload);
  void settle(std::vector<TailBlock>& tail, std::size_t count);
  void filter_tail(std::vector<Block>& blocks, std::size_t* settled) const;
  void streaming_fallback();
  void advance_stripped();
  void add_settled(Settled s);
  void refresh_single(const std::string& key);
  void drop_settled();
  void read_tail(std::vector<TailBlock>& tail);
  void keep_readings(std::vector<TailBlock>& tail, std::size_t from);
  void release_pass_room();

  std::string buffer_;
  bool partials_wanted_ = true;
  // What streaming passes left since it was last let go of, so that
  // `drop_settled` and `release_streaming_state` after an answer read with
  // partials off (no pass ran) cost nothing: `kPassStateSettled` while the
  // settled state and the caches may hold something (`drop_settled`
  // clears it), any bit while anything a pass keeps may hold room
  // (`release_streaming_state` clears them all).
  static constexpr unsigned kPassStateSettled = 1;
  static constexpr unsigned kPassStateRoom = 2;
  static constexpr unsigned kPassStateHeld = kPassStateSettled | kPassStateRoom;
  unsigned pass_state_ = 0;
  std::unordered_set<std::string> registered_intents_;
  IntentCallback on_ready_;
  PartialCallback on_partial_;
  std::unordered_set<std::string> emitted_ready_keys_;
  // The ready keys longer than 64 KiB, by their digests: written whole,
  // the key of a long answer's text block held the answer once more while
  // the pass that delivers it held it twice already.
  std::vector<ReadyKeyDigest> long_ready_keys_;
  std::unordered_map<std::string, PartialText> last_partial_payloads_;
  // Never null. Registration changes it in place only while no one else
  // holds it (`own_shapes`).
  std::shared_ptr<IntentShapes> shapes_ = std::make_shared<IntentShapes>();
  IntentShapes& own_shapes();

  // Where the scan of `buffer_` resumes; the blocks before it are settled.
  ScanCursor cursor_;
  // The last "]" of `buffer_`, or npos.
  std::size_t last_close_ = std::string::npos;
  std::vector<Settled> settled_;
  // Settled blocks with a partial, by partial key.
  std::unordered_map<std::string, std::vector<std::size_t>> settled_by_key_;
  // Settled partials visited on every pass: those of keys with two or more,
  // and render blocks.
  std::set<std::size_t> always_;
  // Settled partials alone under their key whose text differs from the one
  // stored under it.
  std::set<std::size_t> unsettled_singles_;
  // The last settled schema block with a streaming partial.
  std::optional<std::size_t> last_settled_schema_;
  bool has_settled_render_ = false;
  // Streaming registry entries of the settled component blocks.
  ComponentRegistry settled_registry_;
  // The buffer without protocol fragments, for the no-block fallback:
  // `out` holds the stripped text of the first `pos` bytes, which no later
  // text changes; `lead`, `trail_size` and `trail` its trim positions.
  struct StrippedText {
    std::size_t pos = 0;
    bool skipping = false;  // inside the blanked-out rest of a fragment
    std::string out;
    std::size_t lead = 0;
    std::size_t trail_size = 0;
    std::size_t trail = 0;
  };
  StrippedText stripped_;
  // The stripped text (committed size, rest) of the previous streaming
  // pass when it was a fallback pass: an equal one delivers nothing.
  std::optional<std::pair<std::size_t, std::string>> fallback_seen_;
  // Readings of the previous pass's unsettled tail blocks, reused while
  // they stay. The blocks are moved here at the end of a pass, not copied;
  // the last block is found by a hash of its ends, so the open block,
  // which mostly misses, is not hashed or copied whole.
  std::vector<CachedReading> cached_readings_;
  // Readings of the block that grows from write to write.
  GrowingReading growing_;
  // Render partials of settled blocks are cached while the registry is unchanged.
  std::optional<ComponentRegistry> last_registry_;
  // Working room of a streaming pass, reused by the next (room for a few
  // blocks only): never read before a pass fills it.
  std::vector<Block> pass_blocks_;
  std::vector<TailBlock> pass_tail_;
  std::vector<std::string> pass_tail_keys_;
  std::vector<const std::string*> pass_touched_;
  std::vector<std::size_t> pass_visit_;
  std::string compact_scratch_;
};

}  // namespace orvalin
