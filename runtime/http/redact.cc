#include "http/redact.h"

namespace orvalin::http {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where a URL starting in the text ends: at a blank, a quote or an angle
// bracket, the characters that cannot stand in a URL and commonly enclose one.
bool ends_url(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`';
}

}  // namespace

std::string url_without_query(std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::string strip_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    // A URL needs a scheme right before "://".
    std::size_t scheme = sep;
    while (scheme > i && is_scheme_char(text[scheme - 1])) --scheme;
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    if (scheme == sep) {
      out.append(text.substr(i, sep + 3 - i));
      i = sep + 3;
      continue;
    }
    out.append(text.substr(i, scheme - i));
    out.append(url_without_query(text.substr(scheme, end - scheme)));
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string redact(std::string_view text, std::string_view key) {
  std::string out = strip_url_queries(text);
  if (key.size() < kMinRedactedKeyLength) return out;
  std::size_t pos = 0;
  while ((pos = out.find(key, pos)) != std::string::npos) {
    out.replace(pos, key.size(), kRedacted);
    pos += kRedacted.size();
  }
  return out;
}

}  // namespace orvalin::http
