// A Hong Kong stock code as callers write it (700, 0700, 00700, hk00700,
// HK.00700, 00700.HK, with blanks around it, any Unicode blank) read into the one form the
// manager hands every source: its number padded to five digits. From that form
// each source makes its own (Tencent hk00700, akshare 00700, LongPort 700.HK).
// Anything else is refused before a source is asked: sent as it came, it
// would fail at each source in turn, and each failure would make that source
// cool off for every code.
#include <string>
#include <string_view>

#include "tavik/markets/hk/hk.hpp"

namespace tavik::markets::hk {

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if ((text[i] | 0x20) != prefix[i]) return false;
    return true;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           starts_with_ci(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

py::object hk_code(py::handle stock_code) {
    // A code of other characters than ASCII and blanks (another script's
    // digits, a lone surrogate) is none.
    std::string code =
        rt::ascii_with_blanks(py::str(stock_code).attr("strip")()).value_or(std::string("?"));
    std::string_view digits(code);
    if (starts_with_ci(digits, "hk."))
        digits.remove_prefix(3);
    else if (starts_with_ci(digits, "hk"))
        digits.remove_prefix(2);
    else if (ends_with_ci(digits, ".hk"))
        digits.remove_suffix(3);

    bool number = !digits.empty() && digits.size() <= 5;
    long value = 0;
    for (char ch : digits) {
        if (!number || ch < '0' || ch > '9') {
            number = false;
            break;
        }
        value = value * 10 + (ch - '0');
    }
    if (!number || value == 0)
        rt::raise(PyExc_ValueError,
                  fstr("Invalid stock_code: ", rt::shown(stock_code),
                       " (a Hong Kong stock code is a number of one to five digits, such as 700 "
                       "or 00700, optionally written hk00700, HK.00700 or 00700.HK)"));
    std::string padded(5 - digits.size(), '0');
    padded += digits;
    return py::str(padded);
}

}  // namespace tavik::markets::hk
