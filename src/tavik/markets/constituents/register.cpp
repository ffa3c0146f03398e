// Start-up of the constituent-list functions, in section 7 after the
// constituent tables, and the steps the pieces share.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/exchange_codes.hpp"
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

// The exchanges that list the members of a list's index, taken once for a
// pass over its codes.
struct Listing {
    CodeForm form;
    bool shanghai, shenzhen, beijing, hong_kong;

    explicit Listing(const ListKey& key) : form(key.form) {
        const std::string index = index_name(key.indices);
        shanghai = listed_by(index, "sh");
        shenzhen = listed_by(index, "sz");
        beijing = listed_by(index, "bj");
        hong_kong = listed_by(index, "hk");
    }

    bool lists(native::Exchange exchange) const {
        switch (exchange) {
            case native::Exchange::Shanghai:
                return shanghai;
            case native::Exchange::Shenzhen:
                return shenzhen;
            case native::Exchange::Beijing:
                return beijing;
        }
        return false;
    }
};

bool ascii_digits(std::string_view text) {
    for (char ch : text)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// The exchange the prefixing gives six digits: below 400000 Shenzhen, else
// Shanghai.
native::Exchange akshare_exchange(std::string_view digits) {
    return digits.front() < '4' ? native::Exchange::Shenzhen : native::Exchange::Shanghai;
}

// Whether the text `code` is a code of the list: of its form (a baostock
// code spelt "sh.600000"; an akshare code of six ASCII digits, prefixed as
// _add_stock_prefix prefixes it; a Stock Connect code of one to five), of an
// exchange that lists the index's members and whose digits that exchange
// lists, as _cn_security_code reads every A-share code.
bool of_the_list(std::string_view code, const Listing& listing) {
    switch (listing.form) {
        case CodeForm::StockConnect:
            return !code.empty() && code.size() <= 5 && ascii_digits(code) && listing.hong_kong;
        case CodeForm::AShare: {
            if (code.size() != 6 || !ascii_digits(code)) return false;
            native::Exchange exchange = akshare_exchange(code);
            return !*native::listing_refusal(exchange, code) && listing.lists(exchange);
        }
        case CodeForm::Baostock: {
            std::optional<native::Exchange> exchange = native::spelt_code(code);
            return exchange && listing.lists(*exchange);
        }
    }
    return false;
}

// The same for a Python object: only a text can be a code, and one that is
// no UTF-8 (a lone surrogate) is none.
bool of_the_list(py::handle code, const Listing& listing) {
    if (PyUnicode_CheckExact(code.ptr()) && PyUnicode_IS_ASCII(code.ptr()))
        return of_the_list(
            std::string_view(static_cast<const char*>(PyUnicode_DATA(code.ptr())),
                             static_cast<std::size_t>(PyUnicode_GET_LENGTH(code.ptr()))),
            listing);
    if (!PyUnicode_Check(code.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return of_the_list(std::string_view(text, static_cast<std::size_t>(size)), listing);
}

// The first code of the list `codes` (a list, as tolist() gives it) that is
// no code of the list judged by `listing`, or a null handle: one pass over
// the column, no call per code.
py::handle first_not_of_the_list(py::handle codes, const Listing& listing) {
    PyObject* list = codes.ptr();
    if (!PyList_CheckExact(list)) rt::raise(PyExc_TypeError, "the codes of a list are a list");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        py::handle code = PyList_GET_ITEM(list, i);
        if (!of_the_list(code, listing)) return code;
    }
    return py::handle();
}

// `pd.read_csv(BytesIO(content), dtype=object, na_filter=False,
// usecols=columns.__contains__)`: a cache file's cells as the texts written
// (no cell reads as missing, none as a number), of the columns named in
// `columns` alone. Object columns, not pandas 3's text dtype: the codes are
// taken out as a list, and the text dtype costs a fifth of the read.
py::object read_text_csv(const rt::Call& c, py::handle content, const py::frozenset& columns) {
    py::dict options;
    options["dtype"] = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    options["na_filter"] = py::bool_(false);
    options["encoding"] = py::str("utf-8");
    options["usecols"] = columns.attr("__contains__");
    py::object bytes_io = py::module_::import("io").attr("BytesIO")(content);
    return c.g(TK_NAME("pd")).attr(TK_NAME("read_csv"))(bytes_io, **options);
}

}  // namespace

py::object column_codes(py::handle table, py::handle label) {
    py::list labels = table.attr("columns").attr("tolist")();
    for (std::size_t at = 0; at < py::len(labels); ++at) {
        if (!rt::compare(labels[at], label, Py_EQ)) continue;
        // The column out of the table's values: `table[label]` would first
        // build the labels' hash table and a Series, which cost more than
        // the column itself under pandas 3.
        py::object values = table.attr("to_numpy")();
        return item(values.attr("T"), py::int_(at)).attr("tolist")();
    }
    return py::object();
}

namespace {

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
    // Digits alone, as the lists give them: padded and prefixed here.
    if (PyUnicode_CheckExact(code.ptr()) && PyUnicode_IS_ASCII(code.ptr())) {
        std::string_view digits(static_cast<const char*>(PyUnicode_DATA(code.ptr())),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(code.ptr())));
        if (!digits.empty() && digits.size() <= 6 && ascii_digits(digits)) {
            py::object prefixed = rt::steal(PyUnicode_New(9, 127));
            char* text = static_cast<char*>(PyUnicode_DATA(prefixed.ptr()));
            std::string_view("sz.000000").copy(text, 9);
            digits.copy(text + 9 - digits.size(), digits.size());
            if (akshare_exchange(std::string_view(text + 3, 6)) == native::Exchange::Shanghai)
                text[1] = 'h';
            return prefixed;
        }
    }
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

void require_whole_list(py::handle column, const ListKey& key) {
    py::list values = column.attr("tolist")();
    py::list missing = column.attr("isna")().attr("tolist")();
    const Listing listing(key);
    for (std::size_t i = 0; i < py::len(values); ++i) {
        py::object value = values[i];
        bool whole = !truth(missing[i]);
        // A source may give its codes as numbers: read as the text they print as.
        if (whole)
            whole = of_the_list(PyUnicode_Check(value.ptr()) ? value : py::str(value), listing);
        if (!whole)
            rt::raise(PyExc_ValueError, fstr(key.source, "成分股列表不完整，第 ", py::int_(i + 1),
                                             " 个代码缺失或无效: ", py::repr(value)));
    }
}

CachedList cached_codes(const rt::Call& c, py::handle path, const ListKey& key,
                        const py::frozenset& columns,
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
                        py::object codes = codes_of(read_text_csv(c, content, columns));
                        if (!codes) {
                            reason = py::str("没有代码列");
                        } else if (!rt::compare(py::int_(py::len(codes)), digest.first, Py_EQ)) {
                            reason = fstr("有 ", py::int_(py::len(codes)), " 个代码，所存为 ",
                                          digest.first, " 个");
                        } else if (!truth(codes)) {
                            reason = py::str("没有代码");
                        } else {
                            py::handle bad = first_not_of_the_list(codes, Listing(key));
                            if (bad)
                                reason = fstr("代码无效: ", py::repr(bad));
                            else
                                cached.codes = codes;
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
