// Intent payloads of scanned blocks, ready and partial, and the keys that
// deduplicate their delivery.
//
// Reading a block (`read_block`) is the costly part and depends only on the
// block: the stripped text of a text block, the un-flattened fields of a
// call, custom or component block, the response of a schema block, the
// arguments of a render block. Assembling its payload for one pass
// (`block_payload`) adds what the pass decides: the template merge and the
// partial members while streaming, the position ("segment") and, for render
// blocks, the registry of component instances.
//
// Payloads by kind (streaming pass: partial; final pass: ready, before
// "_raw" is added by `with_raw`):
//   text       partial {"partial", "complete", "mode": "text", "segment",
//              "text", "raw"}; ready {"text"}. None when the stripped text is
//              empty, nor while streaming when it is still a marker fragment.
//   call       partial {"type", "args" merged onto the callee's template, +5};
//              ready {"type", "args"}. None while streaming with an empty body;
//              none at the end when the body has no readable fields.
//   schema     {"type" (the name, or "Output"), "response"}, the same way.
//   custom     partial: the fields merged onto the intent's template, +5;
//              ready: the fields as they are, or {"content": body}.
//   component  build_component_intent (+5 while streaming, merged args); none
//              at the end when the body has no readable fields.
//   render     build_render_component_intent (+5 while streaming).
//   result, error: none.
// "+5" are the members of `build_partial_structured_payload` with the body
// as "raw".
//
// A partial reaches the orchestrator's owner as a `PartialIntent`: a
// `JsonPartial` holding one of the payloads above, or, for a text block and
// the no-block fallback, a `TextPartial` holding the text alone, shared,
// whose payload is written only where it is wanted (`partial_payload`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "block-intents/component_intents.h"
#include "block-intents/intent_kind.h"
#include "block-intents/intent_shapes.h"
#include "block-intents/keyed_hash.h"
#include "block-parser/block_fields.h"
#include "block-parser/block_scanner.h"
#include "block-parser/text_filter.h"
#include "json/json.h"

namespace orvalin {

// The intent name a block is delivered under: the name of its kind
// (`intent_kind_of`, intent_kind.h), the custom intent's own name; "" for
// result and error blocks.
std::string intent_name_of(const Block& block);

struct BlockReading {
  // Text blocks: the body after `strip_protocol_fragments`.
  std::string text;
  // Call, custom and component blocks: the fields of the longest readable
  // prefix of the body, as a JSON object un-flattened with the callee's alias
  // map; schema blocks: the response value (un-flattened with the output's
  // alias map); render blocks: the arguments ({} when unreadable). None when
  // the body has no readable fields.
  std::optional<Json> args;

  friend bool operator==(const BlockReading&, const BlockReading&) = default;
};

// The text of a body that is text, as a pass reads it: the one reading of
// every such body (a text block's; a new kind whose body is text calls it
// too, from its case of the payload switch in partials.cc). It is the body
// without protocol fragments (`strip_protocol_fragments`, block-parser/
// text_filter.h; pass it as `stripped` when it is at hand, as a
// `BlockReading::text` is). While streaming (`final_pass` false) it is also
// without an end that may still grow into a marker (`marker_tail_length`):
// above all the block's own closing marker cut by the end of the text, which
// the scanner leaves in an open body and the next write completes or shows
// to be text. None when nothing is left; while streaming, also when what is
// left is a marker fragment (`is_marker_fragment`). A marker is held back
// only when it is in `kHeldBackMarkers`, and stripped only when its prefix
// is in `kProtocolFragmentPrefixes`: a new kind's markers go in both.
//   read_text_body("Looking up flights\n[/resp", false) == "Looking up flights\n"
//   read_text_body("Looking up flights\n[/resp", true) == "Looking up flights\n[/resp"
//   read_text_body("[/resp", false) == std::nullopt
//   read_text_body("[/resp", true) == "[/resp"
std::optional<std::string> read_text_body(std::string_view body, bool final_pass);
std::optional<std::string> read_text_body(std::string_view body, std::string stripped, bool final_pass);

// What a block that grows from write to write (the open one) keeps of its
// reading: the fields of its body (call, custom, component, render and
// schema blocks) and the stripped text of a text block.
struct GrowingReading {
  GrowingBodyFields fields;
  GrowingStrip text;
};

// With `growing`, a body is read through it (block_fields.h,
// text_filter.h): a body read again after it grew costs what it added (for
// fields, the lines it completed). The reading is the same either way.
BlockReading read_block(const Block& block, const IntentShapes& shapes, GrowingReading* growing = nullptr);

// The value of a schema body: trimmed; empty gives {}; a body starting with
// "{" reads with `parse_ts_object`, any other with `parse_assignment_object`;
// when the whole body fails, the longest prefix of whole lines (joined by line
// feeds, trimmed) that reads that way. None when no prefix reads.
std::optional<Json> read_schema_value(std::string_view body);

// The payload a block yields in one pass, without "_raw"; none when it yields
// nothing. `registry` is read by render blocks only.
std::optional<Json> block_payload(const Block& block, const BlockReading& reading, const IntentShapes& shapes,
                                  const ComponentRegistry& registry, std::uint64_t segment, bool final_pass);

// A partial intent as the orchestrator hands it over: one of two kinds,
// each stage that takes it switching on which.
//   `JsonPartial`  its payload whole: every block's but a text block's.
//   `TextPartial`  a text partial (a text block's, open or settled, and the
//                  no-block fallback's): its text, shared, and what fixes
//                  the payload around it, which is written only by whoever
//                  wants it (`partial_payload`; an engine writes its
//                  syntax once per segment):
//                    raw    {"partial":true,"complete":false,"mode":"text",
//                            "segment":S,"text":T,"raw":T}  (a text block's)
//                    else   {"text":T}  (the fallback's; its segment is 0)
//                  The text is made once per partial and not copied again:
//                  the orchestrator keeps it for its next comparison
//                  (`PartialText::of_text`, `of_fallback`), a settled block
//                  for its partial, and the owner may keep it too (an
//                  engine holds it for its handler).
//   partial_payload(TextPartial{0, make_shared<const string>("Hello")})
//     == {"partial":true,"complete":false,"mode":"text","segment":0,"text":"Hello","raw":"Hello"}
//   partial_payload(TextPartial{0, make_shared<const string>("Hello"), false}) == {"text":"Hello"}
struct JsonPartial {
  Json payload;
};

struct TextPartial {
  // The text block's position; 0 for the fallback.
  std::uint64_t segment = 0;
  // Never null.
  std::shared_ptr<const std::string> text;
  // A text block's partial, whose "raw" is its text too; else the
  // fallback's.
  bool raw = true;
};

using PartialIntent = std::variant<JsonPartial, TextPartial>;

// The payload of a partial, whole: a JSON partial's, copied; a text
// partial's, its text written in (twice for a text block's).
Json partial_payload(const PartialIntent& partial);
// The payload of a text partial of segment `segment`, of the form `raw`
// tells (`TextPartial`), with the text `text`.
Json text_partial_payload(std::uint64_t segment, bool raw, std::string_view text);

// The compact JSON text of a streaming partial, kept to tell whether a
// partial repeats the last one delivered under its key. A text block's
// partial (`block_payload` while streaming) is
//   {"partial":true,"complete":false,"mode":"text","segment":S,"text":T,"raw":T}
// whose text follows from S and T alone, escaping being one to one; it is
// kept as S and T and written out only when compared with the text of a
// partial of another form. Comparing two such partials costs a comparison
// of their texts (their lengths, mostly), not the writing of both.
// A text partial whose text is shared (`of_text`, `update_text`, and the
// fallback's, `of_fallback`) keeps the shared text itself: the owner that
// delivers it holds it anyway, and it is not copied once more here.
// Any other partial whose top level has a string "raw" member (the body
// of a structured block, which grows with it) is kept as its compact text
// without that string, where it goes, and the string itself: comparing two
// such partials compares their raw texts first (lengths, mostly), and
// writing one escapes everything but the body.
class PartialText {
 public:
  PartialText() = default;

  // The compact text of `payload`, as `write_compact` writes it.
  static PartialText of_json(std::string compact);
  // The partial a streaming pass builds for `block`: the text block's form
  // above, any other written out.
  static PartialText of_partial(const Block& block, const Json& payload);

  // The text block's partial of segment `segment` and text `*text` (not
  // null), keeping `text`.
  static PartialText of_text(std::uint64_t segment, std::shared_ptr<const std::string> text);
  // The fallback's partial {"text": *text} (not null), keeping `text`.
  static PartialText of_fallback(std::shared_ptr<const std::string> text);
  // The text partial `partial`, of either form, keeping its text.
  static PartialText of(const TextPartial& partial);

  // The compact JSON text.
  std::string json() const;

  // Whether the compact texts are equal.
  friend bool operator==(const PartialText& a, const PartialText& b);

  // Makes this `of_partial(block, payload)` and tells whether it was that
  // already. A text partial is compared and copied in place: no text is
  // built for it, and the room this one's text has is reused. Any other is
  // written into `scratch`, whose room is traded for this one's when the
  // text changes (what `scratch` holds afterwards is unspecified).
  bool update(const Block& block, const Json& payload, std::string& scratch);
  // Makes this `of_text(segment, text)` and tells whether it was that
  // already (compared as `update` compares; `text` is dropped then).
  bool update_text(std::uint64_t segment, std::shared_ptr<const std::string> text);

 private:
  bool text_form_ = false;
  std::uint64_t segment_ = 0;
  // Text form: T (unless `shared_` holds it); else the compact text
  // (without the string apart when `raw_at_` is set).
  std::string text_;
  // T when it is shared: in the text form, or as the string apart of the
  // split form (the fallback's text).
  std::shared_ptr<const std::string> shared_;
  // T in the text form.
  std::string_view form_text() const { return shared_ ? std::string_view(*shared_) : std::string_view(text_); }
  // Split form: where the string apart's JSON text goes in `text_`, and
  // the string apart (the raw string, unless `shared_` holds it).
  std::size_t raw_at_ = kWhole;
  std::string raw_;
  std::string_view apart_text() const { return shared_ ? std::string_view(*shared_) : std::string_view(raw_); }
  static constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

  // Writes `payload` into `text` in the split form when it has one (and
  // then copies its raw string into `raw`), else whole; returns where the
  // raw string goes, or `kWhole`.
  static std::size_t write_split(const Json& payload, std::string& text);
};

// The streaming partial of a text block, as `block_payload` makes it, but
// as a `TextPartial` (raw, of segment `segment`): one copy of the
// reading's text, or none when the reading is not used again
// (`spent_text_partial`: its text moves, `reading` is left unspecified).
// None when the block yields no partial, or is not a text block.
std::optional<TextPartial> text_block_partial(const Block& block, const BlockReading& reading,
                                              std::uint64_t segment);
std::optional<TextPartial> spent_text_partial(const Block& block, BlockReading&& reading, std::uint64_t segment);

// `block_payload` for a block whose reading is not used again: a text
// block's stripped text, and the arguments where the payload takes them as
// they are (or, while streaming, merged onto a template), move into the
// payload instead of being copied (`reading` is left unspecified).
std::optional<Json> spent_block_payload(const Block& block, BlockReading&& reading, const IntentShapes& shapes,
                                        const ComponentRegistry& registry, std::uint64_t segment, bool final_pass);

// The registry entry of a component block in one pass: its component payload
// (from the merged arguments while streaming); none for a block without name
// or id, and at the end for a body without readable fields.
std::optional<Json> component_registry_entry(const Block& block, const BlockReading& reading,
                                             const IntentShapes& shapes, bool final_pass);

// `buffer` without a multi-byte character cut by its end (a chunk may end
// inside one): the text that the scanner reads, and that the fallback reads.
std::string_view without_cut_character(std::string_view buffer);

// `buffer` as a finished answer reads it: every byte kept, and a multi-byte
// character cut by its end (the last chunk ended inside it) replaced by
// U+FFFD, so that the payloads made from it stay valid UTF-8.
std::string finished_text(std::string_view buffer);

// The payload of the fallback for a text without blocks: {"text": stripped
// and trimmed text of `without_cut_character(buffer)`}, or none when that is
// empty or a marker fragment. A streaming pass (`final_pass` false) leaves
// out an end that may still grow into a marker (`marker_tail_length`).
std::optional<Json> fallback_payload(std::string_view buffer, bool final_pass);
// The fallback's streaming partial for the text `text` (stripped and
// trimmed, not empty, not a marker fragment): the `TextPartial` of
// payload {"text": text}.
TextPartial fallback_partial(std::string_view text);

// A copy with every object's members sorted by name (byte-wise) and "_raw"
// dropped, at every depth.
Json canonical_intent_value(const Json& value);

// NAME ":" the compact text of `canonical_intent_value(payload)`, written
// straight from the payload without building that copy.
std::string ready_key(std::string_view name, const Json& payload);
// The same key when its length, `ready_key_size(name, payload)`, is known.
std::string ready_key(std::string_view name, const Json& payload, std::size_t size);
// The length of `ready_key(name, payload)`, without writing it.
std::size_t ready_key_size(std::string_view name, const Json& payload);

// What stands for a ready key too long to keep: its length and the keyed
// 128-bit hash of its text (keyed_hash.h), read in pieces, so that the key
// of a long answer's payload is never written whole. Two payloads with
// equal digests are taken as equal: the text comes from the model, which
// may repeat what a third party wrote, and without the process's key no one
// can make two texts that share a digest (a chance of about 2^-128 a pair).
//   ready_key_digest(n, p) == ready_key_digest(n, q)  when
//   ready_key(n, p) == ready_key(n, q), and only then
struct ReadyKeyDigest {
  KeyedHash hash;
  std::size_t size = 0;
  friend bool operator==(const ReadyKeyDigest&, const ReadyKeyDigest&) = default;
};
ReadyKeyDigest ready_key_digest(std::string_view name, const Json& payload);

// NAME, followed by ":" and the payload's "type" when that is a string;
// a text partial's is its NAME (its payload has no "type").
std::string partial_key(std::string_view name, const Json& payload);
std::string partial_key(std::string_view name, const PartialIntent& partial);

// With `include`, a non-empty trimmed `raw` and an object payload, sets
// "_raw" to the trimmed raw (in place when present, else last).
Json with_raw(Json payload, std::string_view raw, bool include);
// `with_raw` of a raw text the caller gives up: moved into the payload when
// it is trimmed already (a block's raw text is), so a long block's raw text
// is not copied.
Json with_taken_raw(Json payload, std::string raw, bool include);

}  // namespace orvalin
