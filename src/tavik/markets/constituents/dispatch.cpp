// The constituent-list dispatch and its baostock source (SSE 50, CSI 300,
// CSI 500). A whole list downloaded from baostock is kept in /tmp and read
// from there, whatever its age, until the file is removed from outside or
// found unable to give a whole list.
#include "tavik/markets/constituents/constituents.hpp"

namespace tavik::markets::constituents {

namespace {

py::object get_share_indices_list(rt::Call& c) {
    py::handle indices = c[0];
    py::object config = c.g(TK_NAME("INDICES_CONFIG"));
    if (!contains(config, indices))
        rt::raise(PyExc_ValueError, fstr("不支持的指数类型: ", indices));
    py::object source = item(config, indices)[py::int_(0)];
    if (rt::compare(source, py::str("baostock"), Py_EQ))
        return c.g(TK_NAME("get_share_indices_list_by_baostock"))(indices);
    if (rt::compare(source, py::str("akshare"), Py_EQ))
        return c.g(TK_NAME("get_share_indices_list_by_akshare"))(indices);
    rt::raise(PyExc_ValueError, fstr("不支持的指数提供商: ", source));
}

py::object get_share_indices_list_by_baostock(rt::Call& c) {
    py::handle indices = c[0];
    py::object queries = c.g(TK_NAME("BAOSTOCK_QUERY_METHODS"));
    if (!contains(queries, indices))
        rt::raise(PyExc_ValueError, fstr("不支持的baostock指数类型: ", indices));
    py::object path = cache_path(c, indices, "_components.csv");

    py::str code("code");
    const ListKey key{indices, "baostock", CodeForm::Baostock};
    CachedList cached = cached_codes(c, path, key, py::frozenset(py::make_tuple(code)),
                                     [&](py::handle table) { return column_codes(table, code); });
    if (cached.codes) return cached.codes;

    py::object bs = rt::steal(PyImport_ImportModule("baostock"));
    // baostock prints its login and its errors.
    rt::PrintsLogged quiet(c, "baostock");
    py::object login = bs.attr("login")();
    if (rt::compare(login.attr("error_code"), py::str("0"), Py_NE)) {
        rt::raise(PyExc_ConnectionError,
                  fstr("baostock登录失败，错误代码: ", login.attr("error_code"),
                       ", 错误信息: ", login.attr("error_msg")));
    }
    py::object result = bs.attr(item(queries, indices))();

    py::list records;
    while (rt::compare(result.attr("error_code"), py::str("0"), Py_EQ) &&
           truth(result.attr("next")())) {
        py::dict record;
        record["code"] = item(result.attr("get_row_data")(), py::int_(1));
        records.append(record);
    }
    // An error code that turned while rows came in cut the list short: part of
    // the list must not pass for the whole of it, from the cache least of all.
    if (!records.empty() && rt::compare(result.attr("error_code"), py::str("0"), Py_NE)) {
        rt::raise(PyExc_ConnectionError,
                  fstr("baostock成分股查询中断，错误代码: ", result.attr("error_code"),
                       ", 错误信息: ", result.attr("error_msg"), ", 已读 ",
                       py::int_(py::len(records)), " 条"));
    }
    py::object table = c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))(records);
    if (truth(table.attr("empty"))) return py::list();
    require_whole_list(item(table, code), key);
    write_cache_csv(c, table, path, key);
    return item(table, code).attr("tolist")();
}

}  // namespace

void register_dispatch(rt::ModuleInit& s) {
    s.def(rt::Def("get_share_indices_list", get_share_indices_list)
              .arg("indices")
              .doc(TK_INDICES_DOC("获取指定指数的成分股列表")));
    s.def(rt::Def("get_share_indices_list_by_baostock", get_share_indices_list_by_baostock)
              .arg("indices")
              .doc(TK_INDICES_DOC("使用baostock获取指定指数的成分股列表")));
}

}  // namespace tavik::markets::constituents
