// The process-wide TDX daily-data manager for the daily bars of A-share
// stocks and funds. It reads the local TDX installation first and fetches
// online only what is missing there; a failover drops it so that the next
// request starts from a fresh one. What it fetches online goes through
// mootdx2's own disk cache, which the sources check against their window
// first.
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

py::object _get_daily_data_manager(rt::Call& c) {
    py::object result;
    rt::with(c.g(TK_NAME("_daily_manager_lock")), [&](py::handle) {
        if (c.g(TK_NAME("_daily_manager")).is_none()) {
            py::object manager_class =
                rt::import_from("mootdx2.daily", TK_NAME("DailyDataManager"));
            py::object tdx_dir =
                c.g(TK_NAME("os")).attr(TK_NAME("environ")).attr(TK_NAME("get"))("MOOTDX2_TDX_DIR");
            if (!rt::truth(tdx_dir)) {
                py::object resolver = rt::import_from("tavik.offline", TK_NAME("TdxPathResolver"));
                tdx_dir = resolver.attr(TK_NAME("resolve_tdx_dir"))();
            }
            c.set(TK_NAME("_daily_manager"), manager_class(py::arg("tdxdir") = tdx_dir));
        }
        result = c.g(TK_NAME("_daily_manager"));
    });
    return result;
}

// The oldest day of a cached answer: its time index, else its "datetime" or
// "date" column; None when it has none of these.
py::object oldest_day(py::handle pd, py::handle cached) {
    py::object index = cached.attr("index");
    if (py::isinstance(index, pd.attr("DatetimeIndex"))) return index.attr("min")();
    for (const char* column : {"datetime", "date"})
        if (rt::has_column(cached, column))
            return pd.attr("to_datetime")(rt::item(cached, column)).attr("min")();
    return py::none();
}

// mootdx2's DailyDataManager keeps its last online daily answer for a symbol
// in one file (~/.mootdx2/caches/daily/<symbol>.plk), keyed by the symbol
// alone, and answers later requests from it: for 7 days while it fetches
// online itself, and for as long as the file keeps up with the newest trading
// day once it reads through mootdx2's default TDX directory (which mootdx2
// makes at its first online fetch). A cache left by a request for 800 bars so
// answers a later request for 3,000 with the same 800, and the history before
// them is silently missing. A cache holding fewer bars than `offset` whose
// oldest bar is later than the day of `start_date` may be such a cut answer:
// it is removed, and the manager fetches what is asked for (and caches that).
// Whether a short cache was cut or is the whole history of a stock listed
// after the start cannot be told from the file; the fetch settles it, and the
// listed-later stock gets its whole history at the price of one more request.
// A cache that cannot be read is left to mootdx2, which takes it for a miss.
py::object _drop_short_daily_cache(rt::Call& c) {
    py::handle symbol = c[0];
    py::handle start_date = c[1];
    py::handle offset = c[2];
    py::object path;
    py::object cached_bars;
    py::object oldest;
    try {
        py::object os_path = c.g(TK_NAME("os")).attr("path");
        // The key mootdx2 files the answer under: the symbol's stem, trimmed.
        py::object key =
            rt::import_from("pathlib", TK_NAME("Path"))(symbol).attr("stem").attr("strip")();
        path = rt::import_from("mootdx2.utils",
                               TK_NAME("get_config_path"))(rt::fstr("caches/daily/", key, ".plk"));
        if (!rt::truth(os_path.attr("isfile")(path))) return py::bool_(false);
        py::object pd = c.g(TK_NAME("pd"));
        py::object cached = pd.attr("read_pickle")(path);
        cached_bars = py::int_(py::len(cached));
        if (!rt::compare(cached_bars, offset, Py_LT)) return py::bool_(false);
        oldest = oldest_day(pd, cached);
        if (!oldest.is_none() &&
            rt::compare(oldest.attr("normalize")(),
                        rt::to_timestamp(pd, start_date).attr("normalize")(), Py_LE))
            return py::bool_(false);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return py::bool_(false);
    }
    rt::log(c, TK_NAME("debug"),
            "mootdx2 daily cache %s holds %s bars from %s, fewer than the %s asked from %s: "
            "removed",
            path, cached_bars, oldest, offset, start_date);
    try {
        c.g(TK_NAME("os")).attr("remove")(path);
    } catch (py::error_already_set& e) {
        // Removed meanwhile by another request: the same outcome.
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return py::bool_(true);
}

py::object _reset_daily_data_manager(rt::Call& c) {
    rt::with(c.g(TK_NAME("_daily_manager_lock")),
             [&](py::handle) { c.set(TK_NAME("_daily_manager"), py::none()); });
    return py::none();
}

}  // namespace

void register_daily_manager(rt::ModuleInit& s) {
    s.bind("_daily_manager", py::none());
    s.bind("_daily_manager_lock", s.get("threading").attr("RLock")());
    s.def(rt::Def("_get_daily_data_manager", _get_daily_data_manager).returns("Any"));
    s.def(rt::Def("_reset_daily_data_manager", _reset_daily_data_manager).returns("None"));
    s.def(rt::Def("_drop_short_daily_cache", _drop_short_daily_cache)
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .arg("start_date", rt::Check::Str)
              .ann("str")
              .arg("offset", rt::Check::Int)
              .ann("int")
              .returns("bool")
              .doc("Removes mootdx2's cached daily answer for the symbol when it holds fewer "
                   "bars than offset and begins after start_date, so that the daily-data "
                   "manager fetches the bars asked for."));
}

}  // namespace tavik::markets::tdx
