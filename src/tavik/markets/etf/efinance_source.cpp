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

bool beijing_digits(const rt::Call& c, py::handle digits) {
    py::object market = rt::item(c.g(TK_NAME("_mootdx_security"))(digits), 0);
    return rt::compare(market, rt::import_from("mootdx2.consts", TK_NAME("MARKET_BJ")), Py_EQ);
}

// EastMoney files Beijing's codes under Shenzhen's market number, so that
// "sz.920001" would be answered with Beijing's 920001 and "bj.510300" looked
// up by its digits alone: a prefix that disagrees with the exchange of the
// digits (as _mootdx_security gives it) is refused, in the words
// is_no_data_error reads as no outage of the source.
[[noreturn]] void refuse_prefix(py::handle stock_code, py::handle prefix, py::handle digits,
                                bool beijing) {
    rt::raise(PyExc_ValueError, fstr("efinance: exchange prefix '", prefix, "' of ", stock_code,
                                     " is not supported: ", digits, " is ",
                                     beijing ? "a Beijing code" : "a Shanghai or Shenzhen code"));
}

// The digits after an exchange prefix ("sh", "SZ.", ...), or an empty object
// when `code` does not start with `exchange` followed by digits.
py::object after_prefix(py::handle code, const char* exchange) {
    if (!truth(code.attr("lower")().attr("startswith")(exchange))) return py::object();
    py::object rest = rt::steal(PySequence_GetSlice(code.ptr(), 2, PY_SSIZE_T_MAX));
    if (truth(rest.attr("startswith")(".")))
        rest = rt::steal(PySequence_GetSlice(rest.ptr(), 1, PY_SSIZE_T_MAX)).attr("strip")();
    if (!truth(rest.attr("isdigit")())) return py::object();
    return rest;
}

Asked asked_instrument(const rt::Call& c, py::handle stock_code) {
    py::object code = py::reinterpret_borrow<py::object>(stock_code).attr("strip")();
    const FundExchange* exchange = nullptr;
    for (const FundExchange& fund : kFundExchanges) {
        py::object rest = after_prefix(code, fund.exchange);
        if (!rest) continue;
        if (beijing_digits(c, rest)) refuse_prefix(stock_code, py::str(fund.exchange), rest, true);
        code = rest;
        exchange = &fund;
    }
    py::object beijing = after_prefix(code, "bj");
    if (beijing && !beijing_digits(c, beijing))
        refuse_prefix(stock_code, py::str("bj"), beijing, false);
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
    Asked asked = asked_instrument(c, stock_code);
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
