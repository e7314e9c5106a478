// The reading of a text as a 64-bit float for the ordered comparison
// (internal).
//
// Accepted: an optional sign ("+" or "-"), then either decimal digits with an
// optional fraction and exponent (at least one digit before or after the
// point; the exponent "e" or "E", an optional sign, digits) or one of the
// words inf, infinity and nan in any letter case. Nothing may stand before
// or after it, blanks included.
//   "10" -> 10   "+.5" -> 0.5   "1." -> 1   "-1e3" -> -1000   "INF" -> inf
//   "1e400" -> inf   "1e-400" -> 0   "nan" -> NaN
//   "", ".", "1e", "e5", " 1", "0x10", "nan(1)", "1_0" -> none
#pragma once

#include <optional>
#include <string_view>

namespace orvalin::eval_detail {

std::optional<double> read_float_text(std::string_view text);

}  // namespace orvalin::eval_detail
