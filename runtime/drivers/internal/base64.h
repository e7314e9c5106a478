// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "="
// padding, for media sent inline to the providers.
//
//   base64_encode("hi")  == "aGk="
//   base64_encode("")    == ""
#pragma once

#include <string>
#include <string_view>

namespace orvalin {

// The Base64 text of `bytes` (any bytes, not only text).
std::string base64_encode(std::string_view bytes);

}  // namespace orvalin
