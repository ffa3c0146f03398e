// The index snapshot table shared by every snapshot provider, and the
// registration of the providers with their outside origins.
#include <cmath>

#include "tavik/markets/providers/snapshot/snapshot.hpp"

namespace tavik::markets {

namespace snapshot {

py::dict snapshot_row(const Row& row) {
    py::dict d;
    d[py::str("名称")] = row.name;
    d[py::str("代码")] = row.code;
    d[py::str("最新价")] = row.price;
    d[py::str("涨跌额")] = row.change;
    d[py::str("涨跌幅%")] = row.pct;
    d[py::str("今开")] = row.open;
    d[py::str("最高")] = row.high;
    d[py::str("最低")] = row.low;
    d[py::str("成交额(亿)")] = row.amount_yi;
    d[py::str("时间")] = row.time;
    return d;
}

py::object snapshot_table(const rt::Call& c, const py::list& rows, const py::list& gaps,
                          const py::list& untimed) {
    py::object table = c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))(rows);
    // Every row with a figure missing, whatever made it so.
    py::list noted(gaps);
    for (py::handle row : rows) {
        py::object name = rt::item(row, "名称");
        if (rt::contains(noted, name)) continue;
        for (const char* label :
             {"最新价", "涨跌额", "涨跌幅%", "今开", "最高", "最低", "成交额(亿)"}) {
            py::object cell = rt::item(row, label);
            if (PyFloat_Check(cell.ptr()) && std::isnan(PyFloat_AS_DOUBLE(cell.ptr()))) {
                noted.append(name);
                break;
            }
        }
    }
    py::object attrs = table.attr(TK_NAME("attrs"));
    if (!noted.empty()) attrs[py::str("tavik_gaps")] = noted;
    if (!untimed.empty()) attrs[py::str("tavik_untimed")] = untimed;
    return table;
}

py::object round2(const rt::Call& c, py::handle value) {
    py::object number = rt::as_float(value);
    return c.g(TK_NAME("round"))(number, 2);
}

py::object amount_in_yi(const rt::Call& c, py::handle amount) {
    py::object number = rt::as_float(amount);
    py::object yi = steal(PyNumber_TrueDivide(number.ptr(), py::float_(100000000.0).ptr()));
    return c.g(TK_NAME("round"))(yi, 2);
}

py::object now_text(const rt::Call& c, const char* zone) {
    return rt::now_in(c, zone).attr(TK_NAME("strftime"))("%Y-%m-%d %H:%M:%S");
}

void store_indices(const rt::Call& c, PyObject* default_table) {
    py::handle self = c[0], indices = c[1];
    py::object chosen =
        truth(indices) ? py::reinterpret_borrow<py::object>(indices) : c.g(default_table);
    if (PyObject_SetAttr(self.ptr(), TK_NAME("indices"), chosen.ptr()) < 0)
        throw py::error_already_set();
}

}  // namespace snapshot

void register_index_snapshot_providers(rt::ModuleInit& s) {
    // Outside origins, read at every request so that a process can be pointed
    // at another host (a local simulator in tests and in the demo).
    s.bind("_EM_PUSH2_ORIGIN", py::str("https://push2.eastmoney.com"));
    s.bind("_TX_QUOTE_ORIGIN", py::str("https://qt.gtimg.cn"));
    snapshot::add_mootdx_index_provider(s);
    snapshot::add_eastmoney_index_provider(s);
    snapshot::add_tencent_us_index_provider(s);
}

}  // namespace tavik::markets
