/*
 * Checks a download's arguments before any source is asked, and builds the exchange-qualified
 * code. A blank code is refused first, then the start date, then the end date, so the first bad
 * argument is the one named. A date passes at once as naive ISO text; otherwise pandas parses it,
 * and both a parse error and a NaT result become the same ValueError.
 */
#include "tavik/markets/module/download_arguments.hpp"

namespace tavik::markets {

namespace {

py::str invalid(const char* argument, py::handle value) {
    return rt::fstr("Invalid ", argument, ": ", value);
}

[[noreturn]] void refuse(const char* argument, py::handle value) {
    rt::raise(PyExc_ValueError, invalid(argument, value));
}

// pandas reads an empty text as NaT without complaint: that is no date either.
void require_date(const rt::Call& c, const char* argument, py::handle value) {
    if (rt::is_naive_iso(value)) return;
    py::object pd = c.g(TK_NAME("pd"));
    try {
        // A truthy isna means pandas produced NaT, for example from an empty text; control then
        // falls through to refuse.
        if (!rt::truth(pd.attr("isna")(rt::to_timestamp(pd, value)))) return;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        // Raised from the pandas error so that its cause stays attached.
        rt::raise_from(PyExc_ValueError, invalid(argument, value), e);
    }
    refuse(argument, value);
}

}  // namespace

py::object exchange_code(const rt::Call& c, py::handle stock_code) {
    auto [exchange, digits] =
        rt::unpack_pair(c.g(TK_NAME("_cn_security_code"))(stock_code, py::str("stock_code")));
    return rt::fstr(exchange, ".", digits);
}

void refuse_unusable_download_arguments(const rt::Call& c, py::handle stock_code,
                                        py::handle start_date, py::handle end_date) {
    // Stripping first means "   " counts as empty, just as "" does.
    if (!rt::truth(stock_code.attr("strip")()))
        rt::raise(PyExc_ValueError,
                  rt::fstr("Invalid stock_code: ", rt::shown(stock_code), " (the code is empty)"));
    require_date(c, "start_date", start_date);
    require_date(c, "end_date", end_date);
}

}  // namespace tavik::markets
