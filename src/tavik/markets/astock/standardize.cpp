// One shape for the table of any A-share source: a frame indexed by date with
// open, high, low, close and volume, sorted and cut to the window. Repeated
// header rows and unreadable dates are dropped; stock volumes still counted in
// lots of 100 shares are turned into shares (never those a source has already
// turned into shares). Every other cell stays as the source gave it:
// get_k_data converts and cleans afterwards.
#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <optional>

#include "native/volume_repair.hpp"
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

// Whether the source's date value of a row pairs with the row's parsed date:
// date-time values and dates do, texts and numbers never. A repair is only
// made where they pair, so a source whose dates are texts gets none.
class DatePairing {
  public:
    // `raw_dates`: a Series, or a column as FrameColumns reads it, of any dtype.
    explicit DatePairing(py::handle raw_dates) {
        const char kind = rt::numpy_kind(raw_dates);
        all_ = kind == 'M' ||
               (kind == 0 && py::str(raw_dates.attr("dtype").attr("kind")).equal(py::str("M")));
        // Objects may hold dates; texts (a `str` column holds nothing else)
        // and numbers never pair.
        if (all_ || rt::holds_str(raw_dates)) return;
        py::object cells = rt::object_cells(raw_dates);
        if (!cells) return;
        cells_ = py::reinterpret_borrow<py::array>(cells);
        date_ = py::module_::import("datetime").attr("date");
        datetime64_ = py::module_::import("numpy").attr("datetime64");
    }

    bool operator()(py::ssize_t row) const {
        if (all_) return true;
        if (!cells_) return false;
        py::handle cell = *static_cast<PyObject* const*>(cells_->data(row));
        return py::isinstance(cell, date_) || py::isinstance(cell, datetime64_);
    }

  private:
    bool all_ = false;
    std::optional<py::array> cells_;
    py::object date_;
    py::object datetime64_;
};

using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Rows = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Volumes in lots: turnover / (volume x close) of 30 or more means the volume
// is 100 times too small. Row i of the frame is the source row `rows[i]`, so
// its turnover and its source date are read from there; only rows whose
// source date pairs with the parsed one are repaired.
void repair_lot_volumes(const rt::Call& c, const rt::FrameColumns& data, py::handle df,
                        py::handle raw_dates, const Rows& rows, const py::dict& frame_columns,
                        bool all_rows) {
    py::object amt_col;
    for (const char* name : {"成交额", "amount"}) {
        py::str key(name);
        if (data.contains(key)) {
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
        // Unreadable numbers are NaN, which no test below passes.
        Floats vol(rt::float_values(
            pd, rt::column_or_source(df, "volume", frame_columns[py::str("volume")], all_rows)));
        Floats close(rt::float_values(
            pd, rt::column_or_source(df, "close", frame_columns[py::str("close")], all_rows)));
        Floats amt(rt::float_values(pd, data.numbers(amt_col)));
        DatePairing pairs(raw_dates);
        const std::int64_t* source = rows.data();
        py::list repaired;
        py::list shares;
        for (std::size_t i : native::rows_in_lots(vol.data(), close.data(), amt.data(), source,
                                                  static_cast<std::size_t>(vol.size()), {30.0})) {
            if (!pairs(source[i])) continue;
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
    rt::FrameColumns cells(data);
    std::array<py::object, 6> found;
    for (size_t t = 0; t < targets.size(); ++t) {
        for (const char* candidate : targets[t].candidates) {
            py::str name(candidate);
            if (cells.contains(name)) {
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
                    rt::shown(code), cells.labels());
            return missing_columns_frame(c);
        }
    }

    // One frame of the chosen columns under their target names, on the parsed
    // dates. Rows whose date no parse reads are dropped, header rows that
    // some sources repeat inside the table among them: their date cell reads
    // "Date", which is no day.
    py::object raw_dates = cells.values(found[0]);
    py::object days = rt::to_datetime_mixed(pd, raw_dates, true);
    py::dict columns;
    for (size_t t = 1; t < targets.size(); ++t)
        columns[py::str(targets[t].name)] = cells.values(found[t]);
    py::object whole = rt::frame_on_dates(pd, columns, days, "Date");
    auto [df, rows] = rt::rows_with_dates(whole, days);

    // Only volumes that can still be counted in lots: not those of a source
    // that turned its lots into shares itself.
    if (!is_index_code(c, code) && !volume_in_shares(data))
        repair_lot_volumes(c, cells, df, raw_dates, Rows(rows), columns, df.is(whole));

    // Already ascending, as sources deliver their bars, the frame needs no
    // sorted copy.
    if (!truth(df.attr("index").attr("is_monotonic_increasing"))) df = df.attr("sort_index")();

    auto [first, last] = rt::day_window(pd, start, end);
    return rt::rows_between(df, first, last);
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
