#include "orvalin-drivers/sse_framing.h"

#include <cstring>

#include "json/source.h"
#include "json/utf8.h"

namespace orvalin {

namespace {

constexpr std::string_view kDataPrefix = "data: ";

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto invalid = [](std::size_t len, std::size_t at) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
  };
  auto incomplete = [](std::size_t at) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  };
  while (i < n) {
    // Runs of ASCII are the common case: skip them eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    if (width == 0) return invalid(1, i);
    // The second byte's range excludes overlong forms, surrogates and values
    // above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    else if (b == 0xED) hi = 0x9F;
    else if (b == 0xF0) lo = 0x90;
    else if (b == 0xF4) hi = 0x8F;
    if (i + 1 >= n) return incomplete(i);
    if (s[i + 1] < lo || s[i + 1] > hi) return invalid(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete(i);
      if (!is_continuation(s[i + k])) return invalid(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

SseFraming::SseFraming(std::string invalid_utf8_prefix)
    : invalid_utf8_prefix_(std::move(invalid_utf8_prefix)) {}

std::vector<ModelStreamItem> SseFraming::feed(std::string_view piece, const SseDocumentHandler& handler) {
  std::vector<ModelStreamItem> items;
  feed_lines(piece, handler, nullptr, items);
  return items;
}

std::vector<ModelStreamItem> SseFraming::feed(std::string_view piece, const SseDocumentHandler& handler,
                                              SseDirectReader direct) {
  std::vector<ModelStreamItem> items;
  feed_lines(piece, handler, &direct, items);
  return items;
}

void SseFraming::feed(std::string_view piece, const SseDocumentHandler& handler, SseDirectReader direct,
                      std::vector<ModelStreamItem>& items) {
  feed_lines(piece, handler, &direct, items);
}

void SseFraming::feed_lines(std::string_view piece, const SseDocumentHandler& handler,
                            const SseDirectReader* direct, std::vector<ModelStreamItem>& items) {
  items.clear();
  // Drop the handled front before appending, but only once it is at least
  // half of the buffer: lines kept after an error stay in the buffer for
  // many pieces, and moving them on every piece would cost the whole backlog
  // each time. What moves is then at most what was dropped, so every byte
  // moves a bounded number of times.
  if (start_ > 0 && start_ >= buffer_.size() - start_) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buffer_.append(piece);
  // A piece without a line feed completes nothing unless an earlier error
  // left whole lines behind.
  if (scan_ + piece.size() == buffer_.size() && piece.find('\n') == std::string_view::npos) {
    scan_ = buffer_.size();
    return;
  }

  std::vector<ModelEvent>& events = events_;
  events.clear();
  auto fail = [&](std::string text) {
    // The lines after this one stay buffered and are scanned again with the
    // next piece.
    scan_ = start_;
    events.clear();
    items.emplace_back(std::unexpected(std::move(text)));
  };
  while (true) {
    const std::size_t lf = buffer_.find('\n', scan_);
    if (lf == std::string::npos) {
      scan_ = buffer_.size();
      break;
    }
    std::string_view line(buffer_.data() + start_, lf + 1 - start_);
    start_ = lf + 1;
    scan_ = start_;

    if (auto bad = utf8_error(line)) {
      fail(invalid_utf8_prefix_ + *bad);
      return;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    line = text::trim_start(line);
    if (!line.starts_with(kDataPrefix)) continue;
    const std::string_view text = line.substr(kDataPrefix.size());
    if (direct != nullptr && (*direct)(text, events)) continue;
    auto document = parse_json(text);
    if (!document) continue;
    if (auto handled = handler(*document, events); !handled) {
      fail(std::move(handled.error()));
      return;
    }
  }

  items.reserve(events.size());
  for (auto& e : events) items.emplace_back(std::move(e));
  events.clear();
}

}  // namespace orvalin
