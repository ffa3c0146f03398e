// The Hong Kong source tables come with Chinese columns (Tencent, LongPort,
// akshare's stock_hk_hist) or English ones (akshare's stock_hk_daily). The
// standardiser takes per target column the first alias present and places the
// values by position: the frame keeps the source's rows of the window asked
// for, in their order.
#include "tavik/markets/hk/hk.hpp"

namespace tavik::markets::hk {

namespace {

struct Target {
    const char* name;
    std::vector<const char*> aliases;
};

// In order of preference; "成交额" (turnover) stands in for the volume only
// when the source has no "成交量".
const Target kTargets[] = {
    {"Date", {"日期", "date", "Date", "time"}},
    {"open", {"开盘", "open", "Open"}},
    {"high", {"最高", "high", "High"}},
    {"low", {"最低", "low", "Low"}},
    {"close", {"收盘", "close", "Close"}},
    {"volume", {"成交量", "成交额", "volume", "Volume"}},
};

py::object _standardize_downloaded_data(rt::Call& c) {
    py::handle data = c[2];
    py::object pd = c.g(TK_NAME("pd"));
    if (truth(data.attr("empty"))) return pd.attr("DataFrame")();

    rt::FrameColumns cells(data);
    py::dict found;
    for (const Target& target : kTargets) {
        for (const char* alias : target.aliases) {
            py::str label(alias);
            if (cells.contains(label)) {
                found[target.name] = label;
                break;
            }
        }
    }

    py::object index = rt::to_datetime_mixed(pd, cells.values(item(found, py::str("Date"))));
    index.attr("name") = "Date";

    // The columns read as floats by position, built into the frame at once.
    py::dict columns;
    for (const char* target : {"open", "high", "low", "close"}) {
        py::str key(target);
        columns[key] = rt::as_floats(cells.numbers(item(found, key)));
    }
    py::str volume("volume");
    if (rt::contains(found, volume))
        columns[volume] = rt::as_floats(cells.numbers(item(found, volume)));
    else
        columns[volume] = py::float_(0.0);
    py::object df = rt::frame_of_columns(pd, columns, index);

    // Only the window asked for: a source that answers outside its dates (a
    // whole history, a day past the end) gives those rows to no caller.
    auto [start, end] = rt::day_window(pd, c[3], c[4]);
    py::object dates = df.attr("index");
    if (rt::all_within(pd, dates, start, end)) return df;
    py::object mask = rt::rich_compare(dates, start, Py_GE) & rt::rich_compare(dates, end, Py_LE);
    return py::object(df[mask]);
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
                   .doc("标准化下载的数据格式"));
}

}  // namespace tavik::markets::hk
