// Request headers: the caller's header rule and the checks that keep a
// header from carrying a second header or a broken line.
//
// Every request carries "content-type: application/json" first; then the
// caller's headers, built from an optional JSON value: when it is an object,
// each member in member order adds one header named by the member's key, with
// the member's value when that is a string, else the empty value. A caller
// header is added as a further value and never replaces one already present.
// Anything else (absent, an array, a string) adds nothing.
//
// A name must be an HTTP token (letters, digits and !#$%&'*+-.^_`|~, at least
// one); a value must hold no control character other than tab (no CR, LF,
// NUL, DEL). libcurl passes both through unchecked, so a request with a bad
// header is refused before any byte is sent.
//
//   caller_headers(Json::parse(R"({"X-A":"1","X-B":2})"))
//       == HeaderList{{"X-A", "1"}, {"X-B", ""}}
//   caller_headers(Json::parse("[1]")).empty()
//   header_error({{"bad name", "1"}}) == "invalid HTTP header name \"bad name\""
//   header_error({{"X-A", "a\r\nX-Evil: 1"}}) == "invalid value for HTTP header \"X-A\""
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace orvalin::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderList = std::vector<Header>;

// The header every request carries before the caller's.
inline constexpr std::string_view kContentTypeName = "content-type";
inline constexpr std::string_view kJsonContentType = "application/json";

// Calls `fn(name, value)` (two `std::string_view`s) for each of the
// caller's headers by the rule above, in order, without copying them.
template <class Fn>
void for_each_caller_header(const std::optional<Json>& headers, Fn&& fn) {
  if (!headers || !headers->is_object()) return;
  for (const auto& [name, value] : headers->items()) {
    fn(std::string_view(name), value.is_string() ? std::string_view(value.template get_ref<const std::string&>())
                                                  : std::string_view());
  }
}

// The caller's headers by the rule above.
HeaderList caller_headers(const std::optional<Json>& headers);

bool is_header_name(std::string_view name);
bool is_header_value(std::string_view value);

// The description of the first header whose name or value is not allowed,
// or nothing. A description shows the name (bytes outside printable ASCII as
// \xNN) but never the value, which may hold a credential.
std::optional<std::string> header_error(const HeaderList& headers);
// The same for one header.
std::optional<std::string> header_error(std::string_view name, std::string_view value);

// ASCII case-insensitive equality of header names.
bool same_header_name(std::string_view a, std::string_view b);

// The line handed to libcurl: "Name: value", or "Name;" for an empty value
// (libcurl drops a header given as "Name:").
std::string curl_header_line(const Header& header);
// Appends that line to `out`.
void append_curl_header_line(std::string& out, std::string_view name, std::string_view value);

}  // namespace orvalin::http
