// One shape for the table of any US source: the six lower-case columns, dates
// as the index, floats, and the rows from the start day through the end of the
// end day, in the order the source delivered them. Nothing is sorted,
// repaired or dropped here: clean_ohlc_data does that afterwards.
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets::usa {

namespace {

const char* const kRequired[] = {"date", "open", "high", "low", "close", "volume"};

py::object _standardize_downloaded_data(rt::Call& c) {
    py::handle code = c[1];
    py::handle data = c[2];
    py::object pd = c.g(TK_NAME("pd"));
    if (no_rows(data))
        rt::raise(PyExc_RuntimeError, fstr("Downloaded data is empty for ", rt::shown(code)));

    rt::FrameColumns cells(data);
    py::list missing;
    for (const char* name : kRequired)
        if (!cells.contains(name)) missing.append(py::str(name));
    if (py::len(missing) > 0)
        rt::raise(PyExc_RuntimeError,
                  fstr("Missing required columns for ", rt::shown(code), ": ", py::str(missing),
                       ". Available columns: ", column_list(data)));

    // One frame: the dates parsed, the five numbers as floats.
    py::object days = rt::to_datetime_mixed(pd, cells.values(py::str("date")));
    py::dict columns;
    for (const char* name : {"open", "high", "low", "close", "volume"})
        columns[py::str(name)] = rt::as_floats(cells.numbers(py::str(name)));
    py::object df = rt::frame_on_dates(pd, columns, days, "Date");

    // A mask rather than a label slice: on ascending dates both give the same
    // rows, and rows that a source delivers out of order are kept in their
    // order instead of the slice failing on a bound that is not a row's date.
    auto [start, end] = rt::day_window(pd, c[3], c[4]);
    py::object index = df.attr("index");
    if (rt::all_within(pd, index, start, end)) return df;
    py::object mask = rt::rich_compare(index, start, Py_GE) & rt::rich_compare(index, end, Py_LE);
    return truth(mask.attr("all")()) ? df : py::object(df[mask]);
}

}  // namespace

void add_standardizer(rt::ClassDef& cls) {
    cls.method(rt::Def("_standardize_downloaded_data", _standardize_downloaded_data)
                   .arg("self")
                   .arg("stock_code", rt::Check::Str)
                   .ann("str")
                   .arg("data")
                   .ann("pd.DataFrame")
                   .arg("start_date", rt::Check::Str)
                   .ann("str")
                   .arg("end_date", rt::Check::Str)
                   .ann("str")
                   .returns("pd.DataFrame")
                   .doc("将下载的数据统一为 Date 索引的 open/high/low/close/volume "
                        "浮点格式，并按日期范围截取"));
}

}  // namespace tavik::markets::usa
