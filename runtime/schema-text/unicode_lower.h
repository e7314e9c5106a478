// Full Unicode lower-casing of UTF-8 text, as type names and component
// instance ids need it.
//
//   to_lower_unicode("Int")    == "int"
//   to_lower_unicode("ÄRGER")  == "ärger"
//   to_lower_unicode("İ")      == "i\u0307"   (two characters)
//   to_lower_unicode("ΟΔΟΣ")   == "οδος" with a final sigma "ς"
//
// Every character is mapped by its Unicode lower-case mapping; the capital
// sigma becomes the final form "ς" when a cased letter stands before it and
// none after it (case-ignorable characters such as apostrophes and
// combining marks are skipped on both sides), else "σ". Bytes that are not
// valid UTF-8 are copied unchanged. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace orvalin {

std::string to_lower_unicode(std::string_view text);

}  // namespace orvalin
