// EastMoneyIndexProvider: a live snapshot of the A-share main indices from
// EastMoney's push2 quote list, one request for every configured index. The
// server's prices and changes are passed through as delivered.
#include <cmath>

#include "tavik/markets/providers/snapshot/snapshot.hpp"

namespace tavik::markets::snapshot {

namespace {

// Access token of the push2 quote service, sent as `ut`.
constexpr const char* kPush2Token = "3e8a61f0c2b5d4e7a9c03f1e6b82d5a4";
constexpr const char* kQuoteListPath = "/api/qt/ulist.np/get";
constexpr const char* kChinaZone = "Asia/Shanghai";

py::object eastmoney_init(rt::Call& c) {
    store_indices(c, TK_NAME("MOOTDX_CN_ETF"));
    return py::none();
}

// `mapping.get(key)`, as the reply records are read.
py::object get(py::handle mapping, const char* key) {
    return py::reinterpret_borrow<py::object>(mapping).attr(TK_NAME("get"))(key);
}

using rt::or_else;

using rt::text_of;

py::object get_indices(rt::Call& c) {
    py::handle self = c[0];
    py::object parts_of = c.g(TK_NAME("_instrument_parts"));

    // secids in configured order; code -> configured name (a later row wins).
    py::list secids;
    py::dict names;
    for (py::handle configured : self.attr(TK_NAME("indices"))) {
        std::vector<py::object> parts = rt::unpack(parts_of(configured), 4);
        secids.append(py::str("{}.{}").format(parts[1], parts[0]));
        names[parts[0]] = parts[2];
    }

    py::object url = py::str("{}{}").format(c.g(TK_NAME("_EM_PUSH2_ORIGIN")), kQuoteListPath);
    py::dict params;
    params["ut"] = kPush2Token;
    params["fltt"] = "2";
    params["invt"] = "2";
    params["fields"] = "f2,f3,f4,f6,f12,f14,f15,f16,f17,f124";
    params["secids"] = py::str(",").attr(TK_NAME("join"))(secids);

    py::object reply = c.g(TK_NAME("_em_get"))(url, params);
    py::object data = or_else(get(reply, "data"), py::dict());
    py::object records = or_else(get(data, "diff"), py::list());
    if (!truth(records)) rt::raise(PyExc_RuntimeError, "EastMoneyIndexProvider: 指数数据为空");

    // A number the service left out ("-", or none) is missing: NaN, never 0.
    py::object safe_float = c.g(TK_NAME("_safe_float"));
    py::float_ missing(std::nan(""));
    auto number = [&](py::handle record, const char* field) {
        return safe_float(get(record, field), missing);
    };
    py::list rows, untimed;
    for (py::handle record : records) {
        py::object code =
            rt::contains(record, py::str("f12")) ? text_of(get(record, "f12")) : py::str("");

        // The quote time is a POSIX second count, shown as China time.
        py::object stamp = get(record, "f124");
        py::object time_text;
        const bool timed = !stamp.is_none() && rt::compare(stamp, py::int_(0), Py_NE);
        if (timed)
            time_text =
                rt::in_zone(stamp, kChinaZone).attr(TK_NAME("strftime"))("%Y-%m-%d %H:%M:%S");
        else
            time_text = now_text(c, kChinaZone);

        // A configured index keeps its configured name, whatever EastMoney calls it.
        py::object name;
        if (rt::contains(names, code)) {
            name = names[code];
        } else {
            name = get(record, "f14");
            if (name.is_none()) name = py::str("");
        }

        Row row{name,
                code,
                number(record, "f2"),
                number(record, "f4"),
                number(record, "f3"),
                number(record, "f17"),
                number(record, "f15"),
                number(record, "f16"),
                amount_in_yi(c, number(record, "f6")),
                time_text};
        rows.append(snapshot_row(row));
        if (!timed) untimed.append(name);
    }
    return snapshot_table(c, rows, py::list(), untimed);
}

}  // namespace

void add_eastmoney_index_provider(rt::ModuleInit& s) {
    rt::ClassDef cls("EastMoneyIndexProvider");
    cls.base(s.get("MarketIndexProvider")).doc("东方财富 push2 API – 实时指数快照");
    cls.method(rt::Def("__init__", eastmoney_init).arg("self").arg("indices", py::none()));
    cls.method(rt::Def("get_indices", get_indices).arg("self"));
    s.cls(cls);
}

}  // namespace tavik::markets::snapshot
