// EastMoneyBreadthProvider: the A-share market breadth of the last trading days.
// The limit pools of push2ex are kept per day, so every date gets its limit-up
// and limit-down counts; the rising and falling counts exist only for today,
// once the session is over, as the exchange-wide counts EastMoney gives with the
// quotes of 上证指数 and 深证成指. (Summing the industry boards counts a stock
// once per board level it is listed under.)
#include <utility>

#include "tavik/markets/providers/statistics/statistics.hpp"

namespace tavik::markets::statistics {

namespace {

using rt::truth;

// "YYYYMMDD" -> "YYYY-MM-DD"
py::object hyphenated(py::handle date) {
    py::list parts;
    for (auto [from, to] : {std::pair<Py_ssize_t, Py_ssize_t>{0, 4}, {4, 6}, {6, PY_SSIZE_T_MAX}})
        parts.append(rt::steal(PySequence_GetSlice(date.ptr(), from, to)));
    return py::str("-").attr(TK_NAME("join"))(parts);
}

// The A-share session's close, China time: the day's counts are final from then.
constexpr long kCloseHour = 15;

// The quote records of 上证指数 (000001) and 深证成指 (399001) by code; their
// f104 and f105 are the rising and falling counts of the whole Shanghai and
// Shenzhen exchanges, f124 the time of the quote.
py::dict composite_records(const rt::Call& c) {
    py::dict query;
    query["ut"] = kPush2Token;
    query["fltt"] = "2";
    query["invt"] = "2";
    query["fields"] = "f12,f104,f105,f124";
    query["secids"] = "1.000001,0.399001";
    py::object url = rt::fstr(c.g(TK_NAME("_EM_PUSH2_ORIGIN")), "/api/qt/ulist.np/get");
    py::object reply = c.g(TK_NAME("_em_get"))(url, query);
    py::object records = member_or_empty_dict(reply, "data").attr(TK_NAME("get"))("diff");
    py::dict by_code;
    if (truth(records))
        for (py::handle record : py::iter(records))
            by_code[rt::text_of(rt::item(record, "f12"))] = record;
    return by_code;
}

// True when a composite quote is dated another China-time day than `today`:
// on a weekday holiday the quotes still carry the last session's time and
// counts. A record without a time (none, 0, "-") tells nothing.
bool quoted_another_day(py::handle record, py::handle today) {
    py::object stamp = record.attr(TK_NAME("get"))("f124");
    bool number =
        (PyLong_Check(stamp.ptr()) && !PyBool_Check(stamp.ptr())) || PyFloat_Check(stamp.ptr());
    if (!number || !truth(stamp)) return false;
    py::object day = rt::in_zone(stamp, kChinaZone).attr(TK_NAME("strftime"))("%Y-%m-%d");
    return rt::compare(day, today, Py_NE);
}

// Today's rising and falling counts: both markets' counts, summed. A reply
// that lacks a market or a count leaves what was not filled yet as None,
// without a word (half the market must not pass for all of it): the limit
// counts of the row stand on their own. False when the quotes are another
// day's: today had no session, and its row goes.
bool fill_today_counts(const rt::Call& c, py::dict row, py::handle today) {
    try {
        py::dict records = composite_records(c);
        for (auto [code, record] : records)
            if (quoted_another_day(record, today)) return false;
        for (auto [column, field] :
             {std::pair{"上涨家数", "f104"}, std::pair{"下跌家数", "f105"}}) {
            py::object total = py::int_(0);
            for (const char* code : {"000001", "399001"}) {
                py::object count = rt::item(rt::item(records, code), field);
                py::object whole = rt::steal(PyNumber_Long(count.ptr()));
                total = rt::steal(PyNumber_Add(total.ptr(), whole.ptr()));
            }
            row[column] = total;
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
    return true;
}

py::object get_breadth(rt::Call& c) {
    py::object dates = c.g(TK_NAME("_get_recent_trading_dates"))(c[1]);
    py::object stamp = millis_stamp(c);

    struct Pool {
        const char* column;
        const char* path;
    };
    py::list rows;
    for (py::handle date : py::iter(dates)) {
        py::dict row;
        row["日期"] = hyphenated(date);
        row["上涨家数"] = py::none();
        row["下跌家数"] = py::none();
        for (const Pool& pool :
             {Pool{"涨停家数", kLimitUpPool}, Pool{"跌停家数", kLimitDownPool}}) {
            try {
                row[pool.column] = limit_pool_count(c, pool.path, date, stamp);
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                rt::Handling handling(e);
                rt::log(c, TK_NAME("warning"), "Breadth %s %s: %s", pool.column, date, e.value());
                row[pool.column] = py::int_(0);
            }
        }
        rows.append(row);
    }

    if (truth(rows)) {
        // Today in China time, whatever the host's zone.
        py::object now = rt::now_in(c, kChinaZone);
        py::object today = now.attr(TK_NAME("strftime"))("%Y-%m-%d");
        // Today has a row only once its session has traded and closed: while
        // it runs, and before it opens (when the market counts as closed too),
        // the table ends with the last session.
        bool traded = truth(c.g(TK_NAME("is_market_closed"))("cn")) &&
                      now.attr(TK_NAME("hour")).cast<long>() >= kCloseHour;
        bool filled = false;
        py::list kept;
        for (py::handle row : rows) {
            if (rt::compare(row[py::str("日期")], today, Py_EQ)) {
                if (traded && !filled) {
                    filled = true;
                    traded = fill_today_counts(c, py::reinterpret_borrow<py::dict>(row), today);
                }
                if (!traded) continue;
            }
            kept.append(row);
        }
        rows = kept;
    }
    return c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))(rows);
}

}  // namespace

void register_breadth_provider(rt::ModuleInit& s) {
    rt::ClassDef cls("EastMoneyBreadthProvider");
    cls.base(s.get("MarketBreadthProvider"))
        .doc(
            "东方财富 – A 股市场宽度历史\n"
            "\n"
            "涨停/跌停家数：push2ex 按日期逐日获取；\n"
            "上涨/下跌家数：取上证指数与深证成指的全市场涨跌家数之和，仅当日收盘后可得，历史日期为 "
            "None。\n");
    cls.method(rt::Def("get_breadth", get_breadth)
                   .arg("self")
                   .arg("days", py::int_(5), rt::Check::Int)
                   .ann("int"));
    s.cls(cls);
}

}  // namespace tavik::markets::statistics
