// The steps the market classes share: construction, the choice of source, the
// end date normalised for the market's zone, the daily/weekly branch and the
// OHLCV frame's date index.
#include "tavik/markets/downloads/downloads.hpp"

namespace tavik::markets::downloads {

// Gives the instance the source passed as its second argument and a fresh manager of the market's
// manager class, looked up by name in the module globals and called with no arguments.
void init_market(const rt::Call& c, const Market& m) {
    py::handle self = c[0];
    self.attr("download_provider") = c[1];
    self.attr("download_manager") = c.g(py::str(m.manager_class).ptr())();
}

// The AUTO default is read from the module's DownloadProvider once, when the method is defined; a
// null doc leaves the method without one.
rt::Def market_init_def(rt::ModuleInit& s, rt::Body body, const char* doc) {
    rt::Def init("__init__", body);
    init.arg("self")
        .arg("download_provider", s.get("DownloadProvider").attr("AUTO"))
        .ann("DownloadProvider");
    if (doc) init.doc(doc);
    return init;
}

namespace {

// Hands back its one argument unchanged.
py::object rename(rt::Call& c) { return rt::as_py(c[0]); }

}  // namespace

rt::Def rename_def() { return rt::Def("rename", rename).arg("name"); }

rt::Def get_k_data_def(rt::ModuleInit& s, rt::Body body, bool storage_is_text, const char* doc) {
    rt::Def def = window_method("get_k_data", body);
    def.arg("period", s.get("Period").attr("DAILY"))
        .ann("Period")
        .arg("download_provider", py::none())
        .ann("Optional[DownloadProvider]");
    // A text storage symbol defaults to an empty string and is checked as str; otherwise it
    // defaults to None.
    if (storage_is_text)
        def.arg("storage_symbol", py::str(""), rt::Check::Str).ann("str");
    else
        def.arg("storage_symbol", py::none()).ann("Optional[str]");
    return def.returns("pd.DataFrame").doc(doc);
}

// With none_only, any argument but None counts as given, even an empty string; otherwise only a
// truthy one does. A source not given falls back to the instance's download_provider.
py::object chosen_provider(py::handle self, py::handle argument, bool none_only) {
    bool given = none_only ? !argument.is_none() : rt::truth(argument);
    return given ? rt::as_py(argument) : py::object(self.attr("download_provider"));
}

py::object require_text(py::object value, bool full_type_name) {
    // Only None or an exact str passes, so a str subclass raises too; full_type_name picks whether
    // the message names the type by its tp_name or by rt::type_name.
    if (value.is_none() || PyUnicode_CheckExact(value.ptr())) return value;
    if (full_type_name)
        rt::raise(PyExc_TypeError,
                  py::str("Expected str, got {}").format(Py_TYPE(value.ptr())->tp_name));
    rt::raise(PyExc_TypeError, rt::fstr("Expected str, got ", rt::type_name(value)));
}

py::object normalized_end_date(const rt::Call& c, py::handle end_date, const char* zone,
                               bool full_type_name) {
    // The core's normalised date must come back as None or text, or the call raises TypeError.
    return require_text(c.g(TK_NAME("normalize_market_end_date"))(end_date, zone), full_type_name);
}

py::object manager_table(py::handle self, py::handle code, py::handle start, py::handle end,
                         py::handle provider, bool keywords) {
    py::object download = self.attr("download_manager").attr("download");
    py::object result = keywords
                            ? download(code, py::arg("start_date") = start,
                                       py::arg("end_date") = end, py::arg("provider") = provider)
                            : download(code, start, end, provider);
    // The manager answers a pair; only its first item, the table, is kept.
    return rt::unpack(result, 2)[0];
}

py::object by_period(const rt::Call& c, py::handle self, py::handle period, py::handle code,
                     py::handle start, py::handle end, py::handle provider,
                     const std::function<py::object()>& daily) {
    py::object periods = c.g(TK_NAME("Period"));
    // Daily runs the caller's own routine; weekly asks get_k_data for daily bars over the same
    // window and source, and the reset index hands the dates to the weekly builder as a column;
    // any other period raises.
    if (rt::compare(period, periods.attr("DAILY"), Py_EQ)) return daily();
    if (rt::compare(period, periods.attr("WEEKLY"), Py_EQ)) {
        py::object days = self.attr("get_k_data")(code, start, end,
                                                  c.g(TK_NAME("Period")).attr("DAILY"), provider);
        return c.g(TK_NAME("generate_weekly_tavik"))(days.attr("reset_index")());
    }
    rt::raise(PyExc_NotImplementedError, rt::fstr("Unsupported period ", period));
}

py::object dated_index(const rt::Call& c, py::object df, bool copy) {
    py::object pd = c.g(TK_NAME("pd"));
    if (!py::isinstance(df.attr("index"), pd.attr("DatetimeIndex"))) {
        try {
            df.attr("index") = rt::to_datetime_mixed(pd, df.attr("index"));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
        }
    }
    // With copy the caller's frame keeps its index name; without it the frame is renamed in place.
    if (copy) return rt::renamed_copy(pd, df, "Date");
    df.attr("index").attr("name") = "Date";
    return df;
}

py::object logging_download_errors(const rt::Call& c, const char* market, py::handle code,
                                   const std::function<py::object()>& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        // Only a RuntimeError is logged, with the market and code, and it is re-raised unchanged;
        // any other error passes through unlogged.
        if (!e.matches(PyExc_RuntimeError)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("error"),
                rt::fstr("Failed to download ", market, " data for ", rt::shown(code), ": ",
                         e.value()));
        throw;
    }
}

}  // namespace tavik::markets::downloads
