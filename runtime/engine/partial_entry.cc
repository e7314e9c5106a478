#include "engine/partial_entry.h"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.h"

namespace orvalin {

namespace {

// The string member `key` of the object `payload`, or null.
std::string* payload_string(Json& payload, std::string_view key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &it->get_ref<std::string&>() : nullptr;
}

// The string member `key` of the object `payload`, or null.
const std::string* member_string(const Json& payload, std::string_view key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// `s` as a JSON string literal, in room made for it once (a long text is
// not copied again as its buffer grows).
std::string json_string(std::string_view s) {
  std::string out;
  out.reserve(json_string_size(s));
  write_json_string(s, out);
  return out;
}

// The members of a shared-form payload that its shared texts fill:
// "text", "delta" (index `kDelta`), and "raw" when it is shared.
constexpr std::size_t kDelta = 1;
std::array<const std::string*, 3> left_out_members(const Json& payload, bool raw_shared) {
  return {member_string(payload, "text"), member_string(payload, "delta"),
          raw_shared ? member_string(payload, "raw") : nullptr};
}

// `a` and `b` write the same compact text: of one type each, members in
// one order, numbers of one kind and one value (bit for bit for floats).
bool writes_alike(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto xi = x.begin(), yi = y.begin(); xi != x.end(); ++xi, ++yi) {
        if (xi->first != yi->first || !writes_alike(xi->second, yi->second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!writes_alike(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// Where the literals of a shared text and of its delta (the text from
// `delta_from` on) were written into one output, so that each is escaped
// once however many holes it fills. Escaping maps each byte on its own:
// the full literal is the escaped text before the delta followed by the
// escaped delta, so a delta written first is copied into the full one,
// and a full one written first holds the delta's. A literal written
// before is copied from the output itself (offsets, valid as it grows).
class TextLiterals {
 public:
  // Appends to `out` the literal of `full`, or of its delta.
  void write(std::string& out, std::string_view full, std::size_t delta_from, bool delta) {
    if (delta) {
      if (delta_at_ != kNone) {
        copy_quoted(out, delta_at_, delta_end_);
        return;
      }
      const std::size_t quote = out.size();
      write_json_string(full.substr(delta_from), out);
      delta_at_ = quote + 1;
      delta_end_ = out.size() - 1;
      return;
    }
    if (full_at_ != kNone) {
      copy_quoted(out, full_at_, full_end_);
      return;
    }
    full_at_ = out.size() + 1;
    // The literal of the text before the delta, its closing quote taken
    // off again.
    write_json_string(full.substr(0, delta_from), out);
    out.pop_back();
    if (delta_at_ != kNone) {
      out.append(out, delta_at_, delta_end_ - delta_at_);
      out.push_back('"');
    } else {
      // The delta's literal, its opening quote taken off (a few bytes
      // move: the delta is what one write added).
      const std::size_t quote = out.size();
      write_json_string(full.substr(delta_from), out);
      out.erase(quote, 1);
      delta_at_ = quote;
      delta_end_ = out.size() - 1;
    }
    full_end_ = out.size() - 1;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  static void copy_quoted(std::string& out, std::size_t at, std::size_t end) {
    out.push_back('"');
    out.append(out, at, end - at);
    out.push_back('"');
  }

  std::size_t full_at_ = kNone, full_end_ = kNone;
  std::size_t delta_at_ = kNone, delta_end_ = kNone;
};

}  // namespace

std::shared_ptr<const PartialSyntax> PartialSyntax::of(Json form, bool raw_shared) {
  auto syntax = std::make_shared<PartialSyntax>();
  syntax->form = std::move(form);
  syntax->raw_shared = raw_shared;
  const auto left_out = left_out_members(syntax->form, raw_shared);
  syntax->holes.reserve(left_out.size());
  write_compact(syntax->form, syntax->text, left_out, syntax->holes);
  return syntax;
}

bool PartialSyntax::fits(const Json& other, bool other_raw_shared) const {
  return raw_shared == other_raw_shared && writes_alike(form, other);
}

std::shared_ptr<const std::string> SharedPartialText::get() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void SharedPartialText::set(std::shared_ptr<const std::string> text) {
  {
    std::lock_guard lock(mutex_);
    text_.swap(text);
  }
  // `text` now holds the one before, let go here.
}

Json TextPartialEntry::filled_payload() const {
  Json whole = syntax->form;
  const std::shared_ptr<const std::string> text = shared->get();
  const std::string_view full = std::string_view(*text).substr(0, text_length);
  *payload_string(whole, "text") = full;
  *payload_string(whole, "delta") = full.substr(delta_from);
  if (syntax->raw_shared) *payload_string(whole, "raw") = full;
  return whole;
}

std::string TextPartialEntry::compact_string() const {
  const std::shared_ptr<const std::string> text = shared->get();
  const std::string_view full = std::string_view(*text).substr(0, text_length);
  const std::string_view delta = full.substr(delta_from);
  const std::string& written = syntax->text;
  std::string out;
  // Room for the texts without escapes (quotes included); a text that
  // needs some grows the string.
  out.reserve(written.size() + (full.size() + 2) * (syntax->raw_shared ? 2 : 1) + delta.size() + 2);
  // Escaping maps each byte on its own, so the delta's literal is the end
  // of the full text's: the text is escaped once, where it first goes,
  // and its other holes copy what was written there.
  TextLiterals written_texts;
  std::size_t from = 0;
  for (const JsonHole& hole : syntax->holes) {
    out.append(written, from, hole.at - from);
    from = hole.at;
    written_texts.write(out, full, delta_from, hole.which == kDelta);
  }
  out.append(written, from);
  return out;
}

JsonTextPieces TextPartialEntry::compact_text() const {
  JsonTextPieces out;
  const std::shared_ptr<const std::string> text = shared->get();
  const std::string_view full = std::string_view(*text).substr(0, text_length);
  const std::string_view written = syntax->text;
  // The pieces in text order: the syntax up to each hole, then the text
  // filling it. A delta that is the whole text is that text's piece too.
  std::optional<std::size_t> full_piece;
  std::optional<std::size_t> delta_piece;
  auto add = [&](std::string piece) {
    out.order.push_back(out.pieces.size());
    out.pieces.push_back(std::move(piece));
  };
  auto add_text = [&](std::optional<std::size_t>& piece, std::string_view s) {
    if (piece) {
      out.order.push_back(*piece);
      return;
    }
    piece = out.pieces.size();
    add(json_string(s));
  };
  std::size_t from = 0;
  for (const JsonHole& hole : syntax->holes) {
    add(std::string(written.substr(from, hole.at - from)));
    from = hole.at;
    if (hole.which == kDelta) {
      add_text(delta_from == 0 ? full_piece : delta_piece, full.substr(delta_from));
    } else {
      add_text(full_piece, full);
    }
  }
  add(std::string(written.substr(from)));
  return out;
}

Json PartialEntry::filled_payload() const {
  if (const JsonPartial* json = std::get_if<JsonPartial>(&partial)) return json->payload;
  return std::get<TextPartialEntry>(partial).filled_payload();
}

}  // namespace orvalin
