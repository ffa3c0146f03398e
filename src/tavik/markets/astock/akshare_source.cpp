// The akshare source: an A-share index from EastMoney's index history, handed
// over as the service gives it; a stock from the forward-adjusted A-share
// history, with its volume turned from lots into shares and its Chinese
// column names into English ones; a stock of another exchange than the one
// akshare asks for its digits is refused.
#include "tavik/markets/astock/astock.hpp"

namespace tavik::markets::astock {

namespace {

// Both akshare functions take their dates as YYYYMMDD.
py::object compact(py::handle date) { return date.attr("replace")("-", ""); }

const char* const kRenames[][2] = {
    {"日期", "date"}, {"开盘", "open"}, {"收盘", "close"},
    {"最高", "high"}, {"最低", "low"},  {"成交量", "volume"},
};

using rt::has_column;

// The six digits of the code, as the module's one reader of codes gives them.
py::object _convert_code_for_akshare(rt::Call& c) {
    return rt::item(c.g(TK_NAME("_cn_security_code"))(c[1], py::str("code")), 1);
}

py::object download_index(rt::Call& c, py::handle code, py::handle symbol) {
    rt::log(c, TK_NAME("info"), "akshare stock_zh_index_daily_em for %s symbol=%s", code, symbol);
    py::object start = compact(c[2]);
    py::object end = compact(c[3]);
    py::object table = c.g(TK_NAME("ak"))
                           .attr("stock_zh_index_daily_em")(
                               **kw("symbol", symbol, "start_date", start, "end_date", end));
    if (no_rows(table))
        rt::raise(PyExc_RuntimeError, fstr("akshare index EM returned empty data for ", code));
    return table;
}

// stock_zh_a_hist asks EastMoney for its symbol in the market the symbol's
// first digit gives: Shanghai (1) for a 6, Shenzhen's (0) for any other,
// where EastMoney also files Beijing. A Shanghai code of other digits (a B
// share, a fund) cannot be asked of it: it is refused, never answered with
// the instrument those digits name in Shenzhen. One code akshare cannot ask
// for is no outage of the source, and the message says so in the words
// is_no_data_error reads.
void refuse_unaskable(const rt::Call& c, py::handle code, py::handle symbol) {
    py::object exchange = rt::item(c.g(TK_NAME("_cn_security_code"))(code, py::str("code")), 0);
    const bool shanghai = rt::compare(exchange, py::str("sh"), Py_EQ);
    const bool asked_shanghai = truth(symbol.attr("startswith")("6"));
    if (shanghai == asked_shanghai) return;
    rt::raise(PyExc_ValueError,
              fstr("akshare: ", code, " is not supported: stock_zh_a_hist asks for ", symbol,
                   " in ", asked_shanghai ? "Shanghai" : "Shenzhen or Beijing"));
}

py::object download_stock(rt::Call& c, py::handle code) {
    py::object symbol = c[0].attr("_convert_code_for_akshare")(code);
    refuse_unaskable(c, code, symbol);
    py::object start = compact(c[2]);
    py::object end = compact(c[3]);
    py::object table;
    try {
        table = c.g(TK_NAME("ak"))
                    .attr("stock_zh_a_hist")(**kw("symbol", symbol, "start_date", start, "end_date",
                                                  end, "adjust", "qfq"));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        if (!truth(c.g(TK_NAME("is_no_data_error"))(e.value()))) throw;
        rt::log(c, TK_NAME("info"),
                "akshare stock_zh_a_hist 上游连接关闭或无数据（标的可能不存在）: %s (%s)", code,
                e.value());
        return empty_frame(c);
    }
    if (no_rows(table))
        rt::raise(PyExc_RuntimeError, fstr("akshare returned empty data for ", code));

    // The service counts volume in lots of 100 shares. The table handed on
    // is a new frame over the service's columns, only the volume replaced.
    table = table.attr("copy")(py::arg("deep") = false);
    const bool in_lots = has_column(table, "成交量");
    if (in_lots) {
        py::str lots("成交量");
        py::object shares = rt::scaled_numbers(c.g(TK_NAME("pd")), table[lots], 100.0);
        rt::set_item(table, lots, shares);
    }
    py::dict mapping;
    for (const auto& pair : kRenames)
        if (has_column(table, pair[0])) mapping[py::str(pair[0])] = py::str(pair[1]);
    // The new labels set on the frame made above, as rename would label its
    // own shallow copy of it; other column indexes are rename's.
    py::object pd = c.g(TK_NAME("pd"));
    py::object labels = table.attr("columns");
    if (Py_TYPE(labels.ptr()) != reinterpret_cast<PyTypeObject*>(pd.attr("Index").ptr())) {
        table = table.attr("rename")(py::arg("columns") = mapping, py::arg("copy") = false);
    } else {
        py::list renamed;
        for (py::handle label : labels) renamed.append(mapping.attr("get")(label, label));
        table.attr("columns") = pd.attr("Index")(renamed, py::arg("name") = labels.attr("name"),
                                                 py::arg("tupleize_cols") = false);
    }
    // Its forward-adjusted closes of long ago can lie far below the day's own
    // price, which the turnover is counted in: the volumes are shares all the
    // same.
    if (in_lots) mark_volume_in_shares(table);
    return table;
}

py::object _download_with_akshare(rt::Call& c) {
    py::handle code = c[1];
    py::object symbol = c.g(TK_NAME("akshare_cn_index_em_symbol"))(code);
    if (!symbol.is_none()) return download_index(c, code, symbol);
    return download_stock(c, code);
}

}  // namespace

void add_akshare_source(rt::ClassDef& cls) {
    cls.method(rt::Def("_convert_code_for_akshare", _convert_code_for_akshare)
                   .arg("self")
                   .arg("code", rt::Check::Str)
                   .ann("str")
                   .returns("str")
                   .doc("将 baostock 格式代码（如 sh.000300）转换为 akshare 使用的纯数字代码"));
    cls.method(rt::Def("_download_with_akshare", _download_with_akshare)
                   .arg("self")
                   .arg("code", rt::Check::Str)
                   .ann("str")
                   .arg("start_date", rt::Check::Str)
                   .ann("str")
                   .arg("end_date", rt::Check::Str)
                   .ann("str")
                   .returns("pd.DataFrame")
                   .doc("使用akshare下载数据"));
}

}  // namespace tavik::markets::astock
