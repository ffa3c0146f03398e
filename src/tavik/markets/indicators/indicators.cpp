// Technical indicators: eight functions that add TA-Lib columns (and the
// up/down volume ratio, computed with pandas) to a caller's OHLCV frame, in
// place. Each function imports talib when it runs; columns are stored one at a
// time, so a failing step leaves the columns written before it.
#include <string>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

namespace {

constexpr long kMaPeriods[] = {5, 10, 20, 60, 120, 250};
constexpr long kRsiPeriods[] = {6, 12, 24};

// `import talib`
py::object talib() { return rt::steal(PyImport_ImportModule("talib")); }

// `df[name]`
py::object column(py::handle df, const char* name) { return rt::item(df, name); }

using rt::unpack;

std::string named(const char* prefix, long period) { return prefix + std::to_string(period); }

py::object set_boll(rt::Call& c) {
    py::handle df = c[0];
    py::object bands = talib().attr("BBANDS")(column(df, "close"), py::arg("timeperiod") = 20,
                                              py::arg("nbdevup") = 2, py::arg("nbdevdn") = 2,
                                              py::arg("matype") = c[1]);
    std::vector<py::object> out = unpack(bands, 3);
    rt::set_item(df, "upper_band", out[0]);
    rt::set_item(df, "middle_band", out[1]);
    rt::set_item(df, "lower_band", out[2]);
    return py::none();
}

py::object set_kdj(rt::Call& c) {
    py::handle df = c[0];
    // Columns are read in the order high, low, close, so that a frame missing
    // several of them names the first.
    py::object high = column(df, "high"), low = column(df, "low"), close = column(df, "close");
    py::object stoch = talib().attr("STOCH")(
        high, low, close, py::arg("fastk_period") = 9, py::arg("slowk_period") = 3,
        py::arg("slowk_matype") = 0, py::arg("slowd_period") = 3, py::arg("slowd_matype") = 0);
    std::vector<py::object> out = unpack(stoch, 2);
    // J from the values stored as K and D.
    py::object j = py::int_(3) * out[0] - py::int_(2) * out[1];
    rt::set_item(df, "K", out[0]);
    rt::set_item(df, "D", out[1]);
    rt::set_item(df, "J", j);
    return py::reinterpret_borrow<py::object>(df);
}

py::object set_macd(rt::Call& c) {
    py::handle df = c[0];
    py::object macd = talib().attr("MACD")(column(df, "close"), py::arg("fastperiod") = 6,
                                           py::arg("slowperiod") = 13, py::arg("signalperiod") = 5);
    std::vector<py::object> out = unpack(macd, 3);
    rt::set_item(df, "MACD", out[0]);
    rt::set_item(df, "MACD_signal", out[1]);
    rt::set_item(df, "MACD_hist", out[2]);
    return py::none();
}

// Each function reads the close column once: every column stored makes pandas
// build the frame's Series anew at the next read.
py::object set_rsi(rt::Call& c) {
    py::handle df = c[0];
    py::object rsi = talib().attr("RSI");
    py::object close = column(df, "close");
    rt::set_item(df, "RSI", rsi(close, py::arg("timeperiod") = c[1]));
    for (long n : kRsiPeriods)
        rt::set_item(df, named("RSI_", n), rsi(close, py::arg("timeperiod") = n));
    return py::none();
}

// One moving average per period of the fixed list, stored as prefix + period.
void averages(py::handle df, const char* function, const char* prefix) {
    py::object average = talib().attr(function);
    py::object close = column(df, "close");
    for (long n : kMaPeriods)
        rt::set_item(df, named(prefix, n), average(close, py::arg("timeperiod") = n));
}

py::object set_sma(rt::Call& c) {
    averages(c[0], "SMA", "SMA_");
    return py::reinterpret_borrow<py::object>(c[0]);
}

py::object set_ema(rt::Call& c) {
    averages(c[0], "EMA", "EMA_");
    return py::none();
}

// SMA_N holds the values just stored as MA_N, right after it.
py::object set_ma(rt::Call& c) {
    py::handle df = c[0];
    py::object ma = talib().attr("MA");
    py::object close = column(df, "close");
    for (long n : kMaPeriods) {
        py::object values = ma(close, py::arg("timeperiod") = n);
        rt::set_item(df, named("MA_", n), values);
        rt::set_item(df, named("SMA_", n), values);
    }
    return py::none();
}

py::object set_volume(rt::Call& c) {
    py::handle df = c[0];
    py::object ta = talib();
    py::object volume = column(df, "volume");
    rt::set_item(df, "Volume_MA", ta.attr("SMA")(volume, py::arg("timeperiod") = 20));

    // Up-day volume against down-day volume over 14 rows, in percent. A day
    // whose close equals the previous one (and the first row) counts as neither.
    // Every intermediate goes as soon as the next step has it: at 50,000 rows
    // a column is 400 KB, and more of them alive while a column is stored
    // makes the allocator hand memory back and fault it in again at each call
    // (twice the page faults of the same steps written in Python).
    py::object close = column(df, "close");
    py::object prev = close.attr("shift")(1);
    auto window_sum = [&](int op) {
        py::object days = rt::rich_compare(close, prev, op);
        return py::object(volume.attr("where")(days, 0).attr("rolling")(14).attr("sum")());
    };
    // Stores a value and lets go of it: the frame keeps its own column.
    auto store = [&](const char* name, py::object value) { rt::set_item(df, name, value); };
    py::object up_sum = window_sum(Py_GT);
    py::object down_sum = window_sum(Py_LT);
    py::object ratio = up_sum / down_sum * py::int_(100);
    store("Volume_Ratio", std::move(ratio));

    // Read in this order, so that a frame missing both names "high".
    py::object high = column(df, "high");
    py::object low = column(df, "low");
    store("ATR", ta.attr("ATR")(high, low, close, py::arg("timeperiod") = 14));
    py::object volatility = ta.attr("STDDEV")(close, py::arg("timeperiod") = 20) /
                            ta.attr("SMA")(close, py::arg("timeperiod") = 20);
    volatility = volatility * py::int_(100);
    store("Volatility", std::move(volatility));
    return py::none();
}

}  // namespace

void register_indicators(rt::ModuleInit& s) {
    // The Bollinger average type defaults to the exponential one, read once here.
    s.def(rt::Def("set_boll", set_boll).arg("df").arg("ma_type", s.get("MA_Type").attr("EMA")));
    s.def(rt::Def("set_kdj", set_kdj).arg("df"));
    s.def(rt::Def("set_macd", set_macd).arg("df"));
    s.def(rt::Def("set_rsi", set_rsi).arg("df").arg("timeperiod", py::int_(6)));
    s.def(rt::Def("set_sma", set_sma).arg("df"));
    s.def(rt::Def("set_ema", set_ema).arg("df"));
    s.def(rt::Def("set_ma", set_ma).arg("df"));
    s.def(rt::Def("set_volume", set_volume).arg("df"));
}

}  // namespace tavik::markets
