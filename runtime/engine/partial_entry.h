// One partial intent as the engine keeps it until the partial handler has
// it, and the two forms in which the handler reads a text partial.
//
// Kinds. A `PartialEntry` holds its intent's id and one of two kinds of
// partial, as the orchestrator's `PartialIntent` does (block-intents/
// partials.h), and whoever reads it switches on which:
//   `JsonPartial`       its payload whole: every partial but a
//                       "response_text" one with a text.
//   `TextPartialEntry`  a "response_text" partial of text T, kept as its
//                       text and the syntax around it
//                       (`make_partial_intent_callback`, engine/internal/
//                       orchestrator_callbacks.h): `shared` holds the text,
//                       of which T is the first `text_length` bytes and the
//                       delta (what T adds to the last text of its
//                       segment) the bytes from `delta_from`; `syntax` is
//                       the payload's compact text with the places of
//                       "text", "delta", and "raw" when that is T (its raw
//                       flag), left out, written once for every partial of
//                       its form (`PartialSyntax`: once per segment,
//                       mostly).
// As they leave the outbox, the text partials of one segment join one
// shared text (`share_partial_texts`), so while the handler falls behind a
// growing answer, its pending partials hold one copy of the answer, not
// one each.
//
// Reading. A JSON partial's payload is at hand. A text partial gives its
// payload's compact text (json/writer.h's `write_compact` of that value,
// byte for byte) without building the value, in two forms: its syntax
// filled with its text. `compact_text()` gives a piece per run of syntax
// and per text, each distinct text written once even where the payload
// holds it twice ("text" and "raw"): a binding that turns each piece into
// a string of its own and joins them in `order` so holds the answer once
// more, not three times. `compact_string()` gives the same text in one
// string, for a payload short enough that holding it whole once more
// costs less than the pieces' strings (`kOneStringPartialBytes`, against
// `shared_bytes()`). `filled_payload()` builds the value (the text twice
// when "raw" is shared); `PartialEntry::with_payload(f)` calls `f` with the
// payload of either kind. All may throw `std::bad_alloc` (the entry is
// unchanged then).
//
//   // "text" and "raw" share "Hello", the delta is "lo":
//   const TextPartialEntry& text = std::get<TextPartialEntry>(entry.partial);
//   JsonTextPieces t = text.compact_text();
//   // t.pieces: {"text":   "Hello"   ,"raw":   ,"delta":   "lo"   ,"segment":0}
//   // t.order:  0, 1, 2, 1, 3, 4, 5
//   // joined:   {"text":"Hello","raw":"Hello","delta":"lo","segment":0}
//   text.compact_string() == the joined text above
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "block-intents/intent_kind.h"
#include "block-intents/partials.h"
#include "json/json.h"
#include "json/writer.h"

namespace orvalin {

// The text that the "response_text" partials of one segment waiting for the
// handler share: the newest of their texts, which each earlier one begins
// with. Replaced by the thread that drives the orchestrator while the
// delivery reads it, hence its own lock (taken for the copy of the pointer
// only).
class SharedPartialText {
 public:
  explicit SharedPartialText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::shared_ptr<const std::string> get() const;
  // The text before is let go outside the lock (unless a delivery still
  // reads it).
  void set(std::shared_ptr<const std::string> text);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const std::string> text_;
};

// A JSON text in pieces: the concatenation of `pieces[order[0]]`,
// `pieces[order[1]]`, ... A piece the text holds twice is kept once.
struct JsonTextPieces {
  std::vector<std::string> pieces;
  std::vector<std::size_t> order;
};

// Below this size of its shared texts, a text partial's compact text is
// made in one string (`TextPartialEntry::compact_string`).
inline constexpr std::size_t kOneStringPartialBytes = 64 * 1024;

// The compact text of a text partial's payload with its texts left out
// (`write_compact` with holes: "text", "delta", and "raw" when shared),
// written once from a payload of its form and used by every entry of that
// form, member for member and type for type (`fits`): the partials of a
// growing answer differ in their texts alone, so their syntax is written
// once per segment, not once per partial. Made by the thread that drives
// the orchestrator and never changed after, so the delivery reads it
// without a lock.
//   auto syntax = PartialSyntax::of(form, true);
//   syntax->text    {"partial":true,...,"text":,"raw":,"delta":}
//   syntax->holes   where "text", "raw" and "delta" go, in text order
struct PartialSyntax {
  // A payload of the form, its left-out members empty strings.
  Json form;
  bool raw_shared = false;
  std::string text;
  std::vector<JsonHole> holes;

  // `form` has string members "text" and "delta", and "raw" when
  // `raw_shared`. May throw `std::bad_alloc`.
  static std::shared_ptr<const PartialSyntax> of(Json form, bool raw_shared);
  // Whether `payload` writes as this one's form: the same members in the
  // same order, of the same types and values (a float equal to an
  // integer, or -0.0 to 0.0, writes otherwise).
  bool fits(const Json& payload, bool raw_shared) const;
};

struct TextPartialEntry {
  // The segment whose deltas and shared text it follows.
  std::uint64_t segment = 0;
  // Never null.
  std::shared_ptr<const SharedPartialText> shared;
  std::size_t text_length = 0;
  std::size_t delta_from = 0;
  // Never null.
  std::shared_ptr<const PartialSyntax> syntax;

  Json filled_payload() const;
  JsonTextPieces compact_text() const;
  std::string compact_string() const;
  // The bytes of the texts it fills in ("raw" being the text again when
  // shared).
  std::size_t shared_bytes() const { return text_length * (syntax->raw_shared ? 2 : 1); }
};

struct PartialEntry {
  IntentId id;
  std::variant<JsonPartial, TextPartialEntry> partial;

  // The payload whole: a JSON partial's copied, a text partial's filled in.
  Json filled_payload() const;
  // Calls `f` with the payload: a JSON partial's own, a text partial's
  // filled in.
  template <class F>
  void with_payload(F&& f) const {
    if (const JsonPartial* json = std::get_if<JsonPartial>(&partial)) {
      f(static_cast<const Json&>(json->payload));
      return;
    }
    const Json whole = std::get<TextPartialEntry>(partial).filled_payload();
    f(whole);
  }
};

}  // namespace orvalin
