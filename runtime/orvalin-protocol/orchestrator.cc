/*
 * Turns streamed model text into intent callbacks. `write` appends a chunk and runs a streaming
 * pass: it scans the unsettled tail into blocks, reads each one, builds partial payloads and hands
 * the changed ones to `on_partial_`. `end` runs a final pass over everything and delivers each
 * finished payload to `on_ready_`, once per ready key. To avoid rescanning the whole buffer on
 * every write, `try_settle` freezes a prefix that ends at a closing marker once a probe shows the
 * scanner is back at the top level. The frozen blocks, readings, partials and registry entries are
 * kept in `settled_` and the indexes beside it. Every shape registration calls `drop_settled`,
 * because cached readings depend on the shapes.
 */
#include "orvalin-protocol/orchestrator.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "json/value_helpers.h"
#include "json/writer.h"

namespace orvalin {
namespace {

// Closing markers written exactly. Right after one of them the scanner stands
// at the top level unless the marker was part of a header's text; the probe
// in `try_settle` tells the two apart.
constexpr std::array<std::string_view, 12> kClosingMarkers = {
    "[/tool]",   "[/tool_call]",        "[/workflow]", "[/workflow_call]", "[/helper]", "[/component]",
    "[/render_component]", "[/schema]", "[/custom]",   "[/result]",        "[/error]",  "[/response_text]",
};
// Must equal the length of the longest entry above. `try_settle` backs off by this much so that a
// marker split across two writes is still found.
constexpr std::size_t kLongestMarker = 19;  // "[/render_component]"

// Free text that no header or marker can swallow: "[" followed by a word
// that is neither a header nor a closing marker.
constexpr std::string_view kProbe = "[x]";

// Attempts per write; a failed candidate never succeeds later, so unsettled
// candidates are simply passed over.
constexpr int kProbesPerWrite = 2;

bool starts_with_bracket(const Block& b) { return !b.raw.empty() && b.raw.front() == '['; }

// Joins kind, name, c_id and content with a unit separator, so blocks equal in all four share a
// cached reading. For example, kind 2, name "t", no c_id and content "q: 1" give "2\x1ft\x1f\x1fq:
// 1".
std::string reading_key(const Block& b) {
  std::string key;
  key.reserve(b.content.size() + 32);
  key += std::to_string(static_cast<int>(b.kind));
  key += '\x1f';
  if (b.name) key += *b.name;
  key += '\x1f';
  if (b.c_id) key += *b.c_id;
  key += '\x1f';
  key += b.content;
  return key;
}

}  // namespace

// Names recorded here are only consulted to decide whether the whole-text "response_text" fallback
// is delivered.
void BlockOrchestrator::register_intent(std::string name) { registered_intents_.insert(std::move(name)); }

void BlockOrchestrator::on_intent_ready(IntentCallback callback) { on_ready_ = std::move(callback); }

void BlockOrchestrator::on_intent_partial(IntentCallback callback) { on_partial_ = std::move(callback); }

void BlockOrchestrator::register_tool_shape(std::string_view name, const Json& params, const DeclaredTypes* types) {
  shapes_.register_tool_shape(name, params, types);
  drop_settled();
}

void BlockOrchestrator::register_workflow_shape(std::string_view name, const Json& params,
                                                const DeclaredTypes* types) {
  shapes_.register_workflow_shape(name, params, types);
  drop_settled();
}

void BlockOrchestrator::register_helper_shape(std::string_view name, const Json* input, const DeclaredTypes* types) {
  shapes_.register_helper_shape(name, input, types);
  drop_settled();
}

void BlockOrchestrator::register_custom_intent_shape(std::string_view name, const Json& fields,
                                                     const DeclaredTypes* types) {
  shapes_.register_custom_intent_shape(name, fields, types);
  drop_settled();
}

void BlockOrchestrator::register_output_shape(const Json& output, const DeclaredTypes* types) {
  shapes_.register_output_shape(output, types);
  drop_settled();
}

void BlockOrchestrator::register_component_shape(const ComponentIR& component, const DeclaredTypes* types) {
  orvalin::register_component_shape(shapes_, component, types);
  drop_settled();
}

void BlockOrchestrator::write(std::string_view chunk) {
  buffer_.append(chunk);
  streaming_pass();
}

// Always returns null. Finished payloads reach the caller only through `on_ready_`.
Json BlockOrchestrator::end() {
  final_pass();
  return Json();
}

// Clearing `emitted_ready_keys_` lets a new answer deliver payloads equal to earlier ones.
// Callbacks and shapes are kept.
void BlockOrchestrator::reset() {
  buffer_.clear();
  emitted_ready_keys_.clear();
  last_partial_payloads_.clear();
  drop_settled();
}

// The settled state only caches what a full re-read would compute again, so
// dropping it changes no result: the next pass reads the whole text.
void BlockOrchestrator::drop_settled() {
  settled_end_ = 0;
  settled_.clear();
  settled_by_key_.clear();
  always_.clear();
  unsettled_singles_.clear();
  last_settled_schema_.reset();
  has_settled_render_ = false;
  settled_registry_.clear();
  marker_search_from_ = 0;
  // Tail readings are dropped too, since `read_block` depends on `shapes_`.
  tail_readings_.clear();
  next_tail_readings_.clear();
  last_registry_.reset();
}

std::vector<Block> BlockOrchestrator::tail_blocks(ScanMode mode) const {
  const std::string_view tail = std::string_view(buffer_).substr(settled_end_);
  // A finished answer keeps a character cut by its end, as U+FFFD (the
  // settled prefix ends with "]", so the cut is always in the tail).
  std::vector<Block> blocks =
      mode == ScanMode::Final ? scan_blocks(finished_text(tail), mode) : scan_blocks(tail, mode);
  // Settled blocks all start with "[", so the whole text's filter is on.
  if (!settled_.empty()) std::erase_if(blocks, [](const Block& b) { return !starts_with_bracket(b); });
  return blocks;
}

// A block already read in this pass, such as a duplicate, reuses that reading. Otherwise a reading
// from the previous pass is moved over, and only a new key is read afresh. Readings the pass never
// asks for are discarded at the swap in `streaming_pass`.
const BlockReading& BlockOrchestrator::tail_reading(const Block& block) {
  std::string key = reading_key(block);
  if (auto it = next_tail_readings_.find(key); it != next_tail_readings_.end()) return it->second;
  BlockReading reading;
  if (auto it = tail_readings_.find(key); it != tail_readings_.end()) {
    reading = std::move(it->second);
    tail_readings_.erase(it);
  } else {
    reading = read_block(block, shapes_);
  }
  return next_tail_readings_.emplace(std::move(key), std::move(reading)).first->second;
}

void BlockOrchestrator::emit_partial(const std::string& name, const Json& payload, const std::string& key,
                                     const std::string& text) {
  // The first partial under a key is always offered. Later ones are offered only when their
  // compact text differs, and that text is recorded even without a callback.
  auto [it, fresh] = last_partial_payloads_.try_emplace(key, text);
  if (!fresh) {
    if (it->second == text) return;
    it->second = text;
  }
  if (on_partial_) on_partial_(name, payload);
}

void BlockOrchestrator::emit_ready(const std::string& name, Json payload) {
  // The key is recorded only after the callback runs, so nothing is remembered while no callback
  // is set.
  std::string key = ready_key(name, payload);
  if (emitted_ready_keys_.contains(key)) return;
  if (!on_ready_) return;
  on_ready_(name, std::move(payload));
  emitted_ready_keys_.insert(std::move(key));
}

// A settled block that is alone under its key is revisited only while the text last delivered for
// that key differs from its own. For instance, a tail block with the same key may have delivered
// other text, and the settled block must then be delivered again.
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
  std::vector<Block> blocks = tail_blocks(ScanMode::Streaming);
  // With no blocks at all, a partial built from the whole buffer is delivered only when
  // "response_text" is registered and `fallback_payload` yields one.
  if (settled_.empty() && blocks.empty()) {
    if (!registered_intents_.contains("response_text")) return;
    std::optional<Json> payload = fallback_payload(buffer_);
    if (!payload) return;
    static const std::string kName = "response_text";
    emit_partial(kName, *payload, partial_key(kName, *payload), write_compact(*payload));
    return;
  }

  // Tail segment indices continue after the settled ones, so the numbering matches a full rescan.
  const std::size_t base = settled_.size();
  std::vector<TailBlock> tail;
  tail.reserve(blocks.size());
  bool need_registry = has_settled_render_;
  for (Block& b : blocks) {
    if (b.kind == BlockKind::RenderComponent) need_registry = true;
    const BlockReading& reading = tail_reading(b);
    tail.push_back(TailBlock{std::move(b), reading, std::nullopt, {}});
  }

  ComponentRegistry registry;
  bool registry_changed = false;
  if (need_registry) {
    // Starts from the settled component entries. A tail entry with the same c_id replaces the
    // payload but keeps the earlier position.
    registry = settled_registry_;
    for (const TailBlock& t : tail) {
      if (std::optional<Json> entry = component_registry_entry(t.block, t.reading, shapes_, false)) {
        registry.put(*t.block.c_id, std::move(*entry));
      }
    }
    // Settled render partials are rebuilt below only when the registry differs from the previous
    // pass's.
    registry_changed = !last_registry_ || !(*last_registry_ == registry);
  }

  for (std::size_t i = 0; i < tail.size(); ++i) {
    TailBlock& t = tail[i];
    t.partial = block_payload(t.block, t.reading, shapes_, registry, base + i, false);
    if (t.partial) t.partial_text = write_compact(*t.partial);
  }

  std::vector<std::string> touched;

  // Settled blocks whose partial may be delivered again, in text order.
  std::vector<std::size_t> visit;
  // Both sets iterate in ascending index order, as `set_union` needs, so delivery follows text
  // order and an index in both sets is visited once.
  std::set_union(always_.begin(), always_.end(), unsettled_singles_.begin(), unsettled_singles_.end(),
                 std::back_inserter(visit));
  for (std::size_t index : visit) {
    Settled& s = settled_[index];
    if (s.dynamic && registry_changed) {
      s.partial = block_payload(s.block, s.reading, shapes_, registry, index, false);
      s.partial_text = write_compact(*s.partial);
    }
    // Indices reach `always_` or `unsettled_singles_` only through `add_settled` after it has
    // checked that a partial exists, so `*s.partial` is set.
    emit_partial(s.intent, *s.partial, s.partial_key, s.partial_text);
    touched.push_back(s.partial_key);
  }

  // Schema partials are held back and delivered last as "response_schema". Only the last tail
  // schema counts, and without one the last settled schema is offered again.
  std::optional<std::size_t> tail_schema;
  std::vector<std::string> tail_keys(tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    TailBlock& t = tail[i];
    if (!t.partial) continue;
    if (t.block.kind == BlockKind::Schema) {
      tail_schema = i;
      continue;
    }
    tail_keys[i] = partial_key(intent_name_of(t.block), *t.partial);
    emit_partial(intent_name_of(t.block), *t.partial, tail_keys[i], t.partial_text);
    touched.push_back(tail_keys[i]);
  }

  static const std::string kSchema = "response_schema";
  if (tail_schema) {
    TailBlock& t = tail[*tail_schema];
    tail_keys[*tail_schema] = partial_key(kSchema, *t.partial);
    emit_partial(kSchema, *t.partial, tail_keys[*tail_schema], t.partial_text);
    touched.push_back(tail_keys[*tail_schema]);
  } else if (last_settled_schema_) {
    const Settled& s = settled_[*last_settled_schema_];
    emit_partial(kSchema, *s.partial, s.partial_key, s.partial_text);
    touched.push_back(s.partial_key);
  }

  // Refreshing runs after every delivery, since a later delivery under the same key may have
  // changed the stored text.
  for (const std::string& key : touched) refresh_single(key);
  if (need_registry) last_registry_ = std::move(registry);
  // This pass's readings become the cache for the next pass. Leftovers from the old cache are
  // dropped.
  tail_readings_.swap(next_tail_readings_);
  next_tail_readings_.clear();

  // Settling runs after delivery, so the partials just computed move into the settled records.
  try_settle(tail);
}

void BlockOrchestrator::try_settle(std::vector<TailBlock>& tail) {
  const std::string_view text = std::string_view(buffer_).substr(settled_end_);
  // Candidate cuts: right after a closing marker that ends in the new text.
  std::vector<std::size_t> cuts;
  // For example, with `marker_search_from_` at 100 the search restarts at 81, so a "[/to" left at
  // the old end and completed by new text is found. The check below keeps only markers that end in
  // the new text.
  std::size_t from = marker_search_from_ > kLongestMarker ? marker_search_from_ - kLongestMarker : 0;
  for (std::size_t at = text.find("[/", from); at != std::string_view::npos; at = text.find("[/", at + 1)) {
    for (std::string_view marker : kClosingMarkers) {
      if (text.substr(at).starts_with(marker) && at + marker.size() > marker_search_from_) {
        cuts.push_back(at + marker.size());
        break;
      }
    }
  }
  // Cuts not tried in this pass are never looked for again, because the search moves past them.
  marker_search_from_ = text.size();

  int attempts = 0;
  // The newest cuts are tried first, up to `kProbesPerWrite`; settling the longest prefix that
  // passes leaves the shortest tail.
  for (auto it = cuts.rbegin(); it != cuts.rend() && attempts < kProbesPerWrite; ++it, ++attempts) {
    const std::size_t cut = *it;
    // The prefix ends with "]", so every header and literal inside it is
    // decided by the prefix alone. It is settled when the scanner leaves it
    // at the top level with nothing but blanks pending: then free text
    // appended to it stands as a block of its own.
    const std::string_view prefix = text.substr(0, cut);
    std::vector<Block> plain = scan_blocks(prefix, ScanMode::Streaming);
    std::string probed(prefix);
    probed += kProbe;
    std::vector<Block> probe = scan_blocks(probed, ScanMode::Streaming);
    // Appending the probe must add exactly one block, a free-text block that is literally "[x]",
    // and must leave every earlier block unchanged.
    if (probe.size() != plain.size() + 1) continue;
    const Block& last = probe.back();
    if (last.kind != BlockKind::ResponseText || last.raw != kProbe || last.content != kProbe) continue;
    if (!std::equal(plain.begin(), plain.end(), probe.begin())) continue;
    // The same blocks open this pass's tail (they are decided by the prefix).
    if (plain.size() > tail.size() || !std::equal(plain.begin(), plain.end(), tail.begin(),
                                                  [](const Block& a, const TailBlock& b) { return a == b.block; })) {
      continue;
    }
    // The end is converted from tail offsets to buffer offsets.
    settle(tail, plain.size(), settled_end_ + cut);
    return;
  }
}

void BlockOrchestrator::settle(std::vector<TailBlock>& tail, std::size_t count, std::size_t end) {
  for (std::size_t i = 0; i < count; ++i) {
    TailBlock& t = tail[i];
    Settled s;
    s.intent = intent_name_of(t.block);
    // Render blocks stay dynamic because their partial depends on the component registry.
    s.dynamic = t.block.kind == BlockKind::RenderComponent;
    if (t.block.kind == BlockKind::Component) {
      s.registry_entry = component_registry_entry(t.block, t.reading, shapes_, false);
    }
    if (t.partial) {
      s.partial_key = partial_key(s.intent, *t.partial);
      s.partial_text = std::move(t.partial_text);
      s.partial = std::move(t.partial);
    }
    s.block = std::move(t.block);
    s.reading = std::move(t.reading);
    add_settled(std::move(s));
  }
  settled_end_ = end;
  // The new tail starts at the cut, so the marker search starts over from its beginning.
  marker_search_from_ = 0;
}

void BlockOrchestrator::add_settled(Settled s) {
  const std::size_t index = settled_.size();
  // Component entries join `settled_registry_` in settle order.
  if (s.registry_entry) settled_registry_.put(*s.block.c_id, *s.registry_entry);
  if (s.dynamic) has_settled_render_ = true;
  const bool schema = s.block.kind == BlockKind::Schema;
  const bool has_partial = s.partial.has_value();
  const bool dynamic = s.dynamic;
  const std::string key = s.partial_key;
  settled_.push_back(std::move(s));
  if (!has_partial) return;
  // A schema partial is tracked on its own, outside the keyed sets, and only the latest one is
  // kept.
  if (schema) {
    last_settled_schema_ = index;
    return;
  }
  std::vector<std::size_t>& same = settled_by_key_[key];
  same.push_back(index);
  if (dynamic) always_.insert(index);
  // Once two settled blocks share a key, the stored text can match at most one of them, so every
  // block under that key is visited on each pass and the first leaves the single set.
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

// The final pass recomputes every payload in final mode, reusing the settled readings, and
// rebuilds the registry from scratch.
void BlockOrchestrator::final_pass() {
  // A finished answer keeps what a write held back as free text.
  std::vector<Block> tail_list = tail_blocks(ScanMode::Final);
  if (settled_.empty() && tail_list.empty()) {
    if (!registered_intents_.contains("response_text")) return;
    const std::string text = finished_text(buffer_);
    std::optional<Json> payload = fallback_payload(text);
    if (!payload) return;
    emit_ready("response_text", with_raw(std::move(*payload), text, true));
    return;
  }

  // Readings of the tail blocks; settled blocks keep theirs.
  std::vector<BlockReading> tail_readings;
  tail_readings.reserve(tail_list.size());
  bool need_registry = has_settled_render_;
  for (const Block& b : tail_list) {
    if (b.kind == BlockKind::RenderComponent) need_registry = true;
    tail_readings.push_back(read_block(b, shapes_));
  }

  ComponentRegistry registry;
  if (need_registry) {
    for (const Settled& s : settled_) {
      if (std::optional<Json> entry = component_registry_entry(s.block, s.reading, shapes_, true)) {
        registry.put(*s.block.c_id, std::move(*entry));
      }
    }
    for (std::size_t i = 0; i < tail_list.size(); ++i) {
      if (std::optional<Json> entry = component_registry_entry(tail_list[i], tail_readings[i], shapes_, true)) {
        registry.put(*tail_list[i].c_id, std::move(*entry));
      }
    }
  }

  // Only the last schema is kept. Its block pointer stays valid because neither `settled_` nor
  // `tail_list` changes during the loop.
  std::optional<std::pair<Json, const Block*>> deferred;
  auto handle = [&](const Block& block, const BlockReading& reading, std::size_t segment) {
    std::optional<Json> payload = block_payload(block, reading, shapes_, registry, segment, true);
    if (!payload) return;
    if (block.kind == BlockKind::Schema) {
      deferred.emplace(std::move(*payload), &block);
      return;
    }
    emit_ready(intent_name_of(block), with_raw(std::move(*payload), block.raw, true));
  };
  // Segment indices match the streaming numbering: settled blocks first, then the tail.
  for (std::size_t i = 0; i < settled_.size(); ++i) handle(settled_[i].block, settled_[i].reading, i);
  for (std::size_t i = 0; i < tail_list.size(); ++i) handle(tail_list[i], tail_readings[i], settled_.size() + i);
  if (deferred) emit_ready("response_schema", with_raw(std::move(deferred->first), deferred->second->raw, true));
}

}  // namespace orvalin
