// Keeping keys out of texts: the transport's failure descriptions, and the
// provider error bodies that the drivers put into their error texts (a
// provider may echo the key it refused).
//
// `redact` strips the query (from "?" to the end of the URL, fragment
// included) of every URL in the text, a URL being a run of scheme characters,
// "://" and everything up to the next blank, quote, "<" or ">"; then it
// replaces every literal occurrence of `key` by "[REDACTED]" when the key has
// at least 8 characters (a shorter one would blank out ordinary words).
//
//   redact("Failed to connect to http://h:1/v1?key=abc", "")
//       == "Failed to connect to http://h:1/v1"
//   redact("invalid key sk-12345678 given", "sk-12345678")
//       == "invalid key [REDACTED] given"
#pragma once

#include <string>
#include <string_view>

namespace orvalin::http {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::size_t kMinRedactedKeyLength = 8;

// `url` without its query and fragment.
std::string url_without_query(std::string_view url);

// `text` with the queries of its URLs stripped.
std::string strip_url_queries(std::string_view text);

// `text` with URL queries stripped and `key` replaced (see above).
std::string redact(std::string_view text, std::string_view key);

}  // namespace orvalin::http
