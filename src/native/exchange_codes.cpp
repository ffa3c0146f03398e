/*
 * Decides from a code's leading digits which of the three exchanges may list it, and parses the
 * lower-case "sh.600000" spelling. spelt_code checks the length, the dot, the prefix and that all
 * six characters are digits, then accepts the pair only when listing_refusal returns an empty
 * string.
 */
#include "native/exchange_codes.hpp"

namespace tavik::native {

bool beijing_digits(std::string_view digits) {
    return !digits.empty() && (digits[0] == '4' || digits[0] == '8' || digits.starts_with("920"));
}

const char* listing_refusal(Exchange exchange, std::string_view digits) {
    // Beijing is tested first, so that "920" is not taken as part of the shared 9 range. Empty
    // digits fail beijing_digits and then return "" on the next check.
    if (beijing_digits(digits))
        return exchange == Exchange::Beijing ? "" : "codes beginning 4, 8 or 920 are Beijing's";
    if (digits.empty()) return "";
    if (digits.front() == '3')
        return exchange == Exchange::Shenzhen ? "" : "codes beginning 3 are Shenzhen's";
    if (digits.front() == '5' || digits.front() == '6')
        return exchange == Exchange::Shanghai ? "" : "codes beginning 5 or 6 are Shanghai's";
    if (exchange == Exchange::Beijing)
        return "codes beginning 0, 1, 2, 7 or 9 are Shanghai's or Shenzhen's";
    return "";
}

std::optional<Exchange> spelt_code(std::string_view text) {
    if (text.size() != 9 || text[2] != '.') return std::nullopt;
    std::optional<Exchange> exchange;
    std::string_view prefix = text.substr(0, 2);
    if (prefix == "sh")
        exchange = Exchange::Shanghai;
    else if (prefix == "sz")
        exchange = Exchange::Shenzhen;
    else if (prefix == "bj")
        exchange = Exchange::Beijing;
    else
        return std::nullopt;
    std::string_view digits = text.substr(3);
    for (char ch : digits)
        if (ch < '0' || ch > '9') return std::nullopt;
    // Any non-empty refusal rejects the text. For example, "sh.300750" fails because only Shenzhen
    // lists the 3 range.
    if (*listing_refusal(*exchange, digits)) return std::nullopt;
    return exchange;
}

}  // namespace tavik::native
