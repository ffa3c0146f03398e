// Start-up of the constituent-list functions, in section 7 after the
// constituent tables, and the steps the pieces share.
#include "tavik/markets/constituents/constituents.hpp"

namespace tavik::markets {

namespace constituents {

namespace {

// Whether `code` has the form `form`.
bool is_code(py::handle code, CodeForm form) {
    if (!PyUnicode_Check(code.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
    if (!text) throw py::error_already_set();
    std::string_view view(text, static_cast<std::size_t>(size));
    if (form == CodeForm::Text) return view.find_first_not_of(" \t\r\n") != std::string_view::npos;
    const std::size_t longest = form == CodeForm::AShare ? 6 : 5;
    return !view.empty() && view.size() <= longest &&
           view.find_first_not_of("0123456789") == std::string_view::npos;
}

py::object root_logger(const rt::Call& c) { return c.g(TK_NAME("logging")).attr("getLogger")(); }

}  // namespace

void require_whole_list(py::handle column, CodeForm form, const char* source) {
    py::list values = column.attr("tolist")();
    py::list missing = column.attr("isna")().attr("tolist")();
    for (std::size_t i = 0; i < py::len(values); ++i) {
        py::object value = values[i];
        bool whole = !truth(missing[i]);
        if (whole) whole = is_code(PyUnicode_Check(value.ptr()) ? value : py::str(value), form);
        if (!whole)
            rt::raise(PyExc_ValueError, fstr(source, "成分股列表不完整，第 ", py::int_(i + 1),
                                             " 个代码缺失或无效: ", py::repr(value)));
    }
}

py::object read_text_csv(const rt::Call& c, py::handle f, bool header) {
    py::dict options;
    options["dtype"] = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    options["keep_default_na"] = py::bool_(false);
    if (!header) options["header"] = py::none();
    return c.g(TK_NAME("pd")).attr(TK_NAME("read_csv"))(f, **options);
}

CachedList cached_codes(const rt::Call& c, py::handle path, CodeForm form,
                        const std::function<py::object(py::handle, py::handle)>& codes_of) {
    CachedList cached;
    py::object reason;
    try {
        rt::OwnFile own = rt::open_own_file(c, path);
        if (!own) return cached;
        rt::with(own.file, [&](py::object f) {
            py::object codes = codes_of(read_text_csv(c, f), f);
            if (!codes) {
                reason = py::str("没有代码列");
            } else if (!truth(codes)) {
                reason = py::str("没有代码");
            } else {
                for (py::handle code : py::iter(codes)) {
                    if (!is_code(code, form)) {
                        reason = fstr("代码无效: ", py::repr(code));
                        return;
                    }
                }
                cached.codes = codes;
            }
        });
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        reason = fstr(rt::type_name(e.value()), ": ", e.value());
    }
    if (reason) {
        cached.unusable = true;
        root_logger(c).attr("warning")(
            fstr("成分股缓存文件 ", path, " 不可用 (", reason, ")，重新下载"));
    }
    return cached;
}

void write_cache_csv(const rt::Call& c, py::handle table, py::handle path) {
    if (rt::found_at(c, path) == rt::Found::Foreign) return;
    rt::replace_file(c, path,
                     [&](py::handle f) { table.attr("to_csv")(f, py::arg("index") = false); });
}

}  // namespace constituents

void register_constituent_functions(rt::ModuleInit& s) {
    // The folder of the constituent caches, read at each call.
    s.bind("_CONSTITUENT_CACHE_DIR", py::str("/tmp"));
    constituents::register_dispatch(s);
    constituents::register_akshare_source(s);
    constituents::register_yaml_export(s);
}

}  // namespace tavik::markets
