#include "drivers/line_framing.h"

#include "json/source.h"
#include "json/utf8.h"

namespace orvalin {

LineFraming::LineFraming(std::string invalid_utf8_prefix, std::string document_prefix)
    : invalid_utf8_prefix_(std::move(invalid_utf8_prefix)), document_prefix_(std::move(document_prefix)) {}

std::vector<ModelStreamItem> LineFraming::feed(std::string_view piece, const DocumentHandler& handler) {
  std::vector<ModelStreamItem> items;
  feed_lines(piece, handler, nullptr, items);
  return items;
}

std::vector<ModelStreamItem> LineFraming::feed(std::string_view piece, const DocumentHandler& handler,
                                              DirectReader direct) {
  std::vector<ModelStreamItem> items;
  feed_lines(piece, handler, &direct, items);
  return items;
}

void LineFraming::feed(std::string_view piece, const DocumentHandler& handler, DirectReader direct,
                      std::vector<ModelStreamItem>& items) {
  feed_lines(piece, handler, &direct, items);
}

void LineFraming::feed_lines(std::string_view piece, const DocumentHandler& handler,
                            const DirectReader* direct, std::vector<ModelStreamItem>& items) {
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

    if (auto bad = text::utf8_error(line)) {
      fail(invalid_utf8_prefix_ + *bad);
      return;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    line = text::trim_start(line);
    if (!line.starts_with(document_prefix_)) continue;
    const std::string_view text = line.substr(document_prefix_.size());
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
