#include "block-intents/orchestrator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "json/value_helpers.h"
#include "block-parser/text_filter.h"
#include "json/utf8.h"
#include "json/writer.h"

namespace orvalin {
namespace {

bool starts_with_bracket(const Block& b) { return !b.raw.empty() && b.raw.front() == '['; }

// What a block's reading depends on: kind, name, id and content.
bool reads_alike(const Block& a, const Block& b) {
  return a.kind == b.kind && a.content == b.content && a.name == b.name && a.c_id == b.c_id;
}

// A hash of what `reads_alike` compares. With `whole` the content is
// hashed whole; otherwise from its length and ends only, so that the
// content of the open block, which grows at the end of the tail, is not
// read whole on every pass (blocks of one length with the same ends share
// such a hash and are told apart by `reads_alike`).
std::size_t reading_identity(const Block& b, bool whole) {
  constexpr std::size_t kEnds = 32;
  const std::hash<std::string_view> hash;
  std::size_t h = static_cast<std::size_t>(b.kind) * 2 + (whole ? 1 : 0);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(b.name ? hash(*b.name) : 1);
  mix(b.c_id ? hash(*b.c_id) : 2);
  const std::string_view c = b.content;
  mix(c.size());
  if (whole || c.size() <= 2 * kEnds) {
    mix(hash(c));
  } else {
    mix(hash(c.substr(0, kEnds)));
    mix(hash(c.substr(c.size() - kEnds)));
  }
  return h;
}

// The names of the intents delivered by kind rather than by block: the
// fallback's and the held-back schema's.
const std::string& response_text_name() {
  static const std::string name(intent_kind_name(IntentKind::ResponseText));
  return name;
}

const std::string& response_schema_name() {
  static const std::string name(intent_kind_name(IntentKind::ResponseSchema));
  return name;
}

// What the dedup store keeps of a partial kept after the pass.
PartialText stored_text(const Block& block, const PartialIntent& partial) {
  if (const TextPartial* text = std::get_if<TextPartial>(&partial)) return PartialText::of(*text);
  return PartialText::of_partial(block, std::get<JsonPartial>(partial).payload);
}

// The text partial of a block's partial, or null.
const TextPartial* text_partial_of(const std::optional<PartialIntent>& partial) {
  return partial ? std::get_if<TextPartial>(&*partial) : nullptr;
}

// Blocks a streaming pass keeps room for in its vectors between passes.
constexpr std::size_t kKeptPassRoom = 16;

// Bytes of room a container keeps across `reset` for the next answer. A
// container that a long answer made larger gives its room back, so an idle
// orchestrator holds little whatever the size of its last answer.
constexpr std::size_t kKeptTurnRoom = 64 * 1024;

// Empties `c`, giving its room back when that is over `kKeptTurnRoom`
// (`clear` alone keeps the room of a string or vector, and the buckets of
// a hash table).
template <class C>
void empty_with_small_room(C& c) {
  std::size_t room = 0;
  if constexpr (requires { c.bucket_count(); }) {
    room = c.bucket_count() * sizeof(void*);
  } else {
    room = c.capacity() * sizeof(typename C::value_type);
  }
  if (room > kKeptTurnRoom) {
    C().swap(c);
  } else {
    c.clear();
  }
}

// Leaves `value` as a fresh one and frees what it held. Assigning a fresh
// value does not free: a string assigned an empty one keeps its buffer.
template <class T>
void release(T& value) {
  [[maybe_unused]] T old = std::move(value);
  value = T();
}

}  // namespace

void BlockOrchestrator::register_intent(std::string name) { registered_intents_.insert(std::move(name)); }

void BlockOrchestrator::on_intent_ready(IntentCallback callback) { on_ready_ = std::move(callback); }

void BlockOrchestrator::on_intent_partial(PartialCallback callback) { on_partial_ = std::move(callback); }

IntentShapes& BlockOrchestrator::own_shapes() {
  // Held elsewhere too: those holders keep the shapes as they are. Only
  // this orchestrator copies its pointer, under its owner's lock, so a
  // count of one cannot grow meanwhile.
  if (!shapes_) {
    shapes_ = std::make_shared<IntentShapes>();  // moved from
  } else if (shapes_.use_count() != 1) {
    shapes_ = std::make_shared<IntentShapes>(*shapes_);
  }
  return *shapes_;
}

void BlockOrchestrator::share_shapes(std::shared_ptr<const IntentShapes> shapes) {
  // Made by an orchestrator, never const itself: `own_shapes` copies it
  // before any change while another holder is left.
  shapes_ = std::const_pointer_cast<IntentShapes>(std::move(shapes));
  drop_settled();
}

void BlockOrchestrator::register_tool_shape(std::string_view name, const Json& params, const DeclaredTypes* types) {
  own_shapes().register_tool_shape(name, params, types);
  drop_settled();
}

void BlockOrchestrator::register_workflow_shape(std::string_view name, const Json& params,
                                                const DeclaredTypes* types) {
  own_shapes().register_workflow_shape(name, params, types);
  drop_settled();
}

void BlockOrchestrator::register_helper_shape(std::string_view name, const Json* input, const DeclaredTypes* types) {
  own_shapes().register_helper_shape(name, input, types);
  drop_settled();
}

void BlockOrchestrator::register_custom_intent_shape(std::string_view name, const Json& fields,
                                                     const DeclaredTypes* types) {
  own_shapes().register_custom_intent_shape(name, fields, types);
  drop_settled();
}

void BlockOrchestrator::register_output_shape(const Json& output, const DeclaredTypes* types) {
  own_shapes().register_output_shape(output, types);
  drop_settled();
}

void BlockOrchestrator::register_component_shape(const ComponentIR& component, const DeclaredTypes* types) {
  orvalin::register_component_shape(own_shapes(), component, types);
  drop_settled();
}

void BlockOrchestrator::write(std::string_view chunk) {
  if (const void* p = memrchr(chunk.data(), ']', chunk.size())) {
    last_close_ = buffer_.size() + static_cast<std::size_t>(static_cast<const char*>(p) - chunk.data());
  }
  buffer_.append(chunk);
  if (partials_wanted_) {
    pass_state_ = kPassStateHeld;
    streaming_pass();
  }
}

// The partial state (stored partials, settled partials, the fallback's
// stripped text) is dropped both ways: while partials are off no pass keeps
// it, and turning them on reads the text so far again, once.
void BlockOrchestrator::want_partials(bool wanted) {
  if (wanted == partials_wanted_) return;
  partials_wanted_ = wanted;
  last_partial_payloads_.clear();
  stripped_ = StrippedText{};
  fallback_seen_.reset();
  drop_settled();
  if (wanted && !buffer_.empty()) {
    pass_state_ = kPassStateHeld;
    streaming_pass();
  }
}

Json BlockOrchestrator::end() {
  final_pass();
  return Json();
}

std::string BlockOrchestrator::lend_text() { return std::exchange(buffer_, std::string()); }

void BlockOrchestrator::give_text_back(std::string text) { buffer_ = std::move(text); }

void BlockOrchestrator::reset() {
  // The texts read from a long answer (the fallback's stripped text, the
  // scanner's pending free text, the growing block's readings) are freed
  // with it; after a short one their room is kept for the next.
  const bool long_answer = buffer_.capacity() > kKeptTurnRoom;
  empty_with_small_room(buffer_);
  last_close_ = std::string::npos;
  empty_with_small_room(emitted_ready_keys_);
  release(long_ready_keys_);
  empty_with_small_room(last_partial_payloads_);
  if (long_answer) {
    release(stripped_);
  } else {
    stripped_ = StrippedText{};
  }
  fallback_seen_.reset();
  drop_settled();
  if (long_answer) {
    release(cursor_);
    release(growing_);
  }
  empty_with_small_room(settled_);
  empty_with_small_room(settled_by_key_);
  empty_with_small_room(cached_readings_);
  empty_with_small_room(compact_scratch_);
}

// Everything here is a cache of the streaming passes or their dedup store:
// dropped, the next pass (or the final one) reads the text from its start.
// Freed, not cleared: a cleared string or table keeps its room.
void BlockOrchestrator::release_streaming_state() {
  // Only a streaming pass fills any of it: with none since the last
  // release, all of it is fresh already.
  if (pass_state_ == 0) return;
  release(last_partial_payloads_);
  release(stripped_);
  fallback_seen_.reset();
  drop_settled();
  release(cursor_);
  release(growing_);
  release(settled_);
  release(settled_by_key_);
  release(always_);
  release(unsettled_singles_);
  release(settled_registry_);
  release(cached_readings_);
  release(pass_blocks_);
  release(pass_tail_);
  release(pass_tail_keys_);
  release(pass_touched_);
  release(pass_visit_);
  release(compact_scratch_);
  pass_state_ = 0;
}

// The settled state only caches what a full re-read would compute again, so
// dropping it changes no result: the next pass reads the whole text.
void BlockOrchestrator::drop_settled() {
  // Only a streaming pass settles or caches: with none since the last drop,
  // all of it is as this leaves it.
  if ((pass_state_ & kPassStateSettled) == 0) return;
  pass_state_ &= ~kPassStateSettled;
  cursor_ = ScanCursor{};
  settled_.clear();
  settled_by_key_.clear();
  always_.clear();
  unsettled_singles_.clear();
  last_settled_schema_.reset();
  has_settled_render_ = false;
  settled_registry_.clear();
  cached_readings_.clear();
  growing_ = GrowingReading{};
  last_registry_.reset();
  pass_blocks_.clear();
  pass_tail_.clear();
}

// Settled blocks all start with "[", so the whole text's filter is on once
// there is one; otherwise the blocks of the tail decide.
void BlockOrchestrator::filter_tail(std::vector<Block>& blocks, std::size_t* settled) const {
  bool bracketed = !settled_.empty();
  for (const Block& b : blocks) bracketed = bracketed || starts_with_bracket(b);
  if (!bracketed) return;
  std::size_t kept = 0;
  std::size_t kept_settled = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!starts_with_bracket(blocks[i])) continue;
    if (settled != nullptr && i < *settled) ++kept_settled;
    if (kept != i) blocks[kept] = std::move(blocks[i]);
    ++kept;
  }
  blocks.resize(kept);
  if (settled != nullptr) *settled = kept_settled;
}

// The reading of each tail block: that of an equal block earlier in the
// pass, or of an equal block of the previous pass's tail, else read anew
// (only a block whose body grew misses: the open one). Readings depend on
// nothing but the block, so where one comes from changes nothing. Both
// searches go through an index by identity: the pass's lists one block per
// distinct reading, the cache's the readings not yet taken, so equal blocks
// find theirs at the first try however many there are. Every block but the
// last is hashed whole, so blocks that differ only inside share no
// identity; the last, mostly the open one, is hashed by its ends.
//
// A pass mostly has one tail block (the open one) and as few cached
// readings: the indexes would then cost more in allocations than they
// save, so up to `kLinearReadings` blocks and readings in all the same
// searches go through the lists themselves, in the same order.
void BlockOrchestrator::read_tail(std::vector<TailBlock>& tail) {
  constexpr std::size_t kLinearReadings = 8;
  if (tail.size() + cached_readings_.size() <= kLinearReadings) {
    std::array<bool, kLinearReadings> listed{};  // the first block of its reading in the pass
    std::array<bool, kLinearReadings> taken{};   // a cached reading taken by an earlier block
    for (std::size_t i = 0; i < tail.size(); ++i) {
      TailBlock& t = tail[i];
      t.identity = reading_identity(t.block, i + 1 < tail.size());
      std::size_t earlier = 0;
      while (earlier < i && !(listed[earlier] && tail[earlier].identity == t.identity &&
                              reads_alike(tail[earlier].block, t.block))) {
        ++earlier;
      }
      if (earlier < i) {
        t.reading = tail[earlier].reading;
        continue;
      }
      listed[i] = true;
      std::size_t cached = 0;
      while (cached < cached_readings_.size() &&
             (taken[cached] || cached_readings_[cached].identity != t.identity ||
              !reads_alike(cached_readings_[cached].block, t.block))) {
        ++cached;
      }
      if (cached < cached_readings_.size()) {
        taken[cached] = true;
        t.reading = std::move(cached_readings_[cached].reading);
        continue;
      }
      t.reading = read_block(t.block, *shapes_, &growing_);
    }
    return;
  }
  std::unordered_map<std::size_t, std::vector<std::size_t>> cached_index;
  for (std::size_t i = cached_readings_.size(); i > 0; --i) {
    cached_index[cached_readings_[i - 1].identity].push_back(i - 1);
  }
  std::unordered_map<std::size_t, std::vector<std::size_t>> pass_index;

  for (std::size_t i = 0; i < tail.size(); ++i) {
    TailBlock& t = tail[i];
    t.identity = reading_identity(t.block, i + 1 < tail.size());
    std::vector<std::size_t>& same = pass_index[t.identity];
    const auto earlier = std::find_if(same.begin(), same.end(),
                                      [&](std::size_t j) { return reads_alike(tail[j].block, t.block); });
    if (earlier != same.end()) {
      t.reading = tail[*earlier].reading;
      continue;
    }
    same.push_back(i);
    if (auto cached = cached_index.find(t.identity); cached != cached_index.end()) {
      // Candidates are taken from the back: the earliest block first.
      std::vector<std::size_t>& candidates = cached->second;
      const auto match = std::find_if(candidates.rbegin(), candidates.rend(), [&](std::size_t j) {
        return reads_alike(cached_readings_[j].block, t.block);
      });
      if (match != candidates.rend()) {
        t.reading = std::move(cached_readings_[*match].reading);
        candidates.erase(std::next(match).base());
        continue;
      }
    }
    t.reading = read_block(t.block, *shapes_, &growing_);
  }
}

// The tail blocks from `from` on (those that did not settle) and their
// readings, for the next pass.
void BlockOrchestrator::keep_readings(std::vector<TailBlock>& tail, std::size_t from) {
  cached_readings_.clear();
  for (std::size_t i = from; i < tail.size(); ++i) {
    TailBlock& t = tail[i];
    if (t.reading_spent) continue;
    cached_readings_.push_back(CachedReading{std::move(t.block), std::move(t.reading), t.identity});
  }
}

// Stores the text under the key; true when it equals the text stored there.
// A text passed as an lvalue is copied only when it is stored.
template <class Text>
bool BlockOrchestrator::store_partial(const std::string& key, Text&& text) {
  auto it = last_partial_payloads_.find(key);
  if (it == last_partial_payloads_.end()) {
    last_partial_payloads_.emplace(key, std::forward<Text>(text));
    return false;
  }
  if (it->second == text) return true;
  it->second = std::forward<Text>(text);
  return false;
}

// A partial kept after the pass (a settled block's): a JSON partial's
// payload is copied, a text partial's shared text is not.
void BlockOrchestrator::emit_partial(const std::string& name, const PartialIntent& partial, const std::string& key,
                                     const PartialText& text) {
  if (store_partial(key, text)) return;
  if (on_partial_) on_partial_(name, partial);
}

// A partial that is not kept after the pass is handed over, not copied.
void BlockOrchestrator::emit_partial(const std::string& name, PartialIntent&& partial, const std::string& key,
                                     PartialText&& text) {
  if (store_partial(key, std::move(text))) return;
  if (on_partial_) on_partial_(name, std::move(partial));
}

// The partial of a tail block that is not kept after the pass: its text
// for the dedup store is taken from the payload as it is compared and
// stored, and the payload is handed over.
void BlockOrchestrator::emit_block_partial(const std::string& name, JsonPartial&& partial, const std::string& key,
                                           const Block& block) {
  auto it = last_partial_payloads_.find(key);
  if (it == last_partial_payloads_.end()) {
    last_partial_payloads_.emplace(key, PartialText::of_partial(block, partial.payload));
  } else if (it->second.update(block, partial.payload, compact_scratch_)) {
    return;
  }
  if (on_partial_) on_partial_(name, std::move(partial));
}

// The partial of the open text block (`text_block_partial`'s), its text
// shared: stored as that text, and handed over with it.
void BlockOrchestrator::emit_text_partial(const std::string& name, TextPartial&& partial, const std::string& key) {
  auto it = last_partial_payloads_.find(key);
  if (it == last_partial_payloads_.end()) {
    last_partial_payloads_.emplace(key, PartialText::of(partial));
  } else if (it->second.update_text(partial.segment, partial.text)) {
    return;
  }
  if (on_partial_) on_partial_(name, std::move(partial));
}

void BlockOrchestrator::emit_ready(const std::string& name, Json payload) {
  // A long key is read from the payload into its digest, in pieces.
  const std::size_t key_size = ready_key_size(name, payload);
  if (key_size > kKeptTurnRoom) {
    const ReadyKeyDigest digest = ready_key_digest(name, payload);
    if (std::find(long_ready_keys_.begin(), long_ready_keys_.end(), digest) != long_ready_keys_.end()) return;
    if (!on_ready_) return;
    on_ready_(name, std::move(payload));
    long_ready_keys_.push_back(digest);
    return;
  }
  std::string key = ready_key(name, payload, key_size);
  if (emitted_ready_keys_.contains(key)) return;
  if (!on_ready_) return;
  on_ready_(name, std::move(payload));
  emitted_ready_keys_.insert(std::move(key));
}

void BlockOrchestrator::refresh_single(const std::string& key) {
  auto it = settled_by_key_.find(key);
  if (it == settled_by_key_.end() || it->second.size() != 1) return;
  const std::size_t index = it->second.front();
  const Settled& s = settled_[index];
  if (s.dynamic) return;  // visited on every pass anyway
  auto stored = last_partial_payloads_.find(key);
  if (stored == last_partial_payloads_.end() || stored->second != s.partial_text) {
    unsettled_singles_.insert(index);
  } else {
    unsettled_singles_.erase(index);
  }
}

void BlockOrchestrator::streaming_pass() {
  ResumedScan scan = resume_scan(buffer_, cursor_, last_close_, !settled_.empty(), std::move(pass_blocks_));
  std::vector<Block>& blocks = pass_blocks_;
  blocks = std::move(scan.blocks);
  std::size_t settle_count = scan.settled;
  filter_tail(blocks, &settle_count);
  if (settled_.empty() && blocks.empty()) {
    streaming_fallback();
    return;
  }
  fallback_seen_.reset();

  const std::size_t base = settled_.size();
  // The pass's vectors keep their room from pass to pass
  // (`release_pass_room`).
  std::vector<TailBlock>& tail = pass_tail_;
  tail.clear();
  tail.reserve(blocks.size());
  bool need_registry = has_settled_render_;
  for (Block& b : blocks) {
    if (b.kind == BlockKind::RenderComponent) need_registry = true;
    tail.push_back(TailBlock{std::move(b), {}, std::nullopt, {}, 0, false});
  }
  read_tail(tail);

  ComponentRegistry registry;
  bool registry_changed = false;
  if (need_registry) {
    registry = settled_registry_;
    for (const TailBlock& t : tail) {
      if (std::optional<Json> entry = component_registry_entry(t.block, t.reading, *shapes_, false)) {
        registry.put(*t.block.c_id, std::move(*entry));
      }
    }
    registry_changed = !last_registry_ || !(*last_registry_ == registry);
  }

  for (std::size_t i = 0; i < tail.size(); ++i) {
    TailBlock& t = tail[i];
    // The last block, when it does not settle, is mostly the open one,
    // whose reading the next pass cannot use: its text or arguments move
    // into its partial. Should the block stay as it is, the next pass
    // reads it again.
    const bool spent = i + 1 == tail.size() && i >= settle_count;
    if (t.block.kind == BlockKind::ResponseText) {
      // A text block's partial is its text, made once; its payload is
      // written by whoever wants it.
      std::optional<TextPartial> p = spent ? spent_text_partial(t.block, std::move(t.reading), base + i)
                                           : text_block_partial(t.block, t.reading, base + i);
      if (p) t.partial.emplace(std::move(*p));
    } else {
      std::optional<Json> payload =
          spent ? spent_block_payload(t.block, std::move(t.reading), *shapes_, registry, base + i, false)
                : block_payload(t.block, t.reading, *shapes_, registry, base + i, false);
      if (payload) t.partial.emplace(JsonPartial{std::move(*payload)});
    }
    t.reading_spent = spent;
    // Partials kept after the pass keep their text; the others make theirs
    // as they are stored (`emit_block_partial`, `emit_text_partial`).
    if (t.partial && (i < settle_count || t.block.kind == BlockKind::Schema)) {
      t.partial_text = stored_text(t.block, *t.partial);
    }
  }

  // Keys of the partials this pass delivers or drops as repeated: of
  // settled blocks and of `tail_keys`, neither of which moves before the
  // keys are read.
  std::vector<const std::string*>& touched = pass_touched_;
  touched.clear();

  // Settled blocks whose partial may be delivered again, in text order.
  std::vector<std::size_t>& visit = pass_visit_;
  visit.clear();
  std::set_union(always_.begin(), always_.end(), unsettled_singles_.begin(), unsettled_singles_.end(),
                 std::back_inserter(visit));
  for (std::size_t index : visit) {
    Settled& s = settled_[index];
    if (s.dynamic && registry_changed) {
      s.partial.emplace(JsonPartial{*block_payload(s.block, s.reading, *shapes_, registry, index, false)});
      s.partial_text = stored_text(s.block, *s.partial);
    }
    emit_partial(s.intent, *s.partial, s.partial_key, s.partial_text);
    touched.push_back(&s.partial_key);
  }

  std::optional<std::size_t> tail_schema;
  std::vector<std::string>& tail_keys = pass_tail_keys_;
  tail_keys.resize(tail.size());
  for (std::string& key : tail_keys) key.clear();
  for (std::size_t i = 0; i < tail.size(); ++i) {
    TailBlock& t = tail[i];
    if (!t.partial) continue;
    if (t.block.kind == BlockKind::Schema) {
      tail_schema = i;
      continue;
    }
    const std::string name = intent_name_of(t.block);
    tail_keys[i] = partial_key(name, *t.partial);
    if (i < settle_count) {
      emit_partial(name, *t.partial, tail_keys[i], t.partial_text);
    } else if (TextPartial* text = std::get_if<TextPartial>(&*t.partial)) {
      emit_text_partial(name, std::move(*text), tail_keys[i]);
    } else {
      emit_block_partial(name, std::move(std::get<JsonPartial>(*t.partial)), tail_keys[i], t.block);
    }
    touched.push_back(&tail_keys[i]);
  }

  const std::string& schema = response_schema_name();
  if (tail_schema) {
    TailBlock& t = tail[*tail_schema];
    tail_keys[*tail_schema] = partial_key(schema, *t.partial);
    emit_partial(schema, *t.partial, tail_keys[*tail_schema], t.partial_text);
    touched.push_back(&tail_keys[*tail_schema]);
  } else if (last_settled_schema_) {
    const Settled& s = settled_[*last_settled_schema_];
    emit_partial(schema, *s.partial, s.partial_key, s.partial_text);
    touched.push_back(&s.partial_key);
  }

  for (const std::string* key : touched) refresh_single(*key);
  if (need_registry) last_registry_ = std::move(registry);

  // The blocks before the cursor read the same in every longer text.
  settle(tail, settle_count);
  keep_readings(tail, settle_count);
  release_pass_room();
}

// What the pass's vectors still hold is dropped; their room stays for the
// next pass unless a pass over many blocks made it large.
void BlockOrchestrator::release_pass_room() {
  if (pass_tail_.capacity() > kKeptPassRoom) {
    pass_blocks_ = {};
    pass_tail_ = {};
    pass_tail_keys_ = {};
    pass_touched_ = {};
    pass_visit_ = {};
    return;
  }
  pass_blocks_.clear();
  pass_tail_.clear();
}

void BlockOrchestrator::advance_stripped() {
  // The fallback reads the text without a cut character, as the scanner.
  StripState state{stripped_.pos, stripped_.skipping};
  strip_protocol_fragments_from(without_cut_character(buffer_), state, stripped_.out);
  stripped_.pos = state.pos;
  stripped_.skipping = state.skipping;
}

// The no-block fallback of a streaming pass. The stripped text of the buffer
// is kept as the buffer grows (`stripped_`), with its trim positions, so a
// pass costs the new text plus the payload it builds; a pass whose stripped
// text is the previous pass's delivers nothing and builds nothing.
void BlockOrchestrator::streaming_fallback() {
  if (!registered_intents_.contains(response_text_name())) {
    fallback_seen_.reset();
    return;
  }
  advance_stripped();
  StrippedText& s = stripped_;
  const std::string_view text = without_cut_character(buffer_);
  // The few bytes not stripped for good are stripped on their own, without
  // an end that may still grow into a marker. Such an end is shorter than
  // what `advance_stripped` leaves undecided, so it lies after `s.pos`.
  const std::size_t end = text.size() - marker_tail_length(text);
  const std::string rest = s.pos < end ? strip_protocol_fragments(text.substr(s.pos, end - s.pos)) : std::string();
  const std::size_t committed = s.out.size();
  if (fallback_seen_ && fallback_seen_->first == committed && fallback_seen_->second == rest) return;
  fallback_seen_.emplace(committed, rest);

  // Trim positions of the committed text, then of it with the rest.
  auto lead_from = [](std::string_view all, std::size_t b) {
    while (std::size_t n = text::whitespace_at(all, b)) b += n;
    return b;
  };
  auto trail_from = [](std::string_view all, std::size_t e, std::size_t floor, std::size_t size_at,
                       std::size_t trail_at) {
    while (e > floor) {
      if (e == size_at && size_at > 0) return std::max(trail_at, floor);
      const std::size_t n = text::whitespace_before(all, e);
      if (n == 0) break;
      e -= n;
    }
    return e;
  };
  {
    const std::string_view all = s.out;
    // Everything before `lead` is blank for good; the character at it is
    // looked at again, since bytes still to come may complete it.
    std::size_t b = lead_from(all, s.lead);
    s.trail = trail_from(all, all.size(), b, s.trail_size, s.trail);
    s.trail_size = all.size();
    s.lead = b;
  }
  s.out += rest;
  const std::string_view all = s.out;
  const std::size_t b = lead_from(all, std::min(s.lead, committed));
  const std::size_t e = trail_from(all, all.size(), b, committed, s.trail);
  const std::string_view trimmed = e > b ? all.substr(b, e - b) : std::string_view();
  std::optional<TextPartial> partial;
  // The text is made once: the stored partial and the one handed over
  // share it.
  if (!trimmed.empty() && !is_marker_fragment(trimmed)) partial = fallback_partial(trimmed);
  s.out.resize(committed);
  if (!partial) return;
  const std::string& name = response_text_name();
  PartialText stored = PartialText::of(*partial);
  emit_partial(name, PartialIntent(std::move(*partial)), name, std::move(stored));
}

void BlockOrchestrator::settle(std::vector<TailBlock>& tail, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    TailBlock& t = tail[i];
    Settled s;
    s.intent = intent_name_of(t.block);
    s.dynamic = t.block.kind == BlockKind::RenderComponent;
    if (t.block.kind == BlockKind::Component) {
      s.registry_entry = component_registry_entry(t.block, t.reading, *shapes_, false);
    }
    if (t.partial) {
      s.partial_key = partial_key(s.intent, *t.partial);
      s.partial_text = std::move(t.partial_text);
      s.partial = std::move(t.partial);
    }
    s.block = std::move(t.block);
    s.reading = std::move(t.reading);
    // A text block's partial holds its text (mostly the reading's, which
    // only a final pass reads again): the reading gives its own up.
    if (const TextPartial* text = text_partial_of(s.partial); text != nullptr && *text->text == s.reading.text) {
      release(s.reading.text);
      s.text_in_partial = true;
    }
    add_settled(std::move(s));
  }
}

void BlockOrchestrator::add_settled(Settled s) {
  const std::size_t index = settled_.size();
  if (s.registry_entry) settled_registry_.put(*s.block.c_id, *s.registry_entry);
  if (s.dynamic) has_settled_render_ = true;
  const bool schema = s.block.kind == BlockKind::Schema;
  const bool has_partial = s.partial.has_value();
  const bool dynamic = s.dynamic;
  const std::string key = s.partial_key;
  settled_.push_back(std::move(s));
  if (!has_partial) return;
  if (schema) {
    last_settled_schema_ = index;
    return;
  }
  std::vector<std::size_t>& same = settled_by_key_[key];
  same.push_back(index);
  if (dynamic) always_.insert(index);
  if (same.size() == 2) {
    unsettled_singles_.erase(same.front());
    always_.insert(same.front());
    always_.insert(index);
  } else if (same.size() > 2) {
    always_.insert(index);
  } else {
    refresh_single(key);
  }
}

// The reading of a settled block as it was read, its text back from its
// partial where it went (`text_in_partial`).
BlockReading BlockOrchestrator::settled_reading(const Settled& s) const {
  BlockReading reading = s.reading;
  if (s.text_in_partial) reading.text = *text_partial_of(s.partial)->text;
  return reading;
}

void BlockOrchestrator::final_pass() {
  // A finished answer keeps what a write held back as free text, and a
  // character cut by its end as U+FFFD.
  // The buffer is read in place unless it ends inside a character.
  std::string with_replacement;
  std::string_view text = buffer_;
  if (without_cut_character(buffer_).size() != buffer_.size()) {
    with_replacement = finished_text(buffer_);
    text = with_replacement;
  }
  std::vector<Block> tail_list = finish_scan(text, cursor_, !settled_.empty());
  filter_tail(tail_list, nullptr);
  if (settled_.empty() && tail_list.empty()) {
    if (!registered_intents_.contains(response_text_name())) return;
    std::optional<Json> payload = fallback_payload(text, true);
    if (!payload) return;
    emit_ready(response_text_name(), with_raw(std::move(*payload), text, true));
    return;
  }

  // Blocks that read alike give equal payloads in a final pass (one
  // registry serves them all), so equal ready keys: only the first of them
  // can be delivered, and the others are neither read nor built. Schema
  // blocks aside: the last of them is delivered, with its own raw text.
  // The firsts are found by identity; an answer of a few blocks (most)
  // searches them in a list on the stack, a longer one through an index.
  struct First {
    std::size_t identity;
    const Block* block;
    const BlockReading* reading;
  };
  constexpr std::size_t kListedFirsts = 8;
  const bool listed = settled_.size() + tail_list.size() <= kListedFirsts;
  std::array<First, kListedFirsts> listed_firsts;
  std::size_t listed_count = 0;
  std::unordered_map<std::size_t, std::vector<std::pair<const Block*, const BlockReading*>>> firsts;
  // The reading of an earlier block that reads as `b` does, or null (then
  // `b` and its reading are the first of their kind).
  auto earlier = [&](const Block& b, const BlockReading* reading) -> const BlockReading* {
    if (b.kind == BlockKind::Schema) return nullptr;
    const std::size_t identity = reading_identity(b, true);
    if (listed) {
      for (std::size_t i = 0; i < listed_count; ++i) {
        const First& first = listed_firsts[i];
        if (first.identity == identity && reads_alike(*first.block, b)) return first.reading;
      }
      listed_firsts[listed_count++] = First{identity, &b, reading};
      return nullptr;
    }
    auto& same = firsts[identity];
    for (const auto& [first, its_reading] : same) {
      if (reads_alike(*first, b)) return its_reading;
    }
    same.emplace_back(&b, reading);
    return nullptr;
  };
  std::vector<bool> settled_repeats(settled_.size());
  for (std::size_t i = 0; i < settled_.size(); ++i) {
    settled_repeats[i] = earlier(settled_[i].block, &settled_[i].reading) != nullptr;
  }

  // Readings of the tail blocks; settled blocks keep theirs.
  std::vector<BlockReading> tail_readings;
  tail_readings.reserve(tail_list.size());
  std::vector<const BlockReading*> tail_repeats(tail_list.size(), nullptr);
  bool need_registry = has_settled_render_;
  for (std::size_t i = 0; i < tail_list.size(); ++i) {
    const Block& b = tail_list[i];
    if (b.kind == BlockKind::RenderComponent) need_registry = true;
    BlockReading& reading = tail_readings.emplace_back();
    tail_repeats[i] = earlier(b, &reading);
    // A tail text block is read where its payload is built, from its
    // content taken (no later block is compared with it then).
    if (tail_repeats[i] == nullptr && b.kind != BlockKind::ResponseText) reading = read_block(b, *shapes_);
  }

  ComponentRegistry registry;
  if (need_registry) {
    for (const Settled& s : settled_) {
      if (std::optional<Json> entry = component_registry_entry(s.block, s.reading, *shapes_, true)) {
        registry.put(*s.block.c_id, std::move(*entry));
      }
    }
    for (std::size_t i = 0; i < tail_list.size(); ++i) {
      const BlockReading& reading = tail_repeats[i] != nullptr ? *tail_repeats[i] : tail_readings[i];
      if (std::optional<Json> entry = component_registry_entry(tail_list[i], reading, *shapes_, true)) {
        registry.put(*tail_list[i].c_id, std::move(*entry));
      }
    }
  }

  std::optional<std::pair<Json, const Block*>> deferred;
  // Settled blocks keep their readings for a later pass; those of the tail
  // are read again by any later pass, so theirs move into the payloads.
  // The tail's blocks are not read again either: a text block's content
  // becomes its text and a block's raw text its "_raw", without copies of
  // a long answer.
  auto handle = [&](const Block& block, BlockReading* tail_reading, const BlockReading& reading, std::size_t segment,
                    std::string* taken_raw) {
    std::optional<Json> payload =
        tail_reading != nullptr ? spent_block_payload(block, std::move(*tail_reading), *shapes_, registry, segment, true)
                                : block_payload(block, reading, *shapes_, registry, segment, true);
    if (!payload) return;
    if (block.kind == BlockKind::Schema) {
      deferred.emplace(std::move(*payload), &block);
      return;
    }
    const std::string name = intent_name_of(block);
    if (taken_raw != nullptr) {
      emit_ready(name, with_taken_raw(std::move(*payload), std::move(*taken_raw), true));
    } else {
      emit_ready(name, with_raw(std::move(*payload), block.raw, true));
    }
  };
  for (std::size_t i = 0; i < settled_.size(); ++i) {
    if (settled_repeats[i]) continue;
    const Settled& s = settled_[i];
    if (s.text_in_partial) {
      // The text back from the partial moves into the payload.
      BlockReading reading = settled_reading(s);
      handle(s.block, &reading, reading, i, nullptr);
    } else {
      handle(s.block, nullptr, s.reading, i, nullptr);
    }
  }
  for (std::size_t i = 0; i < tail_list.size(); ++i) {
    if (tail_repeats[i] != nullptr) continue;
    Block& block = tail_list[i];
    if (block.kind == BlockKind::ResponseText) {
      tail_readings[i].text = strip_protocol_fragments_taking(std::move(block.content));
    }
    handle(block, &tail_readings[i], tail_readings[i], settled_.size() + i, &block.raw);
  }
  if (deferred) emit_ready(response_schema_name(), with_raw(std::move(deferred->first), deferred->second->raw, true));
}

}  // namespace orvalin
