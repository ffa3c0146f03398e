// The efinance source: the whole daily history of one fund as efinance gives
// it, Chinese column names and all, with its volume turned from lots of 100
// shares into shares. The market class maps the columns and cuts the window.
//
// efinance finds an instrument by its code search and takes the first hit,
// whatever its code or market, and keeps that hit for days in a file inside
// its own package. So the fund is asked for by its EastMoney quote id
// (market and code), from the exchange and digits the module's reader of
// codes gives, and an answer naming another instrument is refused.
#include "tavik/markets/etf/etf.hpp"

namespace tavik::markets::etf {

namespace {

// What was asked: the six digits, and EastMoney's quote id ("1.510300").
struct Asked {
    py::object code;
    py::object quote_id;
};

// EastMoney's market numbers: Shanghai 1, Shenzhen 0, where it also files
// Beijing's codes (which Shenzhen never lists).
Asked asked_instrument(const rt::Call& c, py::handle stock_code) {
    auto [exchange, digits] =
        rt::unpack_pair(c.g(TK_NAME("_cn_security_code"))(stock_code, py::str("stock_code")));
    const int market = rt::compare(exchange, py::str("sh"), Py_EQ) ? 1 : 0;
    return {digits, fstr(market, ".", digits)};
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
    Asked asked = asked_instrument(c, stock_code);
    py::object history = ef.attr("stock").attr("get_quote_history");
    // Forward-adjusted (efinance's default), or as traded (fqt 0).
    auto bars = [&](bool traded) {
        py::dict options;
        options["quote_id_mode"] = true;
        if (traded) options["fqt"] = 0;
        py::object df = history(asked.quote_id, **options);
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
