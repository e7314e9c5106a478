/*
 * Keeps a non-empty text in one shared, unchangeable string, so copies share its bytes; an empty
 * text holds no pointer, and str() returns one static empty string for it.
 */
#include "core-types/shared_text.h"

#include <ostream>

namespace orvalin {

namespace {

// What an empty text reads as.
const std::string kNoText;

}  // namespace

SharedText::SharedText(std::string text) {
  // An empty input leaves text_ null, so SharedText("") equals a default one and allocates
  // nothing.
  if (!text.empty()) text_ = std::make_shared<const std::string>(std::move(text));
}

const std::string& SharedText::str() const noexcept { return text_ ? *text_ : kNoText; }

std::ostream& operator<<(std::ostream& os, const SharedText& text) { return os << text.str(); }

JsonResult<void> json_read(Source& s, SharedText& out) {
  std::string text;
  if (JsonResult<void> r = json_read(s, text); !r) return r;
  out = std::move(text);
  return {};
}

}  // namespace orvalin
