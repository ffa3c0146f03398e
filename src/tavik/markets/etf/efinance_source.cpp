// The efinance source: the whole daily history of one fund as efinance gives
// it, Chinese column names and all, with its volume turned from lots of 100
// shares into shares. The market class maps the columns and cuts the window.
//
// efinance finds an instrument by its code search and takes the first hit,
// whatever its code or market, and keeps that hit for days in a file inside
// its own package. So the fund is asked for by its EastMoney quote id
// (market and code) wherever the exchange is known, by exact code without
// the saved search otherwise, and an answer naming another instrument is
// refused.
#include "tavik/markets/etf/etf.hpp"

namespace tavik::markets::etf {

namespace {

// What was asked: the code without blanks or exchange prefix, and EastMoney's
// quote id ("1.510300") when the exchange is known, from the prefix the caller
// wrote ("sh.510300", "SZ159919") or else from the fund ranges.
struct Asked {
    py::object code;
    py::object quote_id;
};

Asked asked_instrument(py::handle stock_code) {
    py::object code = py::reinterpret_borrow<py::object>(stock_code).attr("strip")();
    py::object lower = code.attr("lower")();
    const FundExchange* exchange = nullptr;
    for (const FundExchange& fund : kFundExchanges) {
        if (!truth(lower.attr("startswith")(fund.exchange))) continue;
        py::object rest = rt::steal(PySequence_GetSlice(code.ptr(), 2, PY_SSIZE_T_MAX));
        if (truth(rest.attr("startswith")(".")))
            rest = rt::steal(PySequence_GetSlice(rest.ptr(), 1, PY_SSIZE_T_MAX)).attr("strip")();
        if (!truth(rest.attr("isdigit")())) continue;
        code = rest;
        exchange = &fund;
    }
    bool six_digits = PyUnicode_GET_LENGTH(code.ptr()) == 6 && truth(code.attr("isascii")()) &&
                      truth(code.attr("isdigit")());
    if (six_digits && !exchange) exchange = fund_exchange(code);
    if (!six_digits || !exchange) return {code, py::object()};
    return {code, fstr(py::int_(exchange->market), ".", code)};
}

// efinance names the instrument of its answer in 股票代码: every row must name
// the code asked.
void refuse_other_instrument(py::handle df, const Asked& asked, py::handle stock_code) {
    if (no_rows(df) || !has_column(df, "股票代码")) return;
    py::object named = df[py::str("股票代码")].attr("astype")(py::str("str")).attr("unique")();
    for (py::handle code : named)
        if (!rt::compare(py::reinterpret_borrow<py::object>(code).attr("strip")(), asked.code,
                         Py_EQ))
            rt::raise(PyExc_RuntimeError,
                      fstr("efinance answered with the bars of ", code, " for ", stock_code));
}

py::object _download_with_efinance(rt::Call& c) {
    py::handle stock_code = c[1];
    // `import efinance as ef`: a lookup in sys.modules once the module's own
    // import has loaded it.
    py::object ef = rt::steal(PyImport_ImportModule("efinance"));
    rt::log(c, TK_NAME("info"), fstr("[efinance] Fetching data for ", stock_code));
    Asked asked = asked_instrument(stock_code);
    py::object history = ef.attr("stock").attr("get_quote_history");
    // Forward-adjusted (efinance's default), or as traded (fqt 0).
    auto bars = [&](bool traded) {
        py::dict options;
        if (asked.quote_id) {
            options["quote_id_mode"] = true;
        } else {
            options["quote_symbol_mode"] = true;
            options["use_id_cache"] = false;
        }
        if (traded) options["fqt"] = 0;
        py::object df = history(asked.quote_id ? asked.quote_id : asked.code, **options);
        refuse_other_instrument(df, asked, stock_code);
        return df;
    };
    py::object df = bars(false);
    if (!no_rows(df) && has_column(df, "成交量")) df = lots_to_shares(c, df);
    return turnover_at_adjusted_prices(c, df, stock_code, [&] { return bars(true); });
}

// Fund scale is read by ETF.get_scale; the manager has none to offer.
py::object get_scale(rt::Call&) { return py::dict(); }

}  // namespace

void add_efinance_source(rt::ClassDef& cls) {
    cls.method(rt::Def("_download_with_efinance", _download_with_efinance)
                   .arg("self")
                   .arg("stock_code", rt::Check::Str)
                   .ann("str")
                   .returns("pd.DataFrame"));
}

void add_manager_get_scale(rt::ClassDef& cls) {
    cls.method(rt::Def("get_scale", get_scale)
                   .arg("self")
                   .arg("stock_code", rt::Check::Str)
                   .ann("str")
                   .arg("client", py::none())
                   .returns("Dict"));
}

}  // namespace tavik::markets::etf
