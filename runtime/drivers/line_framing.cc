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
  // Nothing kept from earlier pieces (what a stream whose pieces end on a
  // line feed always finds): the piece's lines are handled where they lie,
  // and only what is left of it (an unfinished line, or the lines after an
  // error) is copied. Else the piece joins what is kept and the lines are
  // handled in the buffer.
  const bool in_piece = start_ == buffer_.size();
  if (in_piece) {
    // A piece without a line feed completes nothing: it is kept whole.
    if (piece.find('\n') == std::string_view::npos) {
      buffer_.assign(piece);
      start_ = 0;
      scan_ = buffer_.size();
      return;
    }
  } else {
    // Drop the handled front before appending, but only once it is at
    // least half of the buffer: lines kept after an error stay in the
    // buffer for many pieces, and moving them on every piece would cost the
    // whole backlog each time. What moves is then at most what was
    // dropped, so every byte moves a bounded number of times.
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
  }
  const std::string_view text = in_piece ? piece : std::string_view(buffer_);
  std::size_t start = in_piece ? 0 : start_;  // first byte not yet handled
  std::size_t scan = in_piece ? 0 : scan_;    // [start, scan) holds no line feed
  // What is left unhandled is kept: in the piece, copied out of it.
  auto keep = [&] {
    if (!in_piece) {
      start_ = start;
      scan_ = scan;
      return;
    }
    if (start == text.size()) {
      buffer_.clear();
    } else {
      buffer_.assign(text.substr(start));
    }
    scan_ = scan - start;
    start_ = 0;
  };

  std::vector<ModelEvent>& events = events_;
  events.clear();
  auto fail = [&](std::string message) {
    // The lines after this one stay buffered and are scanned again with the
    // next piece.
    scan = start;
    keep();
    events.clear();
    items.emplace_back(std::unexpected(std::move(message)));
  };
  while (true) {
    const std::size_t lf = text.find('\n', scan);
    if (lf == std::string_view::npos) {
      scan = text.size();
      break;
    }
    std::string_view line = text.substr(start, lf + 1 - start);
    start = lf + 1;
    scan = start;

    if (auto bad = text::utf8_error(line)) {
      fail(invalid_utf8_prefix_ + *bad);
      return;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    line = text::trim_start(line);
    if (!line.starts_with(document_prefix_)) continue;
    const std::string_view rest = line.substr(document_prefix_.size());
    if (direct != nullptr && (*direct)(rest, events)) continue;
    auto document = parse_json(rest);
    if (!document) continue;
    if (auto handled = handler(*document, events); !handled) {
      fail(std::move(handled.error()));
      return;
    }
  }
  keep();

  items.reserve(events.size());
  for (auto& e : events) items.emplace_back(std::move(e));
  events.clear();
}

}  // namespace orvalin
