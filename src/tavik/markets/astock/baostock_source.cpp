// The baostock source: daily bars of one A-share stock (forward-adjusted) or
// index (unadjusted, with the turnover) from the baostock service. The process
// logs in once, on the first call, and logs out when the interpreter exits.
#include "tavik/markets/astock/astock.hpp"

namespace tavik::markets::astock {

namespace {

void set_logged_in(const rt::Call& c, bool value) {
    c.set(TK_NAME("_BS_LOGGED_IN"), py::bool_(value));
}

// The exit hook registered at the login.
py::object _tavik_bs_logout(rt::Call& c) {
    try {
        c.g(TK_NAME("bs")).attr("logout")();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) {
            set_logged_in(c, false);
            throw;
        }
        try {
            rt::Handling handling(e);
            c.g(TK_NAME("logging")).attr("exception")("baostock logout failed");
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            set_logged_in(c, false);
            throw;
        }
    }
    set_logged_in(c, false);
    return py::none();
}

void login(rt::Call& c) {
    py::object bs = c.g(TK_NAME("bs"));
    py::object result = bs.attr("login")();
    py::object logging = c.g(TK_NAME("logging"));
    logging.attr("info")("baostock login respond error_code: %s", result.attr("error_code"));
    logging.attr("info")("baostock login respond error_msg: %s", result.attr("error_msg"));
    if (rt::compare(result.attr("error_code"), py::str("0"), Py_NE))
        rt::raise(PyExc_RuntimeError, fstr("baostock login failed: ", result.attr("error_msg")));
    set_logged_in(c, true);
    py::object hook =
        rt::Def("_tavik_bs_logout", _tavik_bs_logout)
            .qualname(
                "AStockDownloadFunctionManager._download_with_baostock.<locals>._tavik_bs_logout")
            .make(c.globals);
    c.g(TK_NAME("atexit")).attr("register")(hook);
}

// Every row of an answer, as the service's text cells under its field names.
// The result set's own get_data() joins the pages of a long answer (2,000
// rows each) with DataFrame.append, which pandas 2 no longer has; next()
// fetches the following page itself once the rows of a page are used up.
py::object all_rows(rt::Call& c, py::handle result_set, py::handle code) {
    py::list rows;
    py::str success("0");
    PyObject* set = result_set.ptr();
    while (rt::compare(rt::steal(PyObject_GetAttr(set, TK_NAME("error_code"))), success, Py_EQ) &&
           truth(rt::steal(PyObject_CallMethodNoArgs(set, TK_NAME("next")))))
        rows.append(rt::steal(PyObject_CallMethodNoArgs(set, TK_NAME("get_row_data"))));
    // A page that failed after earlier ones arrived would cut the history
    // short without a word.
    if (py::len(rows) > 0 && rt::compare(result_set.attr("error_code"), py::str("0"), Py_NE))
        rt::raise(PyExc_RuntimeError, fstr("baostock answer for ", code, " broke off after ",
                                           py::len(rows), " rows: ", result_set.attr("error_msg")));
    return c.g(TK_NAME("pd"))
        .attr(TK_NAME("DataFrame"))(rows, py::arg("columns") = result_set.attr("fields"));
}

py::object _download_with_baostock(rt::Call& c) {
    if (!truth(c.g(TK_NAME("_BS_LOGGED_IN")))) login(c);

    py::object code = c.g(TK_NAME("AStock")).attr("rename")(c[1]);
    bool is_index = is_index_code(c, code);
    if (is_index && (rt::compare(code, py::str("sh.000688"), Py_EQ) ||
                     rt::compare(code, py::str("sh.000680"), Py_EQ))) {
        rt::log(c, TK_NAME("info"), fstr("baostock skip unsupported index ", code));
        return py::none();
    }
    const char* fields =
        is_index ? "date,open,high,low,close,volume,amount" : "date,open,high,low,close,volume";
    const char* adjustflag = is_index ? "3" : "2";
    py::object result_set =
        c.g(TK_NAME("bs"))
            .attr("query_history_k_data_plus")(code, fields,
                                               **kw("start_date", c[2], "end_date", c[3],
                                                    "frequency", "d", "adjustflag", adjustflag));
    py::object table = all_rows(c, result_set, code);
    if (no_rows(table))
        rt::raise(PyExc_RuntimeError, fstr("baostock returned empty data for ", code));
    return table;
}

}  // namespace

void add_baostock_source(rt::ClassDef& cls) {
    cls.method(rt::Def("_download_with_baostock", _download_with_baostock)
                   .arg("self")
                   .arg("code", rt::Check::Str)
                   .ann("str")
                   .arg("start_date", rt::Check::Str)
                   .ann("str")
                   .arg("end_date", rt::Check::Str)
                   .ann("str")
                   .returns("pd.DataFrame")
                   .doc("使用baostock下载数据"));
}

}  // namespace tavik::markets::astock
