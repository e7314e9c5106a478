// std::from_chars alone does not fit the grammar: it takes "nan(...)",
// refuses a leading "+", and reports "1e400" as out of range where the
// grammar gives infinity. So the text is checked by hand first and the
// conversion only sees a validated, unsigned decimal form.
#include "evaluator/internal/numeric_text.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace orvalin::eval_detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// A decimal text that from_chars reports out of range is either beyond the
// largest double (infinity) or below the smallest one (zero). Which one is
// told by the decimal exponent of its first significant digit.
double out_of_range_value(std::string_view digits) {
  std::int64_t int_digits = 0;
  std::int64_t leading_zeros = 0;  // zeros before the first significant digit
  bool seen_point = false;
  bool seen_significant = false;
  std::size_t i = 0;
  for (; i < digits.size() && digits[i] != 'e' && digits[i] != 'E'; ++i) {
    char c = digits[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_point) ++int_digits;
    if (!seen_significant) {
      if (c == '0') {
        ++leading_zeros;
      } else {
        seen_significant = true;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < digits.size()) {
    ++i;
    bool negative = false;
    if (digits[i] == '+' || digits[i] == '-') negative = digits[i++] == '-';
    for (; i < digits.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (digits[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The value is 0.d... times 10^(int_digits - leading_zeros + exponent).
  return int_digits - leading_zeros + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

bool is_decimal_form(std::string_view t) {
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == t.size();
}

}  // namespace

std::optional<double> read_float_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (is_decimal_form(text)) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
      value = out_of_range_value(text);
    } else if (ec != std::errc{} || ptr != text.data() + text.size()) {
      return std::nullopt;  // not reached for a validated form
    }
  } else {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace orvalin::eval_detail
