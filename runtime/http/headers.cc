/*
 * Checks, describes and formats request headers: names must be HTTP tokens, values must be free of
 * control bytes other than tab, and a failure names the header with escaped bytes but never shows
 * its value. The libcurl line form is built here, including the "Name;" spelling for empty values.
 */
#include "http/headers.h"

#include <cstdio>

namespace orvalin::http {

namespace {

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// The name as shown in a description: printable ASCII as it stands.
std::string shown_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    // Backslash and double quote are escaped as well, so a name like a"b shows as a\x22b and the
    // quoted name in the description stays unambiguous.
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') out += static_cast<char>(c);
    else {
      char hex[8];
      // "\x", two hex digits and the terminator take five bytes, well within the buffer.
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// ASCII-only and locale-free: bytes of 0x80 and above compare exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

HeaderList caller_headers(const std::optional<Json>& headers) {
  HeaderList out;
  for_each_caller_header(headers, [&](std::string_view name, std::string_view value) {
    out.push_back({std::string(name), std::string(value)});
  });
  return out;
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Tab (0x09) passes while CR, LF, NUL and DEL fail; bytes of 0x80 and above pass, and an empty
    // value is valid.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> header_error(const HeaderList& headers) {
  for (const auto& h : headers) {
    // Stops at the first bad header, so only that one is described.
    if (auto bad = header_error(h.name, h.value)) return bad;
  }
  return std::nullopt;
}

std::optional<std::string> header_error(std::string_view name, std::string_view value) {
  if (!is_header_name(name)) return "invalid HTTP header name \"" + shown_name(name) + "\"";
  if (!is_header_value(value)) return "invalid value for HTTP header \"" + shown_name(name) + "\"";
  return std::nullopt;
}

bool same_header_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string curl_header_line(const Header& header) {
  std::string line;
  append_curl_header_line(line, header.name, header.value);
  return line;
}

void append_curl_header_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  // An empty value yields "X-B;" rather than "X-B:", which libcurl would drop.
  if (value.empty()) {
    out += ';';
    return;
  }
  out += ": ";
  out += value;
}

}  // namespace orvalin::http
