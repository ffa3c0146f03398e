// EastMoneyMarginProvider: the margin-trading balance (两融余额) of the latest
// trading day and its change against the day before, from the data centre's
// market-wide margin report RPTA_RZRQ_LSHJ: one record per trading day, dated
// by DIM_DATE.
#include "tavik/markets/providers/statistics/statistics.hpp"

namespace tavik::markets::statistics {

namespace {

using rt::truth;

// The first of these the newest record has is read. RZRQYE is 两融余额, the
// sum of financing (RZYE, 融资余额) and securities lending (RQYE, 融券余额);
// RZYE alone is the last resort.
const char* const kBalanceColumns[] = {"RZRQYE", "TOTAL_RZRQ_YE", "RZRQ_YE", "TOTAL_BALANCE",
                                       "RZYE"};

using rt::as_float;
using rt::item;

py::object get_margin(rt::Call& c) {
    py::dict result;
    result["margin_balance"] = py::none();
    result["margin_change_pct"] = py::none();
    try {
        py::dict query;
        query["reportName"] = "RPTA_RZRQ_LSHJ";
        query["columns"] = "ALL";
        query["sortColumns"] = "DIM_DATE";
        query["sortTypes"] = "-1";
        query["pageSize"] = "5";
        query["pageNumber"] = "1";
        query["source"] = "WEB";
        query["client"] = "WEB";
        py::object reply = c.g(TK_NAME("_em_get"))(c.g(TK_NAME("_EM_MARGIN_URL")), query);

        py::object records = member_or_empty_dict(reply, "result").attr(TK_NAME("get"))("data");
        if (!truth(records)) records = py::list();
        if (py::len(records) < 2) return result;

        // Newest first: the first record is the latest trading day.
        py::object newest = item(records, py::int_(0));
        py::object before = item(records, py::int_(1));
        py::object round = c.g(TK_NAME("round"));
        for (const char* name : kBalanceColumns) {
            py::str column(name);
            if (!rt::contains(newest, column)) continue;
            py::object latest = as_float(item(newest, column));
            py::object previous = as_float(item(before, column));
            double l = latest.cast<double>(), p = previous.cast<double>();
            result["margin_balance"] = round(py::float_(l / 100000000.0), 2);
            if (p != 0.0) result["margin_change_pct"] = round(py::float_((l - p) / p * 100.0), 3);
            break;
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), "EastMoneyMarginProvider: %s", e.value());
    }
    return result;
}

}  // namespace

void register_margin_provider(rt::ModuleInit& s) {
    rt::ClassDef cls("EastMoneyMarginProvider");
    cls.base(s.get("MarginProvider")).doc("东方财富 datacenter API – 两融余额及变化");
    cls.method(rt::Def("get_margin", get_margin).arg("self"));
    s.cls(cls);
}

}  // namespace tavik::markets::statistics
