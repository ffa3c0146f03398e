// Ex-rights tables come from the online client with a date column, from other
// readers with year, month and day columns or a date index. Before every
// forward adjustment they are brought to one form: indexed by the event day,
// without unreadable days, sorted; one row per day, except that every price
// event of a day is kept.
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

bool is_empty_table(py::handle table) { return table.attr(TK_NAME("empty")).cast<bool>(); }

// The table with `date` set to the given days, rows without a day dropped and
// `date` moved to the index. Each step makes a new table (assign copies).
py::object index_by_days(py::handle table, py::handle days) {
    py::object dated = table.attr(TK_NAME("assign"))(py::arg("date") = days);
    py::list subset;
    subset.append("date");
    dated = dated.attr(TK_NAME("dropna"))(py::arg("subset") = subset);
    return dated.attr(TK_NAME("set_index"))("date");
}

py::object _normalize_xdxr_df(rt::Call& c) {
    py::handle xdxr = c[0];
    py::object pd = c.g(TK_NAME("pd"));
    if (xdxr.is_none() || is_empty_table(xdxr)) return pd.attr(TK_NAME("DataFrame"))();

    py::object columns = xdxr.attr(TK_NAME("columns"));
    py::object index = xdxr.attr(TK_NAME("index"));
    py::object to_datetime = pd.attr(TK_NAME("to_datetime"));

    py::object table;
    if (py::isinstance(index, pd.attr(TK_NAME("DatetimeIndex")))) {
        table = xdxr.attr(TK_NAME("loc"))[index.attr(TK_NAME("notna"))()];
    } else if (rt::contains(columns, "date")) {
        py::object days = rt::to_datetime_mixed(pd, xdxr[py::str("date")], true);
        table = index_by_days(xdxr, days);
    } else if (rt::contains(columns, "year") && rt::contains(columns, "month") &&
               rt::contains(columns, "day")) {
        py::list parts;
        for (const char* name : {"year", "month", "day"}) parts.append(name);
        py::object days =
            to_datetime(xdxr[parts], py::arg("errors") = "coerce", py::arg("utc") = false);
        table = index_by_days(xdxr, days);
    } else {
        table = xdxr.attr(TK_NAME("copy"))();
    }

    if (is_empty_table(table)) return table;
    // A stable sort keeps the input order among rows of one day, so the row
    // that came last in the input is the one kept of a day's rows.
    table = table.attr(TK_NAME("sort_index"))(py::arg("kind") = "stable");
    py::object days = table.attr(TK_NAME("index"));
    py::object kept = rt::steal(
        PyNumber_Invert(days.attr(TK_NAME("duplicated"))(py::arg("keep") = "last").ptr()));
    // Every event that moves prices counts, however many share its day; a
    // record that moves none (a change in the share count and the like) never
    // stands in for one that does.
    if (rt::contains(table.attr(TK_NAME("columns")), "category")) {
        py::object price = table[py::str("category")]
                               .attr(TK_NAME("isin"))(py::make_tuple(1, 11))
                               .attr(TK_NAME("to_numpy"))();
        if (rt::truth(price.attr(TK_NAME("any"))())) {
            py::object price_days = days.attr(TK_NAME("isin"))(rt::item(days, price));
            py::object others = rt::steal(
                PyNumber_And(kept.ptr(), rt::steal(PyNumber_Invert(price_days.ptr())).ptr()));
            kept = rt::steal(PyNumber_Or(price.ptr(), others.ptr()));
        }
    }
    return table.attr(TK_NAME("loc"))[kept];
}

}  // namespace

void register_xdxr_normalisation(rt::ModuleInit& s) {
    s.def(rt::Def("_normalize_xdxr_df", _normalize_xdxr_df)
              .arg("xdxr")
              .ann("Optional[pd.DataFrame]")
              .returns("pd.DataFrame"));
}

}  // namespace tavik::markets::tdx
