// Which exchange lists which codes: the Shanghai, Shenzhen and Beijing stock
// exchanges, and the one spelling every code of theirs is written back in,
// "sh.600000" (the exchange in lower case, a dot, six digits), which baostock
// uses and the constituent lists are kept in.
#pragma once

#include <optional>
#include <string_view>

namespace tavik::native {

enum class Exchange : int { Shanghai, Shenzhen, Beijing };

// Beijing lists the 4 and 8 ranges and, since its 2024 renumbering, 920.
bool beijing_digits(std::string_view digits);

// Why `exchange` lists no code of these digits (not empty), as text naming
// the exchanges that do; "" when it lists them. Only Shenzhen lists the 3
// range (ChiNext, its indices), only Shanghai the 5 and 6 ranges (funds, main
// board and STAR stocks), only Beijing its own; the 0, 1, 2, 7 and 9 ranges
// (indices, bonds, B shares) may be either of the other two.
const char* listing_refusal(Exchange exchange, std::string_view digits);

// The exchange of `text` when it is a code spelt "sh.600000": "sh", "sz" or
// "bj", a dot and six ASCII digits which that exchange lists; none for any
// other text (another case, blanks, another form).
std::optional<Exchange> spelt_code(std::string_view text);

}  // namespace tavik::native
