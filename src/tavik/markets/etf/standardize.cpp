// One shape for the table of any fund source: a frame indexed by "Date" with
// those of open, high, low, close that the source has, then volume, sorted and
// cut to the window. Repeated header rows and unreadable dates are dropped;
// volumes still counted in lots of 100 shares are turned into shares. Prices
// stay as the source gave them: clean_ohlc_data has the last word.
#include <pybind11/numpy.h>

#include <array>
#include <cstdint>

#include "native/volume_repair.hpp"
#include "tavik/markets/etf/etf.hpp"

namespace tavik::markets::etf {

namespace {

struct Target {
    const char* name;
    std::vector<const char*> candidates;
};

const std::array<Target, 6>& targets() {
    static const std::array<Target, 6> table = {{
        {"Date", {"日期", "date"}},
        {"open", {"开盘", "open"}},
        {"high", {"最高", "high"}},
        {"low", {"最低", "low"}},
        {"close", {"收盘", "close"}},
        {"volume", {"成交量", "成交额", "volume"}},
    }};
    return table;
}

using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Volumes in lots: turnover / (volume x close) of kLotRatio or more means the
// volume is 100 times too small. Row i of the frame is the source row `rows[i]`, so
// each row meets its own turnover: dates delivered as text are repaired too,
// and rows sharing a date keep their own turnover.
void repair_lot_volumes(const rt::Call& c, py::handle data, const rt::FrameColumns& cells,
                        py::handle df, const Rows& rows, const py::dict& columns, bool all_rows) {
    py::object amt_col;
    for (const char* name : {"成交额", "amount"}) {
        if (has_column(data, name)) {
            amt_col = py::str(name);
            break;
        }
    }
    if (!amt_col || !has_column(df, "volume") || !has_column(df, "close")) return;
    if (!has_column(data, "日期")) return;
    try {
        py::object pd = c.g(TK_NAME("pd"));
        // Unreadable numbers are NaN, which no test below passes.
        Floats vol(rt::float_values(
            pd, rt::column_or_source(df, "volume", columns[py::str("volume")], all_rows)));
        Floats close(rt::float_values(
            pd, rt::column_or_source(df, "close", columns[py::str("close")], all_rows)));
        Floats amt(rt::float_values(pd, cells.numbers(amt_col)));
        py::list repaired;
        py::list shares;
        for (std::size_t i :
             native::rows_in_lots(vol.data(), close.data(), amt.data(), rows.data(),
                                  static_cast<std::size_t>(vol.size()), {kLotRatio})) {
            repaired.append(i);
            shares.append(vol.data()[i] * 100.0);
        }
        if (py::len(repaired) > 0)
            rt::set_rows(df, "volume", repaired,
                         c.g(TK_NAME("np")).attr("array")(shares, py::arg("dtype") = "float64"));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
}

py::object _standardize_downloaded_data(rt::Call& c) {
    py::object data = as_py(c[2]);
    py::object pd = c.g(TK_NAME("pd"));

    if (truth(data.attr("empty"))) return pd.attr("DataFrame")();

    // Dates from the row index when the table has no date column.
    if (!has_column(data, "日期") && !has_column(data, "date")) {
        try {
            py::object days = rt::to_datetime_mixed(pd, data.attr("index"));
            data = data.attr("assign")(**kw("date", days.attr("to_numpy")()));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
    }
    if (!has_column(data, "日期") && has_column(data, "date")) {
        py::dict renames;
        renames[py::str("date")] = py::str("日期");
        data = data.attr("rename")(py::arg("columns") = renames);
    }

    // One frame of the chosen columns under their output names, on the parsed
    // dates. Rows whose date no parse reads are dropped, header rows that
    // some sources repeat inside the table among them: their date cell reads
    // "Date", which is no day.
    rt::FrameColumns cells(data);
    py::object raw_dates;
    py::dict columns;
    bool has_volume = false;
    for (const Target& t : targets()) {
        for (const char* candidate : t.candidates) {
            if (!has_column(data, candidate)) continue;
            py::object column = cells.values(py::str(candidate));
            if (std::string(t.name) == "Date")
                raw_dates = column;
            else
                columns[py::str(t.name)] = column;
            if (std::string(t.name) == "volume") has_volume = true;
            break;
        }
    }
    if (!raw_dates) {
        PyErr_SetObject(PyExc_KeyError, py::str("Date").ptr());
        throw py::error_already_set();
    }
    py::object days = rt::to_datetime_mixed(pd, raw_dates, true);
    py::object whole = rt::frame_on_dates(pd, columns, days, "Date");
    auto [df, rows] = rt::rows_with_dates(whole, days);
    if (has_volume) repair_lot_volumes(c, data, cells, df, Rows(rows), columns, df.is(whole));

    // Already ascending, as sources deliver their bars, the frame needs no
    // sorted copy.
    if (!truth(df.attr("index").attr("is_monotonic_increasing"))) df = df.attr("sort_index")();
    if (!has_volume) df = df.attr("assign")(**kw("volume", 0));

    auto [first, last] = rt::day_window(pd, c[3], c[4]);
    return c.g(TK_NAME("clean_ohlc_data"))(rt::rows_between(df, first, last));
}

}  // namespace

void add_standardizer(rt::ClassDef& cls) {
    cls.method(rt::Def("_standardize_downloaded_data", _standardize_downloaded_data)
                   .arg("self")
                   .arg("stock_code", rt::Check::Str)
                   .ann("str")
                   .arg("data")
                   .ann("pd.DataFrame")
                   .arg("start", rt::Check::Str)
                   .ann("str")
                   .arg("end", rt::Check::Str)
                   .ann("str")
                   .returns("pd.DataFrame"));
}

}  // namespace tavik::markets::etf
