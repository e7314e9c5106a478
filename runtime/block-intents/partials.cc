#include "block-intents/partials.h"

#include <algorithm>
#include <array>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "block-parser/block_fields.h"
#include "block-parser/text_filter.h"
#include "block-parser/ts_object.h"
#include "json/utf8.h"
#include "json/writer.h"
#include "schema-text/flatten.h"

namespace orvalin {
namespace {

const AliasMap* call_aliases(const IntentShapes& shapes, BlockKind kind, std::string_view name) {
  switch (kind) {
    case BlockKind::ToolCall:
      return find_shape(shapes.tool_aliases, name);
    case BlockKind::WorkflowCall:
      return find_shape(shapes.workflow_aliases, name);
    case BlockKind::HelperCall:
      return find_shape(shapes.helper_aliases, name);
    default:
      return nullptr;
  }
}

const Json* call_template(const IntentShapes& shapes, BlockKind kind, std::string_view name) {
  switch (kind) {
    case BlockKind::ToolCall:
      return find_shape(shapes.tool_templates, name);
    case BlockKind::WorkflowCall:
      return find_shape(shapes.workflow_templates, name);
    case BlockKind::HelperCall:
      return find_shape(shapes.helper_templates, name);
    default:
      return nullptr;
  }
}

std::string schema_name(const Block& block) { return block.name ? *block.name : std::string("Output"); }

// `args = flat::unflatten_object(args, aliases)`, without the copy when
// every member of `args` is named by its own path (no alias, or the alias
// that is its name alone): the result is `args` as it is then.
void unflatten_args(Json& args, const AliasMap& aliases) {
  if (!args.is_object()) return;
  for (auto it = args.begin(); it != args.end(); ++it) {
    const auto alias = aliases.find(it.key());
    if (alias != aliases.end() && !(alias->second.size() == 1 && alias->second.front() == it.key())) {
      args = flat::unflatten_object(args, aliases);
      return;
    }
  }
}

std::optional<Json> fields_json(std::string_view body, GrowingBodyFields* growing) {
  std::optional<ASTMap> fields = growing != nullptr ? growing->read(body) : parse_partial_block_fields(body);
  if (!fields) return std::nullopt;
  return ast_to_json_object(*fields);
}

// One reading of a schema body or prefix: {} when empty, an object literal
// when it starts with "{", else assignment lines.
std::optional<Json> read_schema_text(std::string_view text) {
  text = text::trim(text);
  if (text.empty()) return Json::object();
  if (text.front() == '{') {
    GrammarResult<ASTValue> value = parse_ts_object(text);
    if (!value) return std::nullopt;
    return ast_to_json(*value);
  }
  GrammarResult<ASTMap> map = parse_assignment_object(text);
  if (!map) return std::nullopt;
  return ast_to_json_object(*map);
}

// The members of a text partial, in their order (PartialText's text form
// writes them too).
Json text_partial(std::string text, std::uint64_t segment) {
  Json out = Json::object();
  // Room for the six members and the "delta" an engine adds; the names are
  // distinct, so each is appended without a search.
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(7);
  members.Container::emplace_back("partial", true);
  members.Container::emplace_back("complete", false);
  members.Container::emplace_back("mode", "text");
  members.Container::emplace_back("segment", segment);
  members.Container::emplace_back("text", text);
  members.Container::emplace_back("raw", std::move(text));
  return out;
}

constexpr std::string_view kTextPartialHead = R"({"partial":true,"complete":false,"mode":"text","segment":)";

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// The arguments of a reading, {} when it has none; not copied.
const Json& args_or_empty(const BlockReading& reading) { return reading.args ? *reading.args : empty_object(); }

// The members `build_partial_structured_payload` adds to a payload without
// them, and the one `with_raw` adds.
constexpr std::size_t kPartialRoom = 5;
constexpr std::size_t kRawRoom = 1;

// {"text": text} (a text block's ready payload, the fallback's), with room
// for "_raw" or the "delta" an engine adds.
Json text_payload(std::string text) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(1 + kRawRoom);
  members.Container::emplace_back("text", std::move(text));
  return out;
}

// {"type": type, member: value}, with room for `room` more members, so
// that what is added later does not move these.
Json typed(std::string_view type, std::string_view member, Json value, std::size_t room) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(2 + room);
  members.Container::emplace_back("type", std::string(type));
  members.Container::emplace_back(std::string(member), std::move(value));
  return out;
}

}  // namespace

std::string intent_name_of(const Block& block) {
  const std::optional<IntentKind> kind = intent_kind_of(block.kind);
  if (!kind) return std::string();
  if (*kind == IntentKind::Custom) return block.name ? *block.name : std::string();
  return std::string(intent_kind_name(*kind));
}

std::optional<Json> read_schema_value(std::string_view body) {
  body = text::trim(body);
  if (std::optional<Json> whole = read_schema_text(body)) return whole;
  // The longest prefix of whole lines that reads; looking from the longest
  // down finds it without reading the shorter ones.
  std::vector<std::string_view> lines;  // each without one trailing CR
  for (std::size_t start = 0;;) {
    const std::size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const bool has_cr = body.find('\r') != std::string_view::npos;
  for (std::size_t k = lines.size(); k > 0; --k) {
    std::optional<Json> value;
    if (!has_cr) {
      const std::string_view& last = lines[k - 1];
      value = read_schema_text(body.substr(0, static_cast<std::size_t>(last.data() + last.size() - body.data())));
    } else {
      std::string joined;
      for (std::size_t i = 0; i < k; ++i) {
        if (i > 0) joined += '\n';
        joined.append(lines[i]);
      }
      value = read_schema_text(joined);
    }
    if (value) return value;
  }
  return std::nullopt;
}

BlockReading read_block(const Block& block, const IntentShapes& shapes, GrowingReading* growing_reading) {
  BlockReading out;
  const std::string& body = block.content;
  GrowingBodyFields* growing = growing_reading != nullptr ? &growing_reading->fields : nullptr;
  switch (block.kind) {
    case BlockKind::ResponseText:
      out.text = growing_reading != nullptr ? growing_reading->text.strip(body) : strip_protocol_fragments(body);
      break;
    case BlockKind::ToolCall:
    case BlockKind::WorkflowCall:
    case BlockKind::HelperCall:
      if (!block.name) break;
      out.args = fields_json(body, growing);
      if (out.args) {
        if (const AliasMap* aliases = call_aliases(shapes, block.kind, *block.name)) unflatten_args(*out.args, *aliases);
      }
      break;
    case BlockKind::Schema: {
      // A schema body reads as the fields of a call body do: trimmed, {}
      // when empty, an object literal when it starts with "{" (which gives
      // an object or nothing), else assignment lines, else the longest
      // prefix of whole lines that reads so.
      out.args = growing != nullptr ? fields_json(body, growing) : read_schema_value(body);
      if (out.args && !shapes.output_aliases.empty()) {
        const AliasMap* aliases = find_shape(shapes.output_aliases, schema_name(block));
        if (aliases == nullptr) aliases = find_shape(shapes.output_aliases, "Output");
        if (aliases != nullptr) unflatten_args(*out.args, *aliases);
      }
      break;
    }
    case BlockKind::Custom:
      if (!block.name) break;
      out.args = fields_json(body, growing);
      if (out.args) {
        if (const AliasMap* aliases = find_shape(shapes.custom_aliases, *block.name)) unflatten_args(*out.args, *aliases);
      }
      break;
    case BlockKind::Component:
      if (!block.name || !block.c_id) break;
      out.args = fields_json(body, growing);
      if (out.args) out.args = unflatten_component_args(shapes, *block.name, *out.args);
      break;
    case BlockKind::RenderComponent:
      out.args = fields_json(body, growing);
      if (!out.args) out.args = Json::object();
      break;
    case BlockKind::Result:
    case BlockKind::Error:
      break;
  }
  return out;
}

std::optional<Json> component_registry_entry(const Block& block, const BlockReading& reading,
                                             const IntentShapes& shapes, bool final_pass) {
  if (block.kind != BlockKind::Component || !block.name || !block.c_id) return std::nullopt;
  if (final_pass) {
    if (!reading.args) return std::nullopt;
    return build_component_intent(*block.name, *block.c_id, *reading.args);
  }
  return build_component_intent(*block.name, *block.c_id,
                                merge_component_args(shapes, *block.name, args_or_empty(reading)));
}

std::optional<std::string> read_text_body(std::string_view body, std::string text, bool final_pass) {
  if (final_pass) {
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (text.empty() || is_marker_fragment(text)) return std::nullopt;
  // An end that may still become a marker waits for its next bytes. It
  // starts with "[", where stripping starts afresh (no prefix spans a "[",
  // and the rest of a fragment ends before one): the text without it is
  // `text` without what the end strips to.
  if (const std::size_t tail = marker_tail_length(body); tail > 0) {
    text.resize(text.size() - strip_protocol_fragments(body.substr(body.size() - tail)).size());
    if (text.empty() || is_marker_fragment(text)) return std::nullopt;
  }
  return text;
}

std::optional<std::string> read_text_body(std::string_view body, bool final_pass) {
  return read_text_body(body, strip_protocol_fragments(body), final_pass);
}

namespace {

// The streaming partial of a text block with content `body`, whose stripped
// text is `text`.
std::optional<Json> streaming_text_payload(std::string_view body, std::string text, std::uint64_t segment) {
  std::optional<std::string> kept = read_text_body(body, std::move(text), false);
  if (!kept) return std::nullopt;
  return text_partial(std::move(*kept), segment);
}

}  // namespace

namespace {

// `block_payload`, for a reading that is used again (`Reading` const) or
// not (its text and arguments are moved into the payload where they go
// unchanged).
template <class Reading>
std::optional<Json> payload_of(const Block& block, Reading& reading, const IntentShapes& shapes,
                               const ComponentRegistry& registry, std::uint64_t segment, bool final_pass) {
  constexpr bool kSpent = !std::is_const_v<Reading>;
  auto give = [](auto& value) -> std::remove_cvref_t<decltype(value)> {
    if constexpr (kSpent) {
      return std::move(value);
    } else {
      return value;
    }
  };
  // The arguments laid over a template.
  auto merged = [&](const Json* tmpl) {
    const Json& base = tmpl != nullptr ? *tmpl : empty_object();
    if constexpr (kSpent) {
      if (reading.args) return merge_template(base, std::move(*reading.args));
    }
    return merge_template(base, args_or_empty(reading));
  };
  const std::string& body = block.content;
  switch (block.kind) {
    case BlockKind::ResponseText: {
      if (!final_pass) return streaming_text_payload(body, give(reading.text), segment);
      std::optional<std::string> text = read_text_body(body, give(reading.text), true);
      if (!text) return std::nullopt;
      return text_payload(std::move(*text));
    }
    case BlockKind::ToolCall:
    case BlockKind::WorkflowCall:
    case BlockKind::HelperCall: {
      if (!block.name) return std::nullopt;
      if (final_pass) {
        if (!reading.args) return std::nullopt;
        return typed(*block.name, "args", give(*reading.args), kRawRoom);
      }
      if (text::trim(body).empty()) return std::nullopt;
      return build_partial_structured_payload(
          typed(*block.name, "args", merged(call_template(shapes, block.kind, *block.name)), kPartialRoom), body,
          segment);
    }
    case BlockKind::Schema: {
      const std::string name = schema_name(block);
      if (final_pass) {
        if (!reading.args) return std::nullopt;
        return typed(name, "response", give(*reading.args), kRawRoom);
      }
      if (text::trim(body).empty()) return std::nullopt;
      const Json* tmpl = find_shape(shapes.output_templates, name);
      if (tmpl == nullptr) tmpl = find_shape(shapes.output_templates, "Output");
      return build_partial_structured_payload(typed(name, "response", merged(tmpl), kPartialRoom), body, segment);
    }
    case BlockKind::Custom: {
      if (!block.name) return std::nullopt;
      if (final_pass) {
        if (reading.args) return give(*reading.args);
        Json out = Json::object();
        out["content"] = body;
        return out;
      }
      return build_partial_structured_payload(shapes.merge_custom_args(*block.name, args_or_empty(reading)), body,
                                              segment);
    }
    case BlockKind::Component: {
      std::optional<Json> payload = component_registry_entry(block, reading, shapes, final_pass);
      if (!payload || final_pass) return payload;
      return build_partial_structured_payload(std::move(*payload), body, segment);
    }
    case BlockKind::RenderComponent: {
      Json payload = build_render_component_intent(reading.args ? *reading.args : Json::object(), registry);
      if (final_pass) return payload;
      return build_partial_structured_payload(std::move(payload), body, segment);
    }
    case BlockKind::Result:
    case BlockKind::Error:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> block_payload(const Block& block, const BlockReading& reading, const IntentShapes& shapes,
                                  const ComponentRegistry& registry, std::uint64_t segment, bool final_pass) {
  return payload_of(block, reading, shapes, registry, segment, final_pass);
}

Json text_partial_payload(std::uint64_t segment, bool raw, std::string_view text) {
  return raw ? text_partial(std::string(text), segment) : text_payload(std::string(text));
}

Json partial_payload(const PartialIntent& partial) {
  if (const TextPartial* text = std::get_if<TextPartial>(&partial)) {
    return text_partial_payload(text->segment, text->raw, *text->text);
  }
  return std::get<JsonPartial>(partial).payload;
}

std::optional<TextPartial> text_block_partial(const Block& block, const BlockReading& reading,
                                              std::uint64_t segment) {
  if (block.kind != BlockKind::ResponseText) return std::nullopt;
  std::optional<std::string> kept = read_text_body(block.content, reading.text, false);
  if (!kept) return std::nullopt;
  return TextPartial{segment, std::make_shared<const std::string>(std::move(*kept))};
}

std::optional<TextPartial> spent_text_partial(const Block& block, BlockReading&& reading, std::uint64_t segment) {
  if (block.kind != BlockKind::ResponseText) return std::nullopt;
  std::optional<std::string> kept = read_text_body(block.content, std::move(reading.text), false);
  if (!kept) return std::nullopt;
  return TextPartial{segment, std::make_shared<const std::string>(std::move(*kept))};
}

TextPartial fallback_partial(std::string_view text) {
  return TextPartial{0, std::make_shared<const std::string>(text), false};
}

PartialText PartialText::of_json(std::string compact) {
  PartialText out;
  out.text_ = std::move(compact);
  return out;
}

namespace {

// The segment and text of a streaming text block's payload (always
// `text_partial`'s), or none for any other partial.
std::optional<std::pair<std::uint64_t, std::string_view>> text_form(const Block& block, const Json& payload) {
  if (block.kind != BlockKind::ResponseText) return std::nullopt;
  const auto segment = payload.find("segment");
  const auto text = payload.find("text");
  if (segment == payload.end() || !segment->is_number_unsigned() || text == payload.end() || !text->is_string()) {
    return std::nullopt;
  }
  return std::pair<std::uint64_t, std::string_view>(segment->get<std::uint64_t>(),
                                                    text->get_ref<const std::string&>());
}

// write_compact(text_partial(text, segment)), the text escaped once.
std::string text_partial_json(std::uint64_t segment, std::string_view text) {
  std::string out;
  out.reserve(kTextPartialHead.size() + 40 + 2 * text.size());
  out += kTextPartialHead;
  out += std::to_string(segment);
  out += R"(,"text":)";
  const std::size_t start = out.size();
  write_json_string(text, out);
  const std::size_t written = out.size() - start;
  out += R"(,"raw":)";
  out.append(out, start, written);
  out += '}';
  return out;
}

// The top-level "raw" string of a partial, or null.
const std::string* raw_member(const Json& payload) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find("raw");
  if (it == payload.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::size_t PartialText::write_split(const Json& payload, std::string& text) {
  const std::string* raw = raw_member(payload);
  if (raw == nullptr) {
    write_compact(payload, text);
    return kWhole;
  }
  const std::string* apart[] = {raw};
  std::vector<JsonHole> holes;
  holes.reserve(1);
  write_compact(payload, text, apart, holes);
  return holes.front().at;
}

PartialText PartialText::of_partial(const Block& block, const Json& payload) {
  PartialText out;
  if (const auto form = text_form(block, payload)) {
    out.text_form_ = true;
    out.segment_ = form->first;
    out.text_ = form->second;
    return out;
  }
  out.raw_at_ = write_split(payload, out.text_);
  if (out.raw_at_ != kWhole) out.raw_ = *raw_member(payload);
  return out;
}

PartialText PartialText::of_text(std::uint64_t segment, std::shared_ptr<const std::string> text) {
  PartialText out;
  out.text_form_ = true;
  out.segment_ = segment;
  out.shared_ = std::move(text);
  return out;
}

PartialText PartialText::of_fallback(std::shared_ptr<const std::string> text) {
  PartialText out;
  out.text_ = R"({"text":})";
  out.raw_at_ = out.text_.size() - 1;
  out.shared_ = std::move(text);
  return out;
}

PartialText PartialText::of(const TextPartial& partial) {
  return partial.raw ? of_text(partial.segment, partial.text) : of_fallback(partial.text);
}

std::string PartialText::json() const {
  if (text_form_) return text_partial_json(segment_, form_text());
  if (raw_at_ == kWhole) return text_;
  std::string out(text_, 0, raw_at_);
  write_json_string(apart_text(), out);
  out.append(text_, raw_at_);
  return out;
}

bool operator==(const PartialText& a, const PartialText& b) {
  if (a.text_form_ && b.text_form_) return a.segment_ == b.segment_ && a.form_text() == b.form_text();
  const bool a_split = !a.text_form_ && a.raw_at_ != PartialText::kWhole;
  const bool b_split = !b.text_form_ && b.raw_at_ != PartialText::kWhole;
  if (a_split && b_split) {
    return a.apart_text() == b.apart_text() && a.raw_at_ == b.raw_at_ && a.text_ == b.text_;
  }
  if (!a.text_form_ && !b.text_form_ && !a_split && !b_split) return a.text_ == b.text_;
  return a.json() == b.json();
}

bool PartialText::update(const Block& block, const Json& payload, std::string& scratch) {
  const auto form = text_form(block, payload);
  if (!form) {
    scratch.clear();
    const std::size_t at = write_split(payload, scratch);
    const std::string* raw = at == kWhole ? nullptr : raw_member(payload);
    bool same = false;
    if (text_form_) {
      same = json() == (raw == nullptr ? scratch : [&] {
        std::string whole(scratch, 0, at);
        write_json_string(*raw, whole);
        whole.append(scratch, at);
        return whole;
      }());
    } else if ((raw_at_ == kWhole) == (raw == nullptr)) {
      // Raw texts first: a body that grew differs in length.
      same = raw == nullptr ? text_ == scratch : apart_text() == *raw && raw_at_ == at && text_ == scratch;
    } else {
      PartialText other;
      other.text_ = scratch;
      other.raw_at_ = at;
      if (raw != nullptr) other.raw_ = *raw;
      same = *this == other;
    }
    if (same) return true;
    text_form_ = false;
    segment_ = 0;
    shared_.reset();
    text_.swap(scratch);
    raw_at_ = at;
    if (raw != nullptr) {
      raw_.assign(*raw);
    } else {
      raw_.clear();
    }
    return false;
  }
  const auto [segment, text] = *form;
  if (text_form_ ? segment_ == segment && form_text() == text : json() == text_partial_json(segment, text)) {
    return true;
  }
  text_form_ = true;
  segment_ = segment;
  shared_.reset();
  text_.assign(text);
  raw_at_ = kWhole;
  raw_.clear();
  return false;
}

bool PartialText::update_text(std::uint64_t segment, std::shared_ptr<const std::string> text) {
  if (text_form_ ? segment_ == segment && form_text() == *text : json() == text_partial_json(segment, *text)) {
    return true;
  }
  text_form_ = true;
  segment_ = segment;
  shared_ = std::move(text);
  // A text of its own would be a copy held beside the shared one.
  std::string().swap(text_);
  raw_at_ = kWhole;
  std::string().swap(raw_);
  return false;
}

std::optional<Json> spent_block_payload(const Block& block, BlockReading&& reading, const IntentShapes& shapes,
                                        const ComponentRegistry& registry, std::uint64_t segment, bool final_pass) {
  return payload_of(block, reading, shapes, registry, segment, final_pass);
}

std::string_view without_cut_character(std::string_view buffer) {
  return buffer.substr(0, buffer.size() - text::incomplete_tail_length(buffer));
}

std::string finished_text(std::string_view buffer) {
  const std::size_t cut = text::incomplete_tail_length(buffer);
  std::string out(buffer.substr(0, buffer.size() - cut));
  if (cut > 0) out += "\xEF\xBF\xBD";  // U+FFFD
  return out;
}

std::optional<Json> fallback_payload(std::string_view buffer, bool final_pass) {
  // A cut character is held back like the scanner holds it back, so no
  // payload carries half of one.
  std::string_view kept = without_cut_character(buffer);
  if (!final_pass) kept.remove_suffix(marker_tail_length(kept));
  const std::string stripped = strip_protocol_fragments(kept);
  const std::string_view text = text::trim(stripped);
  if (text.empty() || is_marker_fragment(text)) return std::nullopt;
  return text_payload(std::string(text));
}

namespace {

using CanonicalMember = std::pair<const std::string*, const Json*>;

bool canonical_member_before(const CanonicalMember& a, const CanonicalMember& b) { return *a.first < *b.first; }

// The members of an object other than "_raw", sorted by name.
std::vector<CanonicalMember> canonical_members(const Json& object) {
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() != "_raw") members.emplace_back(&it.key(), &it.value());
  }
  std::sort(members.begin(), members.end(), canonical_member_before);
  return members;
}

// `visit(name, value)` for each member of `canonical_members(object)`, in
// that order. The members of a small object (every payload's, mostly) are
// sorted in room on the stack: a ready key is made per ready intent, and
// its objects' lists would otherwise cost an allocation each.
template <class Visit>
void for_canonical_members(const Json& object, Visit&& visit) {
  constexpr std::size_t kInline = 16;
  const auto& all = object.get_ref<const Json::object_t&>();
  if (all.size() > kInline) {
    for (const auto& [key, member] : canonical_members(object)) visit(*key, *member);
    return;
  }
  std::array<CanonicalMember, kInline> members;
  std::size_t count = 0;
  for (const auto& [key, member] : all) {
    if (key != "_raw") members[count++] = {&key, &member};
  }
  std::sort(members.begin(), members.begin() + count, canonical_member_before);
  for (std::size_t i = 0; i < count; ++i) visit(*members[i].first, *members[i].second);
}

// Appends the compact text of the canonical value without building it.
void write_canonical(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for_canonical_members(value, [&](const std::string& key, const Json& member) {
      if (!first) out += ',';
      first = false;
      write_json_string(key, out);
      out += ':';
      write_canonical(member, out);
    });
    out += '}';
    return;
  }
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& item : value) {
      if (!first) out += ',';
      first = false;
      write_canonical(item, out);
    }
    out += ']';
    return;
  }
  write_compact(value, out);
}

// The length of what `write_canonical` appends, so that a key is written
// into room made once: appending a long text's key piece by piece would
// move it to room twice its size.
std::size_t canonical_size(const Json& value) {
  if (value.is_object() || value.is_array()) {
    std::size_t size = 2;
    std::size_t count = 0;
    if (value.is_object()) {
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (key == "_raw") continue;
        size += json_string_size(key) + 1 + canonical_size(member);
        ++count;
      }
    } else {
      for (const Json& item : value) size += canonical_size(item);
      count = value.size();
    }
    return size + (count > 0 ? count - 1 : 0);
  }
  if (value.is_string()) return json_string_size(value.get_ref<const std::string&>());
  std::string scalar;
  write_compact(value, scalar);
  return scalar.size();
}

}  // namespace

Json canonical_intent_value(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    // Names are distinct and room is made first: each member is appended
    // without a search for an equal name and never copied again.
    auto& members = out.get_ref<Json::object_t&>();
    const auto sorted = canonical_members(value);
    members.reserve(sorted.size());
    for (const auto& [key, member] : sorted) members.Container::emplace_back(*key, canonical_intent_value(*member));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(value.size());
    for (const Json& item : value) out.push_back(canonical_intent_value(item));
    return out;
  }
  return value;
}

std::string ready_key(std::string_view name, const Json& payload) {
  return ready_key(name, payload, ready_key_size(name, payload));
}

std::string ready_key(std::string_view name, const Json& payload, std::size_t size) {
  std::string key;
  key.reserve(size);
  key += name;
  key += ':';
  write_canonical(payload, key);
  return key;
}

std::size_t ready_key_size(std::string_view name, const Json& payload) {
  return name.size() + 1 + canonical_size(payload);
}

namespace {

// The text of a key taken in pieces and hashed as it comes. Its hash was
// once a mix of `std::hash` of 64 KiB chunks: unkeyed, 64 bits, and
// invertible step by step, so that two texts a model could be led to write
// shared it and the second call of a pair was dropped as a repeat.
class KeyHasher {
 public:
  static constexpr std::size_t kSlice = 64 * 1024;

  void add(std::string_view piece) {
    size_ += piece.size();
    hasher_.add(piece);
  }

  // A string literal as `write_json_string` writes it, escaped a slice at a
  // time: escapes are per byte, so the slices' texts join into the whole's.
  void add_string(std::string_view s) {
    add("\"");
    while (!s.empty()) {
      const std::string_view slice = s.substr(0, kSlice);
      s.remove_prefix(slice.size());
      scratch_.clear();
      write_json_string(slice, scratch_);
      add(std::string_view(scratch_).substr(1, scratch_.size() - 2));
    }
    add("\"");
  }

  ReadyKeyDigest finish() { return ReadyKeyDigest{hasher_.finish(), size_}; }

 private:
  KeyedHasher hasher_;
  std::string scratch_;
  std::size_t size_ = 0;
};

// `write_canonical`, its text handed to `hasher` instead of appended.
void hash_canonical(const Json& value, KeyHasher& hasher) {
  if (value.is_object()) {
    hasher.add("{");
    bool first = true;
    for (const auto& [key, member] : canonical_members(value)) {
      if (!first) hasher.add(",");
      first = false;
      hasher.add_string(*key);
      hasher.add(":");
      hash_canonical(*member, hasher);
    }
    hasher.add("}");
    return;
  }
  if (value.is_array()) {
    hasher.add("[");
    bool first = true;
    for (const Json& item : value) {
      if (!first) hasher.add(",");
      first = false;
      hash_canonical(item, hasher);
    }
    hasher.add("]");
    return;
  }
  if (value.is_string()) {
    hasher.add_string(value.get_ref<const std::string&>());
    return;
  }
  std::string scalar;
  write_compact(value, scalar);
  hasher.add(scalar);
}

}  // namespace

ReadyKeyDigest ready_key_digest(std::string_view name, const Json& payload) {
  KeyHasher hasher;
  hasher.add(name);
  hasher.add(":");
  hash_canonical(payload, hasher);
  return hasher.finish();
}

std::string partial_key(std::string_view name, const PartialIntent& partial) {
  if (const JsonPartial* json = std::get_if<JsonPartial>(&partial)) return partial_key(name, json->payload);
  return std::string(name);
}

std::string partial_key(std::string_view name, const Json& payload) {
  std::string key(name);
  if (payload.is_object()) {
    auto it = payload.find("type");
    if (it != payload.end() && it->is_string()) {
      key += ':';
      key += it->get_ref<const std::string&>();
    }
  }
  return key;
}

namespace {

// Sets "_raw" of an object payload: in place when present, else last.
void put_raw(Json& payload, std::string raw) {
  if (auto it = payload.find("_raw"); it != payload.end()) {
    *it = std::move(raw);
    return;
  }
  reserve_members(payload, payload.size() + 1);
  payload.get_ref<Json::object_t&>().Container::emplace_back("_raw", std::move(raw));
}

}  // namespace

Json with_raw(Json payload, std::string_view raw, bool include) {
  if (!include || !payload.is_object()) return payload;
  const std::string_view t = text::trim(raw);
  if (!t.empty()) put_raw(payload, std::string(t));
  return payload;
}

Json with_taken_raw(Json payload, std::string raw, bool include) {
  if (!include || !payload.is_object() || text::trim(raw).size() != raw.size()) {
    return with_raw(std::move(payload), raw, include);
  }
  if (!raw.empty()) put_raw(payload, std::move(raw));
  return payload;
}

}  // namespace orvalin
