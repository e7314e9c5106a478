// One partial intent as the engine keeps it until the partial handler has
// it, and the two forms in which the handler reads its payload.
//
// Shared text. A "response_text" partial of text T is kept
// (`make_partial_intent_callback`, engine/internal/orchestrator_callbacks.h)
// without a text of its own: its "text" and "delta" members (and "raw",
// when that equals T) hold empty strings, in their places, and `shared`
// holds the text, of which T is the first `text_length` bytes and the
// delta the bytes from `delta_from`. As they leave the outbox, the
// partials of one segment join one shared text (`share_partial_texts`), so
// while the handler falls behind a growing answer, its pending partials
// hold one copy of the answer, not one each. Any other partial keeps its
// whole payload in `payload`, and `shared` is null.
//
// Reading. `with_payload(f)` calls `f` with the payload as a `Json`: the
// entry's own when nothing is shared, else a copy with the texts filled in
// (the whole text twice when "raw" is shared). `compact_text()` gives the
// payload's compact JSON text (json/writer.h's `write_compact` of that
// value, byte for byte) without building the value: the compact writer
// writes the payload with its shared members left out (`write_compact`
// with holes; once for all the entries of one form, `PartialSyntax`),
// and the text fills them; a piece per run of JSON syntax and per shared
// text, each distinct text written once even where the payload holds it
// twice ("text" and "raw"). A binding that turns each piece into a
// string of its own and joins them in `order` so holds the answer once
// more, not three times. `compact_string()` gives the same text in one
// string, for a payload short enough that holding it whole once more
// costs less than the pieces' strings (`kOneStringPartialBytes`,
// `compact_size()` being the size of that text). All may throw
// `std::bad_alloc` (the entry is unchanged then).
//
//   // "text" and "raw" share "Hello", the delta is "lo":
//   JsonTextPieces t = entry.compact_text();
//   // t.pieces: {"text":   "Hello"   ,"raw":   ,"delta":   "lo"   ,"segment":0}
//   // t.order:  0, 1, 2, 1, 3, 4, 5
//   // joined:   {"text":"Hello","raw":"Hello","delta":"lo","segment":0}
//   entry.compact_string() == the joined text above
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "block-intents/intent_kind.h"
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

// Below this size of its shared texts, a partial's compact text is made
// in one string (`PartialEntry::compact_string`).
inline constexpr std::size_t kOneStringPartialBytes = 64 * 1024;

// The compact text of a shared-form payload with its shared members left
// out (`write_compact` with holes: "text", "delta", and "raw" when
// shared), written once from the payload it keeps and used by every entry
// whose payload is that one, member for member and type for type
// (`fits`): the partials of a growing answer differ in their texts alone,
// so their syntax is written once per segment, not once per partial.
// Made by the thread that drives the orchestrator and never changed
// after, so the delivery reads it without a lock.
//   auto syntax = PartialSyntax::of(entry.payload, entry.raw_shared);
//   syntax->text    {"partial":true,...,"text":,"raw":,"delta":}
//   syntax->holes   where "text", "raw" and "delta" go, in text order
struct PartialSyntax {
  Json payload;
  bool raw_shared = false;
  std::string text;
  std::vector<JsonHole> holes;

  // May throw `std::bad_alloc`.
  static std::shared_ptr<const PartialSyntax> of(const Json& payload, bool raw_shared);
  // Whether `payload` writes as this one's: the same members in the same
  // order, of the same types and values (a float equal to an integer, or
  // -0.0 to 0.0, writes otherwise).
  bool fits(const Json& payload, bool raw_shared) const;
};

struct PartialEntry {
  IntentId id;
  Json payload;
  std::shared_ptr<const SharedPartialText> shared = nullptr;
  std::size_t text_length = 0;
  std::size_t delta_from = 0;
  bool raw_shared = false;
  // The payload's syntax, when written already (shared form only); else
  // `compact_text` and `compact_string` write it.
  std::shared_ptr<const PartialSyntax> syntax = nullptr;

  // The payload as the entry reads it: its syntax's, which writes alike,
  // when it has one, else its own.
  const Json& form() const { return syntax ? syntax->payload : payload; }
  // Lets go of the entry's own payload when its syntax holds the form
  // (`form()` reads it there from then on): the thread that made the
  // payload frees it before the entry goes to the thread that delivers
  // it, and the allocator hands the room to the next partial's payload.
  void leave_payload() {
    if (syntax) Json().swap(payload);
  }

  template <class F>
  void with_payload(F&& f) const {
    if (!shared) {
      f(static_cast<const Json&>(payload));
      return;
    }
    const Json whole = filled_payload();
    f(whole);
  }

  // The payload with its shared texts filled in.
  Json filled_payload() const;
  JsonTextPieces compact_text() const;
  std::string compact_string() const;
  // The bytes of the texts the entry shares (0 when it shares none).
  std::size_t shared_bytes() const { return shared ? text_length * (raw_shared ? 2 : 1) : 0; }
};

}  // namespace orvalin
