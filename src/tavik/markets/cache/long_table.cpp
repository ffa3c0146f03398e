// The long history table: an index history dict (display name -> frame of
// daily bars) stacked into one table whose first column tags each row with its
// display name, so that a whole dict fits in one Parquet file, and split again.
#include "tavik/markets/cache/cache.hpp"

namespace tavik::markets::cache {

namespace {

const char* const kTag = "_tavik_index_name";

py::object _hist_dict_to_long_df(rt::Call& c) {
    // The frames stacked once, then tagged row by row with their names: no
    // copy of each frame to tag it alone.
    py::list pieces, tags;
    for_items(c[0], [&](py::handle name, py::handle df) {
        if (rt::no_rows(df)) return;
        pieces.append(df);
        for (Py_ssize_t i = 0, n = py::len(df); i < n; ++i) tags.append(name);
    });
    py::object pd = c.g(TK_NAME("pd"));
    if (pieces.empty()) return pd.attr(TK_NAME("DataFrame"))();
    py::object table = pd.attr(TK_NAME("concat"))(pieces, py::arg("ignore_index") = true);
    table.attr(TK_NAME("insert"))(0, kTag, tags);
    return table;
}

py::object _long_df_to_hist_dict(rt::Call& c) {
    py::handle df = c[0];
    py::dict out;
    if (truth(df.attr(TK_NAME("empty"))) || !rt::has_column(df, kTag)) return out;
    py::object pd = c.g(TK_NAME("pd"));
    py::list tag_column;
    tag_column.append(kTag);
    py::str date_column("日期");
    py::object groups = df.attr(TK_NAME("groupby"))(kTag, py::arg("sort") = false);
    for (py::handle item : py::iter(groups)) {
        // `name, group = item` with the host's errors: the table is not
        // type-tested, so its groupby may hand out anything, not only pairs.
        auto [name, group] = rt::unpack_pair(item);
        group = group.attr(TK_NAME("drop"))(py::arg("columns") = tag_column)
                    .attr(TK_NAME("reset_index"))(py::arg("drop") = true);
        if (rt::has_column(group, date_column)) {
            py::dict dates;
            dates[date_column] = rt::to_datetime_mixed(pd, group[date_column]);
            group = group.attr(TK_NAME("assign"))(**dates);
        }
        out[py::str(name)] = group;
    }
    return out;
}

}  // namespace

void register_long_history_table(rt::ModuleInit& s) {
    s.def(rt::Def("_hist_dict_to_long_df", _hist_dict_to_long_df)
              .arg("hist", rt::Check::Dict)
              .ann("dict")
              .returns("pd.DataFrame"));
    s.def(rt::Def("_long_df_to_hist_dict", _long_df_to_hist_dict)
              .arg("df")
              .ann("pd.DataFrame")
              .returns("dict"));
}

}  // namespace tavik::markets::cache
