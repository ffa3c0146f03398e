// EastMoney's fund bars (the akshare and efinance roads) come forward-adjusted
// with the turnover as traded, and count volume in lots, which the sources
// make shares. The ETF frame tells lots from shares by turnover / (volume x
// close): judged at an adjusted close, the share volume of a day whose
// adjustment factor (adjusted over traded close) is 1/30 or less would read as
// lots and be multiplied by 100. Such a day's turnover is scaled to its
// adjusted prices by the day's own factor, read from EastMoney's unadjusted
// bars, which are asked only when a day reads as lots at its adjusted close.
#include <pybind11/numpy.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tavik/markets/etf/etf.hpp"

namespace tavik::markets::etf {

namespace {

using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;

Floats numbers(const rt::Call& c, const rt::FrameColumns& cells, const char* name) {
    return Floats(rt::float_values(c.g(TK_NAME("pd")), cells.numbers(py::str(name))));
}

// The moment of each day of a 日期 column in nanoseconds, INT64_MIN for one
// that reads as none: ISO texts read natively, any other form (pandas' own
// text dtype among them) by pandas.
std::vector<std::int64_t> day_nanos(const rt::Call& c, const rt::FrameColumns& cells) {
    py::str label("日期");
    if (auto nanos = rt::moment_nanos(cells.values(label))) return *nanos;
    py::object days = rt::to_datetime_mixed(c.g(TK_NAME("pd")), cells.series(label), true);
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> nanos(
        days.attr("to_numpy")("datetime64[ns]").attr("view")("int64"));
    return {nanos.data(), nanos.data() + nanos.size()};
}

}  // namespace

py::object turnover_at_adjusted_prices(const rt::Call& c, py::object table, py::handle code,
                                       const std::function<py::object()>& unadjusted) {
    if (no_rows(table)) return table;
    rt::FrameColumns cells(table);
    for (const char* name : {"日期", "收盘", "成交量", "成交额"})
        if (!cells.contains(name)) return table;
    Floats volume = numbers(c, cells, "成交量");
    Floats close = numbers(c, cells, "收盘");
    Floats amount = numbers(c, cells, "成交额");
    const double *v = volume.data(), *p = close.data(), *a = amount.data();
    std::vector<py::ssize_t> lots;
    for (py::ssize_t i = 0; i < amount.size(); ++i)
        if (v[i] > 0.0 && p[i] > 0.0 && a[i] > 0.0 && a[i] / (v[i] * p[i]) >= kLotRatio)
            lots.push_back(i);
    if (lots.empty()) return table;

    py::object traded = unadjusted();
    std::vector<std::int64_t> days = day_nanos(c, cells);
    std::unordered_map<std::int64_t, double> traded_close;
    if (!no_rows(traded)) {
        rt::FrameColumns raw(traded);
        if (raw.contains("日期") && raw.contains("收盘")) {
            std::vector<std::int64_t> raw_days = day_nanos(c, raw);
            Floats raw_close = numbers(c, raw, "收盘");
            for (std::size_t j = 0; j < raw_days.size(); ++j)
                traded_close[raw_days[j]] = raw_close.data()[j];
        }
    }
    Floats scaled(amount.size());
    double* out = scaled.mutable_data();
    std::copy(a, a + amount.size(), out);
    for (py::ssize_t i : lots) {
        auto found = traded_close.find(days[static_cast<std::size_t>(i)]);
        if (found == traded_close.end() || !(found->second > 0.0))
            rt::raise(PyExc_RuntimeError,
                      fstr("EastMoney's unadjusted bars of ", code, " give no close of ",
                           rt::item(cells.series(py::str("日期")).attr("iloc"), py::int_(i)),
                           ": its volume cannot be told from lots"));
        out[i] = a[i] * (p[i] / found->second);
    }
    py::object turnover = table.attr("copy")(py::arg("deep") = false);
    rt::set_item(turnover, py::str("成交额"), scaled);
    return turnover;
}

}  // namespace tavik::markets::etf
