// The akshare source: the A-share indices through index_stock_cons and the
// Hong Kong Stock Connect list through stock_hk_ggt_components_em, each cached
// in /tmp as the whole table akshare returned, and the exchange prefixing that
// gives every list the form "sh."/"sz."/"hk." + code.
//
// A cache file is read as text, so that its codes keep their leading zeros,
// and only when its digest file says it holds the list as written (see
// write_cache_csv); Stock Connect codes are padded to five as they are
// written.
#include "tavik/markets/constituents/constituents.hpp"

namespace tavik::markets::constituents {

namespace {

// Searched in this order when a table lacks the expected code column.
constexpr const char* kFallbackColumns[] = {"品种代码", "代码", "股票代码", "code", "symbol"};

py::object akshare() { return rt::steal(PyImport_ImportModule("akshare")); }

bool is_member(const rt::Call& c, py::handle indices, const char* name) {
    return indices.is(c.g(TK_NAME("ShareIndices")).attr(name));
}

// The code column of an akshare table: `expected` when the table has it, else
// the first fallback name it has, else a null object. Downloads and cache
// reads choose alike, so a list cached under a fallback name is read back.
py::object code_column(py::handle columns, py::handle expected) {
    if (contains(columns, expected)) return py::reinterpret_borrow<py::object>(expected);
    for (const char* name : kFallbackColumns) {
        py::str label(name);
        if (contains(columns, label)) return label;
    }
    return py::object();
}

// akshare's Stock Connect list, asked page by page, draws a tqdm progress bar
// on the program's stderr, and any tqdm bar, an empty one too, leaves tqdm's
// monitor thread running and fixes the process's multiprocessing start method
// (tqdm's lock). Its pager gets akshare's own switch, get_tqdm(enable=False),
// for the call: no bar is made. An akshare without that pager draws its bar.
py::object stock_connect_table(py::handle ak) {
    PyObject* pager = PyImport_ImportModule("akshare.utils.func");
    if (!pager) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set();
        PyErr_Clear();
        return ak.attr("stock_hk_ggt_components_em")();
    }
    py::object func = rt::steal(pager);
    py::object get_tqdm = rt::getattr_opt(func, TK_NAME("get_tqdm"));
    if (!get_tqdm) return ak.attr("stock_hk_ggt_components_em")();
    if (!rt::AttrSwap::held(func, TK_NAME("get_tqdm")))
        get_tqdm =
            py::module_::import("functools").attr("partial")(get_tqdm, py::arg("enable") = false);
    rt::AttrSwap no_bar(func, TK_NAME("get_tqdm"), get_tqdm);
    return ak.attr("stock_hk_ggt_components_em")();
}

// `column.astype(str).str.zfill(5)`
py::object hk_codes(py::handle column) { return as_text(column).attr("str").attr("zfill")(5); }

py::object get_share_indices_list_by_akshare(rt::Call& c) {
    py::handle indices = c[0];
    py::object ak = akshare();
    py::object config = c.g(TK_NAME("INDICES_CONFIG"));
    if (!contains(config, indices))
        rt::raise(PyExc_ValueError, fstr("不支持的指数类型: ", indices));
    py::object symbol = unpack_pair(item(config, indices)).second;
    py::object path = cache_path(c, indices, "_components_ak.csv");

    if (is_member(c, indices, "HKG"))
        return c.g(TK_NAME("_add_stock_prefix"))(c.g(TK_NAME("_get_hkg_codes"))(path));

    py::str column(is_member(c, indices, "SZ300") || is_member(c, indices, "SZCOMPREHENSIVE")
                       ? "代码"
                       : "品种代码");
    py::list columns;
    columns.append(column);
    for (const char* name : kFallbackColumns) columns.append(py::str(name));
    CachedList cached = cached_codes(c, path, ListKey{indices, "akshare", CodeForm::AShare},
                                     py::frozenset(columns), [&](py::handle table) {
                                         py::object chosen = code_column(
                                             table.attr("columns").attr("tolist")(), column);
                                         return chosen ? column_codes(table, chosen) : py::object();
                                     });
    py::object codes = cached.codes;
    if (!codes) codes = c.g(TK_NAME("_fetch_akshare_data"))(ak, indices, symbol, path, column);
    return c.g(TK_NAME("_add_stock_prefix"))(codes);
}

py::object _fetch_akshare_data(rt::Call& c) {
    py::handle ak = c[0], indices = c[1], symbol = c[2], filename = c[3];
    py::object column_name = py::reinterpret_borrow<py::object>(c[4]);

    py::object table;
    CodeForm form = CodeForm::AShare;
    if (rt::compare(indices, c.g(TK_NAME("ShareIndices")).attr("HKG"), Py_EQ)) {
        table = stock_connect_table(ak);
        column_name = py::str("代码");
        form = CodeForm::StockConnect;
    } else {
        table = ak.attr("index_stock_cons")(py::arg("symbol") = symbol);
    }

    py::object columns = table.attr("columns");
    if (py::object chosen = code_column(columns, column_name)) {
        column_name = chosen;
    } else {
        // akshare's tables usually lead with a serial-number column, so the
        // code is taken from the second column when there is one.
        Py_ssize_t position = py::len(columns) > 1 ? 1 : 0;
        column_name = item(columns, py::int_(position));
        if (!PyUnicode_CheckExact(column_name.ptr())) {
            rt::raise(PyExc_TypeError,
                      py::str("Argument 'column_name' has incorrect type (expected str, got {})")
                          .attr("format")(Py_TYPE(column_name.ptr())->tp_name));
        }
        c.g(TK_NAME("logging"))
            .attr("getLogger")()
            .attr("warning")(fstr("未找到预期的列名，使用第一列: ", column_name));
    }

    const ListKey key{indices, "akshare", form};
    require_whole_list(item(table, column_name), key);
    rt::set_item(table, column_name, as_text(item(table, column_name)));
    // No index is without members: an empty answer is a hiccup of the service,
    // returned as it is but never cached, so the next call asks again.
    if (!rt::no_rows(table)) write_cache_csv(c, table, filename, key);
    return item(table, column_name).attr("tolist")();
}

// Downloads the Stock Connect list, caches it and answers its padded codes.
py::object download_hkg_codes(const rt::Call& c, py::handle ak, py::handle filename) {
    py::object table = stock_connect_table(ak);
    py::str code("代码");
    py::object hkg = c.g(TK_NAME("ShareIndices")).attr("HKG");
    const ListKey key{hkg, "akshare", CodeForm::StockConnect};
    require_whole_list(item(table, code), key);
    rt::set_item(table, code, hk_codes(item(table, code)));
    if (!rt::no_rows(table)) write_cache_csv(c, table, filename, key);  // as for the indices
    return item(table, code).attr("tolist")();
}

py::object _get_hkg_codes(rt::Call& c) {
    py::handle filename = c[0];
    py::object ak = akshare();
    py::object hkg = c.g(TK_NAME("ShareIndices")).attr("HKG");
    py::str code("代码");
    CachedList cached = cached_codes(c, filename, ListKey{hkg, "akshare", CodeForm::StockConnect},
                                     py::frozenset(py::make_tuple(code)),
                                     [&](py::handle table) { return column_codes(table, code); });
    if (cached.codes) {
        py::list padded;
        for (py::handle code : py::iter(cached.codes)) padded.append(code.attr("zfill")(5));
        return padded;
    }
    // A cache file that could not give the list is replaced by a fresh
    // download, tried once more when it fails.
    if (cached.unusable) {
        try {
            return download_hkg_codes(c, ak, filename);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
        }
    }
    return download_hkg_codes(c, ak, filename);
}

py::object _add_stock_prefix(rt::Call& c) {
    // The codes as they stand at the call (a code's __str__ could change the
    // list), into a list made at its size.
    py::object codes = rt::steal(PyList_AsTuple(c[0].ptr()));
    const Py_ssize_t size = PyTuple_GET_SIZE(codes.ptr());
    py::list result(size);
    py::str hk("hk.");
    for (Py_ssize_t i = 0; i < size; ++i) {
        py::handle code = PyTuple_GET_ITEM(codes.ptr(), i);
        py::object text = py::str(code);
        py::object prefixed =
            PyUnicode_GET_LENGTH(text.ptr()) == 5 ? py::object(hk + code) : prefixed_code(text);
        PyList_SET_ITEM(result.ptr(), i, prefixed.release().ptr());
    }
    py::object logging = c.g(TK_NAME("logging")).attr("getLogger")();
    logging.attr("info")(fstr("共处理 ", py::int_(py::len(codes)), " 个股票代码，生成 ",
                              py::int_(py::len(result)), " 个带前缀的股票代码"));
    logging.attr("info")(fstr("前10个股票代码：", result[py::slice(0, 10, 1)]));
    return result;
}

}  // namespace

void register_akshare_source(rt::ModuleInit& s) {
    s.def(rt::Def("get_share_indices_list_by_akshare", get_share_indices_list_by_akshare)
              .arg("indices")
              .doc(TK_INDICES_DOC("使用akshare获取指定指数的成分股列表")));
    s.def(rt::Def("_fetch_akshare_data", _fetch_akshare_data)
              .arg("ak")
              .arg("indices")
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .arg("filename", rt::Check::Str)
              .ann("str")
              .arg("column_name", rt::Check::Str)
              .ann("str")
              .doc("从akshare获取数据并保存到文件"));
    s.def(rt::Def("_get_hkg_codes", _get_hkg_codes)
              .arg("filename", rt::Check::Str)
              .ann("str")
              .doc("获取港股通代码，处理特殊的文件格式"));
    s.def(rt::Def("_add_stock_prefix", _add_stock_prefix)
              .arg("codes", rt::Check::List)
              .ann("list")
              .doc("根据股票代码确定前缀（sh、sz、hk）并返回带前缀的代码"));
}

}  // namespace tavik::markets::constituents
