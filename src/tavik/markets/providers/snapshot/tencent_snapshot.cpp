// TencentUSIndexProvider: a snapshot of the main US indices from Tencent's
// quote endpoint, one request for every configured code. The reply is text:
// ";"-terminated quote lines `v_<key>="<v0>~<v1>~...`, one per code.
#include <cmath>

#include "tavik/markets/providers/snapshot/snapshot.hpp"

namespace tavik::markets::snapshot {

namespace {

// A quote line needs the high and low (fields 33, 34).
constexpr Py_ssize_t kMinFields = 35;
constexpr Py_ssize_t kTurnoverField = 37;
// Tencent's own code of the quote: ".INX", ".IXIC", ".DJI" for the indices.
constexpr Py_ssize_t kSymbolField = 2;

py::object tencent_init(rt::Call& c) {
    store_indices(c, TK_NAME("US_INDICES_TX"));
    return py::none();
}

// A quote field read as a decimal number (white space around it allowed).
double number(py::handle text) {
    py::object value = steal(PyFloat_FromString(text.ptr()));
    return PyFloat_AS_DOUBLE(value.ptr());
}

// The reply text of one GET, paced as a Tencent request.
py::object fetch(rt::Call& c, const py::object& url) {
    py::object requests = py::module_::import("requests");
    py::object text;
    py::object pacing = c.g(TK_NAME("rate_limited_provider_call"))("tencent");
    rt::with(pacing, [&](const py::object&) {
        py::dict headers;
        headers["User-Agent"] = "Mozilla/5.0";
        py::object response = requests.attr(TK_NAME("get"))(url, py::arg("headers") = headers,
                                                            py::arg("timeout") = 10);
        response.attr(TK_NAME("raise_for_status"))();
        // Tencent writes its quote text in GBK; a reply that names no character
        // set is read as such rather than as Latin-1.
        py::object content_type =
            response.attr(TK_NAME("headers")).attr(TK_NAME("get"))("Content-Type", "");
        if (!rt::contains(content_type.attr(TK_NAME("lower"))(), py::str("charset")))
            response.attr(TK_NAME("encoding")) = "gbk";
        text = response.attr(TK_NAME("text"));
    });
    return text;
}

// The quote's time text in the table's form. Tencent writes Hong Kong quote
// times with slashes ("2026/08/18 10:22:29"); any other text passes unchanged.
py::object table_time(const rt::Call& c, const py::object& text) {
    if (!rt::contains(text, "/")) return text;
    try {
        return c.g(TK_NAME("datetime"))
            .attr(TK_NAME("strptime"))(text, "%Y/%m/%d %H:%M:%S")
            .attr(TK_NAME("strftime"))("%Y-%m-%d %H:%M:%S");
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return text;
    }
}

// The configured code that a reply key stands for ("usINX" and "INX" both
// mean "us.INX"), or the key itself.
py::object match_code(const py::list& codes, const py::object& key) {
    py::str us_dot("us."), us("us"), none("");
    for (py::handle code : codes) {
        if (rt::compare(code, key, Py_EQ) ||
            rt::compare(code.attr(TK_NAME("replace"))(us_dot, us), key, Py_EQ) ||
            rt::compare(code.attr(TK_NAME("replace"))(us_dot, none), key, Py_EQ))
            return py::reinterpret_borrow<py::object>(code);
    }
    return key;
}

// The row of one quote line; any error here costs the line, not the call.
// A quote without a previous close (0) has an unknown change: NaN, and the
// index goes to `gaps`.
py::dict line_row(rt::Call& c, const py::list& fields, const py::object& name,
                  const py::object& code, py::list& gaps, py::list& untimed) {
    auto at = [&](Py_ssize_t i) {
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(fields.ptr(), i));
    };
    double price = number(at(3));
    double prev = number(at(4));
    double change = price - prev;
    double pct = change / prev * 100.0;
    const bool unknown = prev == 0.0 || std::isnan(change);
    // Field 37 of an index quote is no turnover (0, or volume times index
    // points): an index row has none.
    bool index = truth(at(kSymbolField).attr(TK_NAME("startswith"))("."));
    double amount = 0.0;
    if (!index && PyList_GET_SIZE(fields.ptr()) > kTurnoverField &&
        PyUnicode_GET_LENGTH(at(kTurnoverField).ptr()) > 0)
        amount = number(at(kTurnoverField));
    py::object time_text = table_time(c, at(30));
    // Tencent writes US quote times in New York time.
    const bool timed = PyUnicode_GET_LENGTH(time_text.ptr()) > 0;
    if (!timed) time_text = now_text(c, "America/New_York");

    Row row{name,
            code,
            round2(c, py::float_(price)),
            round2(c, py::float_(change)),
            round2(c, py::float_(pct)),
            round2(c, py::float_(number(at(5)))),
            round2(c, py::float_(number(at(33)))),
            round2(c, py::float_(number(at(34)))),
            amount_in_yi(c, py::float_(amount)),
            time_text};
    if (unknown) {
        row.change = row.pct = py::float_(std::nan(""));
        gaps.append(name);
    }
    if (!timed) untimed.append(name);
    return snapshot_row(row);
}

py::object get_indices(rt::Call& c) {
    py::handle self = c[0];
    py::list codes;
    py::dict names;
    for (py::handle configured : self.attr(TK_NAME("indices"))) {
        std::vector<py::object> pair = rt::unpack(configured, 2);
        codes.append(pair[0]);
        names[pair[0]] = pair[1];
    }
    py::object joined = py::str(",").attr(TK_NAME("join"))(codes);
    py::object url = py::str("{}/q={}").format(c.g(TK_NAME("_TX_QUOTE_ORIGIN")), joined);

    py::object text;
    try {
        text = fetch(c, url);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        c.g(TK_NAME("record_provider_backoff"))("tencent", 2.0);
        rt::raise_from(PyExc_RuntimeError,
                       py::str("TencentUSIndexProvider request failed: {}").format(e.value()), e);
    }
    // A pacing context that swallowed the request's error left no reply text.
    if (!text)
        rt::raise(PyExc_UnboundLocalError,
                  "cannot access local variable 'text' where it is not associated with a value");

    py::list rows, gaps, untimed;
    for (py::handle piece : text.attr(TK_NAME("split"))(py::str(";"))) {
        py::object line = py::reinterpret_borrow<py::object>(piece).attr(TK_NAME("strip"))();
        if (PyUnicode_GET_LENGTH(line.ptr()) == 0) continue;
        py::list fields = line.attr(TK_NAME("split"))(py::str("~"));
        if (PyList_GET_SIZE(fields.ptr()) < kMinFields) continue;

        py::object head = py::object(fields[0]).attr(TK_NAME("split"))(py::str("="))[py::int_(0)];
        py::object key =
            head.attr(TK_NAME("replace"))(py::str("v_"), py::str("")).attr(TK_NAME("strip"))();
        py::object code = match_code(codes, key);
        py::object name =
            rt::contains(names, code) ? py::object(names[code]) : py::object(fields[1]);
        try {
            rows.append(line_row(c, fields, name, code, gaps, untimed));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "TencentUSIndexProvider parse error for %s: %s", code,
                    e.value());
        }
    }
    if (rows.empty()) rt::raise(PyExc_RuntimeError, "TencentUSIndexProvider: 指数查询全部失败");
    return snapshot_table(c, rows, gaps, untimed);
}

}  // namespace

void add_tencent_us_index_provider(rt::ModuleInit& s) {
    rt::ClassDef cls("TencentUSIndexProvider");
    cls.base(s.get("MarketIndexProvider"))
        .doc("腾讯财经 – 美股主要指数快照 (标普500, 纳斯达克, 道琼斯)");
    cls.method(rt::Def("__init__", tencent_init).arg("self").arg("indices", py::none()));
    cls.method(rt::Def("get_indices", get_indices).arg("self"));
    s.cls(cls);
}

}  // namespace tavik::markets::snapshot
