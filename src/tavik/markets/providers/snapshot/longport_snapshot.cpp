// LongPortIndexProvider: the Hong Kong indices from one batch quote request
// on the LongPort quote context that tavik.core keeps ready. Rows follow the
// reply, so an index the service leaves out simply has no row.
#include <cmath>

#include "tavik/markets/providers/snapshot/snapshot_yflp.hpp"

namespace tavik::markets {

namespace {

using namespace yflp_snapshot;

py::object init(rt::Call& c) {
    c[0].attr("indices") =
        truth(c[1]) ? py::reinterpret_borrow<py::object>(c[1]) : c.g(TK_NAME("HK_INDICES"));
    return py::none();
}

// The quote's previous close: `prev_close`, else `pre_close`; NaN when it
// has neither, or the service left it empty (None).
double previous_close(py::handle quote) {
    py::object value = rt::getattr_opt(quote, TK_NAME("prev_close"));
    if (!value) value = rt::getattr_opt(quote, TK_NAME("pre_close"));
    return value ? rt::figure_of(value) : std::nan("");
}

// When the quote was taken, in Hong Kong time: the SDK writes its epoch as the
// host's naive local time. The time of the call when the quote does not say;
// the quote is then noted in `untimed`.
py::object quote_time(const rt::Call& c, py::handle quote, py::handle name, py::list& untimed) {
    py::object when = rt::getattr_opt(quote, TK_NAME("timestamp"));
    if (!when) {
        when = rt::getattr_opt(quote, TK_NAME("updated_at"));
        if (!when || !truth(when)) {
            untimed.append(name);
            return rt::now_in(c, "Asia/Hong_Kong").attr(TK_NAME("strftime"))(kTimeFormat);
        }
    }
    return rt::in_zone(when, "Asia/Hong_Kong").attr(TK_NAME("strftime"))(kTimeFormat);
}

// The rows of the quotes, in reply order. A figure the service left empty
// (None) is missing: NaN, never 0 and never an error that would cost the other
// indices. A quote without a previous close (none, or 0) has an unknown
// change. Either way the index is named in the table's `attrs["tavik_gaps"]`,
// so that the answer is never stored as final.
py::object quote_rows(const rt::Call& c, py::handle quotes, py::handle names) {
    py::list rows, gaps, untimed;
    for (py::handle q : quotes) {
        py::object symbol = q.attr(TK_NAME("symbol"));
        double last = rt::figure_of(q.attr(TK_NAME("last_done")));
        double prev = previous_close(q);
        double change = last - prev;
        double pct = change / prev * 100;
        py::object name = names.attr("get")(symbol, symbol);
        if (prev == 0.0 || std::isnan(change)) change = pct = std::nan("");
        py::object when = quote_time(c, q, name, untimed);
        const double open = rt::figure_of(q.attr(TK_NAME("open")));
        const double high = rt::figure_of(q.attr(TK_NAME("high")));
        const double low = rt::figure_of(q.attr(TK_NAME("low")));
        // A turnover of 0 is the service's own figure; None is none given.
        const double turnover = rt::figure_of(q.attr(TK_NAME("turnover")));
        for (double figure : {change, open, high, low, turnover}) {
            if (std::isnan(figure)) {
                gaps.append(name);
                break;
            }
        }

        py::dict row;
        row["名称"] = name;
        row["代码"] = symbol;
        row["最新价"] = rounded(last, 2);
        row["涨跌额"] = rounded(change, 2);
        row["涨跌幅%"] = rounded(pct, 2);
        row["今开"] = rounded(open, 2);
        row["最高"] = rounded(high, 2);
        row["最低"] = rounded(low, 2);
        row["成交额(亿)"] = rounded(turnover / 1e8, 2);
        row["时间"] = when;
        rows.append(row);
    }
    py::object table = c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))(rows);
    py::object attrs = table.attr(TK_NAME("attrs"));
    if (!gaps.empty()) attrs[py::str("tavik_gaps")] = gaps;
    if (!untimed.empty()) attrs[py::str("tavik_untimed")] = untimed;
    return table;
}

py::object get_indices(rt::Call& c) {
    py::handle self = c[0];
    if (!truth(c.g(TK_NAME("LONGPORT_AVAILABLE"))))
        rt::raise(PyExc_RuntimeError, "longport-openapi SDK 未安装");
    py::object ctx = c.g(TK_NAME("longport_client")).attr(TK_NAME("context"));

    py::list symbols;
    py::dict names;
    for (py::handle entry : py::object(self.attr("indices"))) {
        auto [symbol, name] = unpack_pair(entry);
        symbols.append(symbol);
        names[symbol] = name;
    }

    try {
        py::object quotes;
        rt::with(c.g(TK_NAME("rate_limited_provider_call"))("longport"),
                 [&](const py::object&) { quotes = ctx.attr(TK_NAME("quote"))(symbols); });
        // A pacing context that swallowed the request's error left no reply.
        if (!quotes)
            rt::raise(PyExc_UnboundLocalError,
                      "cannot access local variable 'quotes' where it is not associated with a "
                      "value");
        return quote_rows(c, quotes, names);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), "LongPortIndexProvider fail: %s", e.value());
        py::str text = py::str(e.value());
        rt::raise(PyExc_RuntimeError, py::str("LongPortIndexProvider: ") + text);
    }
}

}  // namespace

namespace yflp_snapshot {

void define_longport_index_provider(rt::ModuleInit& s) {
    rt::ClassDef cls("LongPortIndexProvider");
    cls.base(s.get("MarketIndexProvider"))
        .doc("LongPort 行情 – 实时指数快照")
        .method(rt::Def("__init__", init).arg("self").arg("indices", py::none()))
        .method(rt::Def("get_indices", get_indices).arg("self"));
    s.cls(cls);
}

}  // namespace yflp_snapshot

}  // namespace tavik::markets
