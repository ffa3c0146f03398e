// Start-up of the constituent-list functions, in section 7 after the
// constituent tables, and the steps the pieces share.
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tavik/markets/constituents/constituents.hpp"

namespace tavik::markets {

namespace constituents {

namespace {

// The largest cache file read or written: the longest list, every Shanghai
// stock, comes to about 100 kB as akshare's table; its digest file to about
// 200 bytes.
constexpr std::size_t kCacheLimit = std::size_t{4} << 20;
constexpr std::size_t kDigestFileLimit = 4096;

// The exchanges that list an index's members, by its ShareIndices name
// ("sh sz bj" for an index not named here).
struct IndexExchanges {
    const char* index;
    const char* exchanges;
};
constexpr IndexExchanges kIndexExchanges[] = {
    {"SZ50", "sh"},
    {"CSI300", "sh sz bj"},
    {"CSI500", "sh sz bj"},
    {"STAR50", "sh"},
    {"SZEXT50", "sz"},
    {"SZEXT", "sz"},
    {"STAR", "sh"},
    {"SZMS", "sh"},
    {"SZ1000", "sz"},
    {"SZ200", "sz"},
    {"SZSMALL", "sh sz bj"},
    {"SZ300", "sz"},
    {"SZCOMPREHENSIVE", "sz"},
    {"HKG", "hk"},
};

std::string index_name(py::handle indices) {
    return py::str(indices.attr("name")).cast<std::string>();
}

bool listed_by(const std::string& index, std::string_view exchange) {
    std::string_view exchanges = "sh sz bj";
    for (const IndexExchanges& entry : kIndexExchanges)
        if (index == entry.index) exchanges = entry.exchanges;
    for (std::size_t at = 0; at < exchanges.size(); at += 3)
        if (exchanges.substr(at, 2) == exchange) return true;
    return false;
}

// The code as text of ASCII digits only, 1 to `longest` of them; empty
// otherwise.
std::string digits_of(py::handle code, std::size_t longest) {
    if (!PyUnicode_Check(code.ptr())) return {};
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
    if (!text) throw py::error_already_set();
    std::string_view view(text, static_cast<std::size_t>(size));
    if (view.empty() || view.size() > longest ||
        view.find_first_not_of("0123456789") != std::string_view::npos)
        return {};
    return std::string(view);
}

// Whether `code` is a code of the list `key`.
bool of_the_list(const rt::Call& c, py::handle code, const ListKey& key) {
    const std::string index = index_name(key.indices);
    if (key.form == CodeForm::StockConnect)
        return !digits_of(code, 5).empty() && listed_by(index, "hk");
    py::object prefixed;
    if (key.form == CodeForm::AShare) {
        if (digits_of(code, 6).size() != 6) return false;
        prefixed = prefixed_code(code);
    } else {
        if (!PyUnicode_Check(code.ptr())) return false;
        prefixed = py::reinterpret_borrow<py::object>(code);
    }
    // Read as every A-share code is read: exchange and digits, which that
    // exchange must list, and spelt as that reading spells it.
    py::object exchange, digits;
    try {
        std::tie(exchange, digits) = rt::unpack_pair(c.g(TK_NAME("_cn_security_code"))(prefixed));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    return rt::compare(prefixed, exchange + py::str(".") + digits, Py_EQ) &&
           listed_by(index, py::str(exchange).cast<std::string>());
}

// `pd.read_csv(f, dtype=str, keep_default_na=False)`: a cache file's cells
// as the texts written.
py::object read_text_csv(const rt::Call& c, py::handle f) {
    py::dict options;
    options["dtype"] = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    options["keep_default_na"] = py::bool_(false);
    return c.g(TK_NAME("pd")).attr(TK_NAME("read_csv"))(f, **options);
}

py::object root_logger(const rt::Call& c) { return c.g(TK_NAME("logging")).attr("getLogger")(); }

// What a cache file's digest covers besides its bytes.
std::vector<std::string> digest_key(const ListKey& key, py::handle rows) {
    return {"constituent cache", index_name(key.indices), key.source,
            py::str(rows).cast<std::string>()};
}

py::object digest_path_of(py::handle path) { return py::str(path) + py::str(".digest"); }

// The number of codes and the digest the digest file read as `content`
// states, or a ValueError.
std::pair<py::object, std::string> stated(const rt::Call& c, py::handle content) {
    py::object value = c.g(TK_NAME("json")).attr("loads")(content.attr("decode")("utf-8"));
    py::object rows =
        PyDict_Check(value.ptr()) ? value.attr("get")("rows") : py::object(py::none());
    py::object digest =
        PyDict_Check(value.ptr()) ? value.attr("get")("digest") : py::object(py::none());
    if (!PyLong_CheckExact(rows.ptr()) || !PyUnicode_Check(digest.ptr()))
        rt::raise(PyExc_ValueError, "摘要文件无效");
    std::string text = digest.cast<std::string>();
    if (text.size() != rt::kDigestTag.size() + rt::kDigestSize || !text.starts_with(rt::kDigestTag))
        rt::raise(PyExc_ValueError, "摘要文件无效");
    return {rows, text.substr(rt::kDigestTag.size())};
}

}  // namespace

py::object prefixed_code(py::handle code) {
    py::object text = py::str(code);
    py::object padded = text.attr("zfill")(6);
    const char* prefix = "sz.";
    if (PyObject* value = PyLong_FromUnicodeObject(padded.ptr(), 10)) {
        py::object number = py::reinterpret_steal<py::object>(value);
        if (!rt::compare(number, py::int_(400000), Py_LT)) prefix = "sh.";
    } else {
        // Not a number after padding: the code stays on the Shenzhen side.
        py::error_already_set e;
        if (!e.matches(PyExc_ValueError)) throw e;
    }
    return py::str(prefix) + padded;
}

void require_whole_list(const rt::Call& c, py::handle column, const ListKey& key) {
    py::list values = column.attr("tolist")();
    py::list missing = column.attr("isna")().attr("tolist")();
    for (std::size_t i = 0; i < py::len(values); ++i) {
        py::object value = values[i];
        bool whole = !truth(missing[i]);
        // A source may give its codes as numbers: read as the text they print as.
        if (whole)
            whole = of_the_list(c, PyUnicode_Check(value.ptr()) ? value : py::str(value), key);
        if (!whole)
            rt::raise(PyExc_ValueError, fstr(key.source, "成分股列表不完整，第 ", py::int_(i + 1),
                                             " 个代码缺失或无效: ", py::repr(value)));
    }
}

CachedList cached_codes(const rt::Call& c, py::handle path, const ListKey& key,
                        const std::function<py::object(py::handle)>& codes_of) {
    CachedList cached;
    py::object reason;
    bool earlier = false;
    py::object digest_path = digest_path_of(path);
    try {
        rt::OwnFile own = rt::open_own_file(c, path, true);
        if (!own) return cached;
        rt::with(own.file, [&](py::object f) {
            rt::OwnFile beside = rt::open_own_file(c, digest_path, true);
            if (!beside) {
                // Another user's digest file, or one this user may not open,
                // was named in a warning: the list is no cache either.
                earlier = !beside.foreign && !beside.unreadable;
                return;
            }
            // The digest file stays open until the judgement is done.
            rt::with(beside.file, [&](py::object d) {
                std::pair<py::object, std::string> digest;
                py::bytes content;
                try {
                    digest = stated(c, rt::read_whole(d, kDigestFileLimit));
                    content = rt::read_whole(f, kCacheLimit);
                    if (rt::keyed_digest(digest_key(key, digest.first),
                                         std::string_view(content)) != digest.second) {
                        reason = py::str("与摘要不符");
                    } else {
                        py::object codes = codes_of(read_text_csv(c, rt::text_file(content, path)));
                        if (!codes) {
                            reason = py::str("没有代码列");
                        } else if (!rt::compare(py::int_(py::len(codes)), digest.first, Py_EQ)) {
                            reason = fstr("有 ", py::int_(py::len(codes)), " 个代码，所存为 ",
                                          digest.first, " 个");
                        } else if (!truth(codes)) {
                            reason = py::str("没有代码");
                        } else {
                            for (py::handle code : py::iter(codes)) {
                                if (!of_the_list(c, code, key)) {
                                    reason = fstr("代码无效: ", py::repr(code));
                                    break;
                                }
                            }
                            if (!reason) cached.codes = codes;
                        }
                    }
                } catch (py::error_already_set& e) {
                    if (!rt::is_exception(e)) throw;
                    reason = fstr(rt::type_name(e.value()), ": ", e.value());
                }
                // The file judged goes, while it and its digest file are still
                // the ones read: a writer may have put a new pair in place. The
                // digest file is still open, so no new file can have taken its
                // identity.
                if (reason && rt::file_id_at(digest_path, false) == beside.id) {
                    try {
                        rt::remove_if_same(c, path, f);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_OSError)) throw;  // the rewrite replaces it
                    }
                }
            });
        });
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        reason = fstr(rt::type_name(e.value()), ": ", e.value());
    }
    if (earlier) {
        cached.unusable = true;
        root_logger(c).attr("info")(fstr("成分股缓存文件 ", path, " 没有摘要文件 ", digest_path,
                                         " (由旧版本写入)，重新下载"));
    }
    if (reason) {
        cached.unusable = true;
        root_logger(c).attr("warning")(
            fstr("成分股缓存文件 ", path, " 不可用 (", reason, ")，重新下载"));
    }
    return cached;
}

void write_cache_csv(const rt::Call& c, py::handle table, py::handle path, const ListKey& key) {
    py::object digest_path = digest_path_of(path);
    try {
        if (rt::found_at(c, path) == rt::Found::Foreign ||
            rt::found_at(c, digest_path) == rt::Found::Foreign)
            return;
        py::bytes content =
            table.attr("to_csv")(py::none(), py::arg("index") = false).attr("encode")("utf-8");
        if (static_cast<std::size_t>(py::len(content)) > kCacheLimit) {
            root_logger(c).attr("warning")(
                fstr("成分股列表 ", path, " 超过 ", py::int_(kCacheLimit), " 字节，不写入缓存"));
            return;
        }
        py::int_ rows(py::len(table));
        py::dict digest;
        digest["index"] = index_name(key.indices);
        digest["source"] = key.source;
        digest["rows"] = rows;
        digest["digest"] = std::string(rt::kDigestTag) +
                           rt::keyed_digest(digest_key(key, rows), std::string_view(content));
        py::object text = c.g(TK_NAME("json")).attr("dumps")(digest);
        rt::replace_file(c, digest_path, [&](py::handle f) { f.attr("write")(text); });
        rt::replace_binary_file(c, path, [&](py::handle f) { f.attr("write")(content); });
    } catch (py::error_already_set& e) {
        // The list came whole from its source: a folder this user may not
        // write, or a full disk, costs the cache alone.
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        root_logger(c).attr("warning")(fstr("成分股缓存文件 ", path, " 未能写入 (",
                                            rt::type_name(e.value()), ": ", e.value(),
                                            ")，本次列表不缓存"));
    }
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
