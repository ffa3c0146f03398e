// The report's colour pairs and amount texts. Red marks a rise and green a
// fall, as on Chinese quote screens; amounts are shown in 亿 and 万 whatever
// the currency.
#include <cmath>

#include "tavik/markets/cli/cli.hpp"

namespace tavik::markets {

namespace {

using namespace cli;

py::object _cc(rt::Call& c) {
    py::handle val = c[0];
    py::int_ zero(0);
    if (rt::compare(val, zero, Py_GT))
        return py::make_tuple(c.g(TK_NAME("_R")), c.g(TK_NAME("_E")));
    if (rt::compare(val, zero, Py_LT))
        return py::make_tuple(c.g(TK_NAME("_G")), c.g(TK_NAME("_E")));
    return py::make_tuple("", "");
}

py::object _fmt_amount_yuan(rt::Call& c) {
    py::handle x = c[0];
    py::str missing(kMissing);
    if (x.is_none()) return missing;
    // Anything float() refuses (a list, "abc", an int past the double range)
    // is shown as missing: a bad amount must never stop a report.
    PyObject* converted = PyNumber_Float(x.ptr());
    if (!converted) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return missing;
    }
    double v = PyFloat_AS_DOUBLE(converted);
    Py_DECREF(converted);
    if (std::isnan(v)) return missing;
    // The unit is chosen on the unrounded value: 99,999,999 stays in 万.
    double a = std::fabs(v);
    if (a >= 1e8) return rt::fstr(fmt(v / 1e8, ".2f"), py::str("亿"));
    if (a >= 1e4) return rt::fstr(fmt(v / 1e4, ".2f"), py::str("万"));
    return fmt(v, ",.0f");
}

}  // namespace

void register_report_formatting(rt::ModuleInit& s) {
    s.def(rt::Def("_cc", _cc).arg("val"));
    s.def(rt::Def("_fmt_amount_yuan", _fmt_amount_yuan).arg("x"));
}

}  // namespace tavik::markets
