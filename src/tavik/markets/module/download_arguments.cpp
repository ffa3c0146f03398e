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
        if (!rt::truth(pd.attr("isna")(rt::to_timestamp(pd, value)))) return;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::raise_from(PyExc_ValueError, invalid(argument, value), e);
    }
    refuse(argument, value);
}

// The code without blanks and without an exchange prefix or suffix, as the
// sources read it: "sh.600000", "SH600000" and "600000.SH" give "600000".
py::object digits_of(py::handle stock_code) {
    py::object code = stock_code.attr("strip")();
    py::object lower = code.attr("lower")();
    for (const char* exchange : {"sh", "sz", "bj"}) {
        if (rt::truth(lower.attr("startswith")(exchange))) {
            py::object rest = code[py::slice(2, PY_SSIZE_T_MAX, 1)];
            if (rt::truth(rest.attr("startswith")(".")))
                rest = rest[py::slice(1, PY_SSIZE_T_MAX, 1)];
            return rest.attr("strip")();
        }
        if (rt::truth(lower.attr("endswith")(py::str(".") + py::str(exchange))))
            return code[py::slice(0, -3, 1)].attr("strip")();
    }
    return code;
}

}  // namespace

void refuse_code_of_more_than_six_digits(const char* argument, py::handle code) {
    py::object digits = digits_of(code);
    if (py::len(digits) <= 6 || !rt::truth(digits.attr("isdigit")())) return;
    rt::raise(PyExc_ValueError,
              rt::fstr(invalid(argument, code),
                       " (more than six digits: a code of the Shanghai, Shenzhen or Beijing "
                       "exchange has six, such as 600000 or sh.600000)"));
}

void refuse_unusable_download_arguments(const rt::Call& c, py::handle stock_code,
                                        py::handle start_date, py::handle end_date) {
    if (!rt::truth(stock_code.attr("strip")())) refuse("stock_code", stock_code);
    require_date(c, "start_date", start_date);
    require_date(c, "end_date", end_date);
}

}  // namespace tavik::markets
