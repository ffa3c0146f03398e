// Daily history of the main A-share indices from EastMoney's day K-lines: the
// fallback when the TDX servers give nothing. The change column is the
// service's own figure, so no extra leading bar is needed for it.
#include "tavik/markets/providers/history/history.hpp"

namespace tavik::markets::history {

namespace {

py::object get_history(rt::Call& c) {
    py::handle self = c[0], days = c[1];
    Py_ssize_t count = row_count(days);
    py::dict result;

    py::object indices = self.attr(TK_NAME("indices"));
    for (py::handle pair : py::iter(indices)) {
        std::vector<py::object> parts = unpack(pair, 2);
        const py::object &secid = parts[0], &name = parts[1];
        try {
            py::object want = steal(PyNumber_Add(days.ptr(), py::int_(1).ptr()));
            py::object lines = c.g(TK_NAME("_em_klines"))(secid, want);
            py::object frame = c.g(TK_NAME("_klines_to_df"))(lines);
            if (!truth(frame.attr(TK_NAME("empty")))) {
                // Until the close, today's bar is still moving.
                if (!truth(c.g(TK_NAME("is_market_closed"))("cn"))) {
                    py::object today = china_today_text(c);
                    py::object keep = rt::rich_compare(frame[py::str("日期")], today, Py_NE);
                    frame = rt::item(frame, keep);
                }
            }
            if (truth(frame.attr(TK_NAME("empty")))) continue;
            rt::set_item(result, name, last_rows(frame, count));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "EastMoneyIndexHistory %s: %s", name, e.value());
        }
    }

    if (!truth(result))
        rt::raise(PyExc_RuntimeError, "EastMoneyIndexHistoryProvider: 所有指数查询失败");
    return result;
}

py::list default_indices() {
    py::list rows;
    rows.append(py::make_tuple("1.000001", "上证指数"));
    rows.append(py::make_tuple("0.399001", "深证成指"));
    rows.append(py::make_tuple("0.399006", "创业板指"));
    return rows;
}

}  // namespace

void register_eastmoney_index_history(rt::ModuleInit& s) {
    rt::ClassDef cls("EastMoneyIndexHistoryProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc("东方财富历史 K 线 – A 股指数（mootdx 回退）")
        .attr("_DEFAULT", default_indices())
        .method(init_def())
        .method(get_history_def(get_history));
    s.cls(cls);
}

}  // namespace tavik::markets::history
