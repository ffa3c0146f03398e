// Text fields of quote records: EastMoney K-line lines ("2024-01-02,10.0,...")
// split at commas, their plain decimal numbers read, and prices rounded to a
// number of decimals.
//
// The module's contract is the host's float() and round(): these routines give
// bit-identical answers on the inputs they accept, and decline (return false)
// anything outside the plain form, so that the caller can hand that field to
// the host instead.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavik::native {

// Splits `line` at every ',' (empty fields kept). Stores the first `max`
// fields in `fields` and returns how many fields the line has.
std::size_t split_fields(std::string_view line, std::string_view* fields, std::size_t max) noexcept;

// Reads `text` of the form [+-](digits[.[digits]] | .digits)[(e|E)[+-]digits]
// into the nearest double. Declines anything else (blanks, underscores,
// "inf", "nan", other characters, an empty text) and any value that would
// overflow to infinity or underflow to zero, so that the caller falls back to
// the host's conversion, which decides those (and raises for non-numbers).
bool parse_plain_decimal(std::string_view text, double& out) noexcept;

// round(x, ndigits) as the host gives it for a finite x and 0 <= ndigits <= 15:
// the decimal with `ndigits` digits after the point nearest to the exact value
// of x (an exact tie goes to the even digit), read back as the nearest double.
// The sign of a result that rounds to zero is kept (-0.001 gives -0.0).
double round_decimal(double x, int ndigits) noexcept;

}  // namespace tavik::native
