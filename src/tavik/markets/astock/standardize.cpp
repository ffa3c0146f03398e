// One shape for the table of any A-share source: a frame indexed by date with
// open, high, low, close and volume, sorted and cut to the window. Repeated
// header rows and unreadable dates are dropped; stock volumes still counted in
// lots of 100 shares are turned into shares. Every other cell stays as the
// source gave it: get_k_data converts and cleans afterwards.
#include <array>

#include "tavik/markets/astock/astock.hpp"

namespace tavik::markets::astock {

namespace {

struct Target {
    const char* name;
    std::vector<const char*> candidates;
};

const char* const kRequired[] = {"Date", "open", "high", "low", "close"};

// For an index the volume is the turnover whenever the source has one.
std::vector<const char*> volume_keys(bool is_index) {
    if (is_index) return {"成交额", "amount", "成交量", "volume"};
    return {"成交量", "volume", "成交额", "amount"};
}

py::object missing_columns_frame(const rt::Call& c) {
    py::list columns;
    for (const char* name : {"open", "high", "low", "close", "volume"})
        columns.append(py::str(name));
    py::object empty = c.g(TK_NAME("pd")).attr("DataFrame")(py::arg("columns") = columns);
    empty.attr("index").attr("name") = "Date";
    return empty;
}

// Volumes in lots: turnover / (volume x close) of 30 or more means the volume
// is 100 times too small. The source's turnover is paired with the frame by
// the source's date values as delivered, so only date-time values pair.
void repair_lot_volumes(const rt::Call& c, py::handle data, py::object& df, py::handle date_col) {
    py::object columns = data.attr("columns");
    py::object amt_col;
    for (const char* name : {"成交额", "amount"}) {
        py::str key(name);
        if (rt::contains(columns, key)) {
            amt_col = key;
            break;
        }
    }
    if (!amt_col) return;
    py::object df_columns = df.attr("columns");
    for (const char* name : {"volume", "close"})
        if (!rt::contains(df_columns, name)) return;
    try {
        py::object pd = c.g(TK_NAME("pd"));
        auto numeric = [&](py::object s) {
            return pd.attr("to_numeric")(s, py::arg("errors") = "coerce").attr("fillna")(0.0);
        };
        py::object amt_s = numeric(data.attr("set_index")(date_col)[amt_col]);
        py::object vol_s = numeric(df[py::str("volume")]);
        py::object close_s = numeric(df[py::str("close")]);
        py::int_ zero(0);
        py::object valid =
            (rt::rich_compare(vol_s, zero, Py_GT) & rt::rich_compare(amt_s, zero, Py_GT)) &
            rt::rich_compare(close_s, zero, Py_GT);
        if (!truth(valid.attr("any")())) return;
        py::object idx = valid[valid].attr("index");
        auto at = [&](const py::object& s, const py::object& labels) {
            return py::object(s.attr("loc")[labels]);
        };
        py::object ratio = at(amt_s, idx) / (at(vol_s, idx) * at(close_s, idx));
        py::object hand_idx = ratio[rt::rich_compare(ratio, py::float_(30.0), Py_GE)].attr("index");
        if (py::len(hand_idx) > 0) {
            rt::set_item(df.attr("loc"), py::make_tuple(hand_idx, "volume"),
                         at(vol_s, hand_idx) * py::float_(100.0));
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
}

py::object _standardize_downloaded_data(rt::Call& c) {
    py::handle code = c[1];
    py::handle data = c[2];
    py::handle start = c[3];
    py::handle end = c[4];
    py::object pd = c.g(TK_NAME("pd"));

    const std::array<Target, 6> targets = {{
        {"Date", {"日期", "date", "Date"}},
        {"open", {"开盘", "open"}},
        {"high", {"最高", "high"}},
        {"low", {"最低", "low"}},
        {"close", {"收盘", "close"}},
        {"volume", volume_keys(is_index_code(c, code))},
    }};
    py::list cols = py::list(data.attr("columns"));
    std::array<py::object, 6> found;
    for (size_t t = 0; t < targets.size(); ++t) {
        for (const char* candidate : targets[t].candidates) {
            py::str name(candidate);
            if (rt::contains(cols, name)) {
                found[t] = name;
                break;
            }
        }
    }
    // A table without a volume column cannot give the five-column frame
    // either: it is treated like one missing a price column.
    for (const py::object& f : found) {
        if (!f) {
            rt::log(c, TK_NAME("warning"), "AStock %s: missing required columns, available=%s",
                    code, cols);
            return missing_columns_frame(c);
        }
    }

    py::list use_cols;
    py::dict renames;
    for (size_t t = 0; t < targets.size(); ++t) {
        use_cols.append(found[t]);
        renames[found[t]] = py::str(targets[t].name);
    }
    py::object df = data[use_cols].attr("rename")(py::arg("columns") = renames);

    // Some sources repeat their header line inside the rows.
    py::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    df = df[rt::rich_compare(df[py::str("Date")].attr("astype")(str_type), py::str("Date"), Py_NE)];
    df = df.attr("assign")(**kw("Date", rt::to_datetime_mixed(pd, df[py::str("Date")], true)));
    py::list subset;
    subset.append(py::str("Date"));
    df = df.attr("dropna")(py::arg("subset") = subset)
             .attr("set_index")("Date")
             .attr("sort_index")();

    if (!is_index_code(c, code)) repair_lot_volumes(c, data, df, found[0]);

    // The end day runs to 23:59:59. Timedelta(days=1) would give the same
    // value but warns under NumPy 2.5 (a generic-unit conversion inside pandas).
    py::object start_dt = pd.attr("to_datetime")(start).attr("normalize")();
    py::object end_dt = pd.attr("to_datetime")(end).attr("normalize")() +
                        pd.attr("Timedelta")(1, py::arg("unit") = "D") -
                        pd.attr("Timedelta")(1, py::arg("unit") = "s");
    return df.attr("loc")[rt::steal(PySlice_New(start_dt.ptr(), end_dt.ptr(), nullptr))];
}

}  // namespace

void add_standardizer(rt::ClassDef& cls) {
    cls.method(rt::Def("_standardize_downloaded_data", _standardize_downloaded_data)
                   .arg("self")
                   .arg("code", rt::Check::Str)
                   .ann("str")
                   .arg("data")
                   .ann("pd.DataFrame")
                   .arg("start", rt::Check::Str)
                   .ann("str")
                   .arg("end", rt::Check::Str)
                   .ann("str")
                   .returns("pd.DataFrame")
                   .doc("抽取出统一的格式整理逻辑"));
}

}  // namespace tavik::markets::astock
