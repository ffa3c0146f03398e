// The module's own access to EastMoney's public quote services: one paced GET
// with a back-off record on every failure, the daily K-line request of one
// instrument, and the shaping of K-line text lines and quote fields.
//
// Every origin is a module-level constant read at each call (_EM_KLINE_URL
// here; the providers keep theirs beside it), so that a process can be pointed
// at another host, such as a local simulator, without touching the code.
#include "tavik/markets/instruments/instruments.hpp"
#include "tavik/markets/instruments/kline_columns.hpp"

namespace tavik::markets {

namespace {

using namespace instruments;

// _em_get(url, params): every EastMoney request of the module goes through here.
py::object _em_get(rt::Call& c) {
    py::handle url = c[0], params = c[1];
    py::object requests = py::module_::import("requests");
    py::object data;
    try {
        py::object pacing = c.g(TK_NAME("rate_limited_provider_call"))("eastmoney");
        rt::with(pacing, [&](const py::object&) {
            py::object get = requests.attr(TK_NAME("get"));
            py::object headers = c.g(TK_NAME("_EM_HEADERS"));
            py::object timeout = c.g(TK_NAME("_EM_TIMEOUT"));
            py::object response = get(url, py::arg("params") = params, py::arg("headers") = headers,
                                      py::arg("timeout") = timeout);
            response.attr(TK_NAME("raise_for_status"))();
            data = response.attr(TK_NAME("json"))();
            // Every caller reads the reply as an object; null means "nothing".
            if (!PyDict_CheckExact(data.ptr()) && !data.is_none())
                rt::raise(PyExc_TypeError,
                          py::str("Expected dict, got {}").format(Py_TYPE(data.ptr())->tp_name));
        });
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        c.g(TK_NAME("record_provider_backoff"))("eastmoney", 2.0);
        throw;
    }
    return data;
}

using rt::or_else;

// The K-line reply names its instrument in data.code and data.market; bars of
// another instrument than `secid` ("1.000001": market, code) are refused. A
// reply that names none is taken as it is. Codes are compared without regard
// to letter case (EastMoney writes US tickers in capitals).
void refuse_other_instrument(py::handle data, py::handle secid) {
    py::object parts = secid.attr(TK_NAME("split"))(".", 1);
    py::object asked_code = parts[py::int_(-1)];
    py::object asked_market = py::len(parts) == 2 ? py::object(parts[py::int_(0)]) : py::object();
    py::object code = data.attr(TK_NAME("get"))("code");
    py::object market = data.attr(TK_NAME("get"))("market");
    auto differs = [](const py::object& named, const py::object& asked) {
        if (named.is_none() || !asked) return false;
        return !rt::compare(text_of(named).attr("casefold")(), asked.attr("casefold")(), Py_EQ);
    };
    if (differs(code, asked_code) || differs(market, asked_market))
        rt::raise(PyExc_RuntimeError, rt::fstr("EastMoney answered with the K-lines of ", market,
                                               ".", code, " for ", secid));
}

py::object _em_klines(rt::Call& c) {
    py::handle secid = c[0];
    py::object want = py::reinterpret_borrow<py::object>(c[1]);

    // A small lmt may be answered with the earliest bars of the instrument, so
    // ask for plenty and keep the tail.
    py::object lmt = steal(PyNumber_Add(want.ptr(), py::int_(120).ptr()));
    if (rt::compare(lmt, py::int_(256), Py_LT)) lmt = py::int_(256);

    py::dict query;
    query["secid"] = secid;
    query["fields1"] = "f1,f2,f3,f4,f5,f6";
    query["fields2"] = "f51,f52,f53,f54,f55,f56,f57,f58,f59,f60,f61";
    query["klt"] = "101";
    query["fqt"] = "1";
    query["beg"] = "0";
    query["end"] = "20500101";
    query["lmt"] = text_of(lmt);
    query["ut"] = c.g(TK_NAME("_EM_KLINE_UT"));

    py::object reply = c.g(TK_NAME("_em_get"))(c.g(TK_NAME("_EM_KLINE_URL")), query);
    py::object data = or_else(reply.attr(TK_NAME("get"))("data"), py::dict());
    refuse_other_instrument(data, secid);
    py::object klines = or_else(data.attr(TK_NAME("get"))("klines"), py::list());
    if (!truth(klines)) return py::list();

    Py_ssize_t count = py::len(klines);
    Py_ssize_t n = rt::compare(want, py::int_(count), Py_LT) ? PyLong_AsSsize_t(want.ptr()) : count;
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Nothing asked for, nothing given (a negative count would cut from the front).
    if (n < 1) return py::list();
    py::object tail = steal(PySlice_New(py::int_(-n).ptr(), nullptr, nullptr));
    return rt::item(klines, tail);
}

py::object _klines_to_df(rt::Call& c) {
    py::object pd = py::module_::import("pandas");
    return instruments::klines_frame(pd, c[0]);
}

py::object _safe_float(rt::Call& c) {
    py::handle v = c[0], fallback = c[1];
    if (v.is_none() || rt::compare(v, py::str("-"), Py_EQ))
        return py::reinterpret_borrow<py::object>(fallback);
    PyObject* r = PyNumber_Float(v.ptr());
    if (r) return steal(r);
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    throw py::error_already_set();
}

}  // namespace

void register_em_request(rt::ModuleInit& s) {
    s.def(rt::Def("_em_get", _em_get).arg("url", rt::Check::Str).arg("params", rt::Check::Dict));
}

void register_em_klines(rt::ModuleInit& s) {
    // The access token of the K-line service, sent as `ut` with every request.
    s.bind("_EM_KLINE_UT", py::str("a7c2e05b91d3f68e4b0a7d2c5e19f36b"));
    s.def(rt::Def("_em_klines", _em_klines)
              .arg("secid", rt::Check::Str)
              .arg("want", rt::Check::Int)
              .doc("东方财富日 K 原始字符串（按日期升序，取最近 want 根）\n"
                   "\n"
                   "注意：仅传小 lmt 时接口可能返回最早若干根 K 线，因此先拉足量再取末尾。"));
    s.def(rt::Def("_klines_to_df", _klines_to_df).arg("klines", rt::Check::List));
    s.def(rt::Def("_safe_float", _safe_float).arg("v").arg("default", py::float_(0.0)));
}

}  // namespace tavik::markets
