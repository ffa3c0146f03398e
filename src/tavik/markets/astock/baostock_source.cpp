// The baostock source: daily bars of one A-share stock (forward-adjusted) or
// index (unadjusted, with the turnover) from the baostock service. The process
// logs in once, on the first call, and logs out when the interpreter exits.
#include <unistd.h>

#include "tavik/markets/astock/astock.hpp"

namespace tavik::markets::astock {

namespace {

// The root logger itself: the module-level logging.info() and friends would
// configure it (basicConfig) when it has no handler yet, and so change the
// logging of the application that calls us.
py::object root_logger(const rt::Call& c) { return c.g(TK_NAME("logging")).attr("getLogger")(); }

void set_logged_in(const rt::Call& c, bool value) {
    c.set(TK_NAME("_BS_LOGGED_IN"), py::bool_(value));
}

// The exit hook registered at the login. A process forked after the login
// inherits the hook with the parent's session: its logout would go out on the
// parent's connection and end the parent's session, so the hook logs out only
// in the process whose login registered it.
py::object _tavik_bs_logout(rt::Call& c) {
    py::object login_pid = rt::getattr_opt(py::handle(c.function), TK_NAME("_login_pid"));
    if (login_pid && PyLong_AsLong(login_pid.ptr()) != static_cast<long>(::getpid())) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    rt::PrintsLogged quiet(c, "baostock");
    try {
        c.g(TK_NAME("bs")).attr("logout")();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) {
            set_logged_in(c, false);
            throw;
        }
        try {
            rt::Handling handling(e);
            root_logger(c).attr("exception")("baostock logout failed");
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

// Asks the service for a session and tells the answer on the root logger; a
// refusal raises.
void log_in(const rt::Call& c) {
    py::object result = c.g(TK_NAME("bs")).attr("login")();
    py::object root = root_logger(c);
    root.attr("info")("baostock login respond error_code: %s", result.attr("error_code"));
    root.attr("info")("baostock login respond error_msg: %s", result.attr("error_msg"));
    if (rt::compare(result.attr("error_code"), py::str("0"), Py_NE))
        rt::raise(PyExc_RuntimeError, fstr("baostock login failed: ", result.attr("error_msg")));
}

// The process's first login, with the exit hook that logs out.
void login(rt::Call& c) {
    log_in(c);
    set_logged_in(c, true);
    py::object hook =
        rt::Def("_tavik_bs_logout", _tavik_bs_logout)
            .qualname(
                "AStockDownloadFunctionManager._download_with_baostock.<locals>._tavik_bs_logout")
            .make(c.globals);
    hook.attr(TK_NAME("_login_pid")) = py::int_(static_cast<long>(::getpid()));
    c.g(TK_NAME("atexit")).attr("register")(hook);
}

// The connections to the service a forked child inherited, kept for good:
// deliberately leaked.
PyObject* inherited_sockets = nullptr;

// Run in a forked child. baostock keeps the session's socket in its context,
// and that socket is the parent's connection: the child's queries would go
// out on it and the two processes would take each other's replies. The child
// logs in anew on a connection of its own at its first use (and registers its
// own exit hook); the inherited socket is kept, never closed nor collected,
// so that nothing of the child touches the parent's connection.
py::object _leave_baostock_login_to_parent(rt::Call& c) {
    if (!truth(c.g(TK_NAME("_BS_LOGGED_IN")))) return py::none();
    py::object context = py::module_::import("baostock.common.context");
    py::object socket = rt::getattr_opt(context, TK_NAME("default_socket"));
    if (socket && !socket.is_none()) {
        if (!inherited_sockets) inherited_sockets = py::list().release().ptr();
        if (PyList_Append(inherited_sockets, socket.ptr()) < 0) throw py::error_already_set();
    }
    context.attr(TK_NAME("default_socket")) = py::none();
    set_logged_in(c, false);
    return py::none();
}

// baostock's codes for a session the server no longer knows (BSERR_NO_LOGIN)
// and for a connection that failed or dropped (BSERR_SOCKET_ERR through
// BSERR_RECVSOCK_TIMEOUT): a new login may mend them.
constexpr const char* kSessionLost[] = {"10001001", "10002001", "10002002", "10002003", "10002004",
                                        "10002005", "10002006", "10002007", "10002008"};

// baostock's codes for a request it does not take as asked: an empty or
// malformed parameter, a date it cannot read or does not cover, a start after
// the end, a code it does not know or a market it does not serve. The symbol
// has no data there; the source is not down.
constexpr const char* kRequestRefused[] = {"10004005", "10004006", "10004007", "10004008",
                                           "10004009", "10004010", "10004011", "10004013",
                                           "10004014", "10004015"};

template <std::size_t N>
bool error_code_in(py::handle result_set, const char* const (&codes)[N]) {
    py::object code = result_set.attr("error_code");
    for (const char* listed : codes)
        if (rt::compare(code, py::str(listed), Py_EQ)) return true;
    return false;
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
    // An error before any row fails the source with the service's code and
    // message (it is no symbol without data, unless the service refused the
    // request itself); a page that failed after earlier ones arrived would
    // cut the history short without a word.
    if (rt::compare(result_set.attr("error_code"), py::str("0"), Py_NE)) {
        if (py::len(rows) == 0 && error_code_in(result_set, kRequestRefused))
            rt::raise(PyExc_RuntimeError,
                      fstr("baostock has no data for ", code, " as asked (error_code ",
                           result_set.attr("error_code"), ": ", result_set.attr("error_msg"), ")"));
        if (py::len(rows) == 0)
            rt::raise(PyExc_RuntimeError,
                      fstr("baostock query for ", code, " failed with error_code ",
                           result_set.attr("error_code"), ": ", result_set.attr("error_msg")));
        rt::raise(PyExc_RuntimeError, fstr("baostock answer for ", code, " broke off after ",
                                           py::len(rows), " rows: ", result_set.attr("error_msg")));
    }
    return c.g(TK_NAME("pd"))
        .attr(TK_NAME("DataFrame"))(rows, py::arg("columns") = result_set.attr("fields"));
}

py::object _download_with_baostock(rt::Call& c) {
    // baostock prints its login ("login success!", or three lines when it
    // fails) and its connection errors: they go to the log.
    rt::PrintsLogged quiet(c, "baostock");
    // baostock's own form, "sh.600000", read before the login: a code that is
    // none is refused before any request.
    auto [exchange, digits] = rt::unpack_pair(c.g(TK_NAME("_cn_security_code"))(
        c.g(TK_NAME("AStock")).attr("rename")(c[1]), py::str("code")));
    py::object code = fstr(exchange, ".", digits);
    if (!truth(c.g(TK_NAME("_BS_LOGGED_IN")))) login(c);

    bool is_index = is_index_code(c, code);
    if (is_index && (rt::compare(code, py::str("sh.000688"), Py_EQ) ||
                     rt::compare(code, py::str("sh.000680"), Py_EQ))) {
        rt::log(c, TK_NAME("info"), fstr("baostock skip unsupported index ", code));
        return py::none();
    }
    const char* fields =
        is_index ? "date,open,high,low,close,volume,amount" : "date,open,high,low,close,volume";
    const char* adjustflag = is_index ? "3" : "2";
    auto query = [&] {
        return c.g(TK_NAME("bs"))
            .attr("query_history_k_data_plus")(code, fields,
                                               **kw("start_date", c[2], "end_date", c[3],
                                                    "frequency", "d", "adjustflag", adjustflag));
    };
    py::object result_set = query();
    // The login is kept for the life of the process: when the service has
    // dropped it, or the connection under it, one new login and one more
    // query.
    if (error_code_in(result_set, kSessionLost)) {
        rt::log(c, TK_NAME("warning"),
                "baostock query for %s answered error_code %s (%s): logging in again", code,
                result_set.attr("error_code"), result_set.attr("error_msg"));
        log_in(c);
        result_set = query();
    }
    py::object table = all_rows(c, result_set, code);
    if (no_rows(table))
        rt::raise(PyExc_RuntimeError, fstr("baostock returned empty data for ", code));
    return table;
}

}  // namespace

void add_baostock_source(rt::ClassDef& cls, rt::ModuleInit& s) {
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
    s.at_fork_in_child("_leave_baostock_login_to_parent", _leave_baostock_login_to_parent);
}

}  // namespace tavik::markets::astock
