// One shape for the table of any fund source: a frame indexed by "Date" with
// those of open, high, low, close that the source has, then volume, sorted and
// cut to the window. Repeated header rows and unreadable dates are dropped;
// volumes still counted in lots of 100 shares are turned into shares. Prices
// stay as the source gave them: clean_ohlc_data has the last word.
#include <array>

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

// The source row each frame row came from, carried through the header drop
// and the sort so that the lot repair reads the turnover of that very row.
constexpr const char* kSourceRow = "__source_row__";

// Volumes in lots: turnover / (volume x close) of 30 or more means the volume
// is 100 times too small. Each frame row meets its own source row, so dates
// delivered as text are repaired too, and rows sharing a date keep their own
// turnover.
void repair_lot_volumes(const rt::Call& c, py::handle data, py::object& df) {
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
        auto numeric = [&](py::object s) {
            return pd.attr("to_numeric")(s, py::arg("errors") = "coerce")
                .attr("fillna")(0.0)
                .attr("to_numpy")();
        };
        py::object rows = df[py::str(kSourceRow)].attr("to_numpy")();
        py::object amt = pd.attr("Series")(numeric(data[amt_col])[rows]);
        py::object vol = pd.attr("Series")(numeric(df[py::str("volume")]));
        py::object close = pd.attr("Series")(numeric(df[py::str("close")]));
        py::int_ zero(0);
        py::object valid =
            (rt::rich_compare(vol, zero, Py_GT) & rt::rich_compare(amt, zero, Py_GT)) &
            rt::rich_compare(close, zero, Py_GT);
        if (!truth(valid.attr("any")())) return;
        auto at = [](const py::object& s, const py::object& mask) { return py::object(s[mask]); };
        py::object ratio = at(amt, valid) / (at(vol, valid) * at(close, valid));
        py::object hand =
            ratio[rt::rich_compare(ratio, py::float_(30.0), Py_GE)].attr("index").attr(
                "to_numpy")();
        if (py::len(hand) == 0) return;
        py::object column = df.attr("columns").attr("get_loc")("volume");
        rt::set_item(df.attr("iloc"), py::make_tuple(hand, column),
                     (py::object(vol.attr("iloc")[hand]) * py::float_(100.0)).attr("to_numpy")());
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
}

py::object _standardize_downloaded_data(rt::Call& c) {
    py::object data = as_py(c[2]);
    py::handle start = c[3];
    py::handle end = c[4];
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

    py::list use_cols;
    py::dict renames;
    bool has_volume = false;
    for (const Target& t : targets()) {
        for (const char* candidate : t.candidates) {
            if (!has_column(data, candidate)) continue;
            use_cols.append(py::str(candidate));
            renames[py::str(candidate)] = py::str(t.name);
            if (std::string(t.name) == "volume") has_volume = true;
            break;
        }
    }
    py::object df = data[use_cols].attr("rename")(py::arg("columns") = renames);
    py::dict source_row;
    source_row[py::str(kSourceRow)] = c.g(TK_NAME("np")).attr("arange")(py::len(df));
    df = df.attr("assign")(**source_row);

    // Some sources repeat their header line inside the rows.
    py::str date_name("Date");
    py::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    df = df[rt::rich_compare(df[date_name].attr("astype")(str_type), date_name, Py_NE)];
    df = df.attr("assign")(**kw("Date", rt::to_datetime_mixed(pd, df[date_name], true)));
    py::list subset;
    subset.append(date_name);
    df = df.attr("dropna")(py::arg("subset") = subset)
             .attr("set_index")(date_name)
             .attr("sort_index")();
    if (!has_volume) df = df.attr("assign")(**kw("volume", 0));

    repair_lot_volumes(c, data, df);
    df = df.attr("drop")(py::arg("columns") = py::str(kSourceRow));

    // From midnight of the start day through 23:59:59 of the end day.
    // Timedelta(1, unit="D") is Timedelta(days=1) without the generic-unit
    // warning that NumPy 2.5 raises inside pandas for the keyword form.
    py::object start_dt = pd.attr("to_datetime")(start).attr("normalize")();
    py::object end_dt = pd.attr("to_datetime")(end).attr("normalize")() +
                        pd.attr("Timedelta")(1, py::arg("unit") = "D") -
                        pd.attr("Timedelta")(1, py::arg("unit") = "s");
    df = df.attr("loc")[rt::steal(PySlice_New(start_dt.ptr(), end_dt.ptr(), nullptr))];
    return c.g(TK_NAME("clean_ohlc_data"))(df);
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
