// Forward-adjusted daily bars from a local TDX installation, without a
// server: the local reader's bars, adjusted with the instrument's ex-rights
// table, as open, high, low, close and volume indexed by the trading day.
#include <limits>

#include "tavik/markets/tdx/volume_columns.hpp"

namespace tavik::markets::tdx {

namespace {

const char* const kOutputColumns[] = {"open", "high", "low", "close"};

// Local files count some volumes in lots; every ratio from this one up is
// taken for a lot count.
constexpr double kLotRatioLow = 30.0;

py::object fetch_qfq_offline(rt::Call& c) {
    py::object reader = py::reinterpret_borrow<py::object>(c[0]);
    // mootdx2's reader finds the file, and fetches what it lacks from a
    // server, by the six digits alone (it reads Path(symbol).stem and takes
    // the exchange from the digits): a code it would take for another
    // exchange's is refused before the reader is made.
    py::object symbol = c.g(TK_NAME("_mootdx_symbol"))(c[1], py::str("symbol"));
    py::object pd = c.g(TK_NAME("pd"));

    py::object reader_class = rt::import_from("mootdx2.reader", TK_NAME("Reader"));
    if (PyUnicode_Check(reader.ptr()))
        reader = reader_class.attr(TK_NAME("factory"))(py::arg("market") = "std",
                                                       py::arg("tdxdir") = reader);

    // The reader builds a quote client for bars its files lack.
    call_global(c, TK_NAME("_ensure_mootdx_settings"));
    py::object bars =
        reader.attr(TK_NAME("daily"))(py::arg("symbol") = symbol, py::arg("auto_download") = true);
    if (rt::no_rows(bars)) return py::none();

    py::object events = call_global(c, TK_NAME("_normalize_xdxr_df"),
                                    reader.attr(TK_NAME("xdxr"))(py::arg("symbol") = symbol));
    bars = bars.attr(TK_NAME("assign"))(py::arg("code") = symbol);
    // Without price events the bars are their own forward adjustment.
    if (has_price_events(events)) {
        py::object traded = bars;
        bars = c.g(TK_NAME("reversion"))(py::arg("symbol") = symbol, py::arg("stock_data") = bars,
                                         py::arg("xdxr") = events, py::arg("type_") = "qfq");
        // The turnover serves the hundred-share repair alone.
        bars = amount_at_adjusted_prices(c, bars, traded);
    }

    py::object days = rt::to_datetime_mixed(pd, bars.attr(TK_NAME("index")));
    bars = bars.attr(TK_NAME("copy"))(py::arg("deep") = false);
    bars.attr(TK_NAME("index")) = days;
    bars = bars.attr(TK_NAME("sort_index"))(py::arg("kind") = "stable");
    py::object columns = bars.attr(TK_NAME("columns"));
    rt::FrameColumns cells(bars);

    py::object volume;
    if (rt::contains(columns, "volume"))
        volume = numeric_or_zero(c, cells, "volume");
    else if (rt::contains(columns, "vol"))
        volume = numeric_or_zero(c, cells, "vol");

    py::dict out;
    for (const char* name : kOutputColumns)
        if (rt::contains(columns, name)) out[name] = column_cells(cells.values(py::str(name)));
    if (volume) {
        py::object values = column_cells(volume);
        if (rt::contains(columns, "amount") && rt::contains(columns, "close")) {
            py::object repaired = repaired_lot_volumes(
                c, volume, cells.numbers(py::str("amount")), cells.numbers(py::str("close")),
                kLotRatioLow, std::numeric_limits<double>::infinity());
            if (repaired) values = repaired;
        }
        out["volume"] = values;
    }
    return pd.attr(TK_NAME("DataFrame"))(out, py::arg("index") = bars.attr(TK_NAME("index")));
}

}  // namespace

void register_offline_qfq(rt::ModuleInit& s) {
    s.def(rt::Def("fetch_qfq_offline", fetch_qfq_offline)
              .arg("reader")
              .ann("Any")
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .returns("Optional[pd.DataFrame]")
              .doc("离线读取本地通达信日线（ETF）并按除权除息数据前复权，返回以交易日为索引的 "
                   "OHLCV。"));
}

}  // namespace tavik::markets::tdx
