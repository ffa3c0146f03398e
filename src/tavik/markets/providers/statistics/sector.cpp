// EastMoneySectorProvider: the industry boards (行业板块) ranked by their change,
// from EastMoney's push2 quote list. The list answers at most 100 records a
// page whatever `pz` asks, so every page is read before the boards are ranked:
// the weakest boards sit on the last page.
#include <string>

#include "tavik/markets/providers/statistics/statistics.hpp"

namespace tavik::markets::statistics {

namespace {

using rt::truth;

// Records per page, as the list serves them; the page count is bounded (the
// list held 496 industry boards at three levels in 2026).
constexpr int kPageSize = 100;
constexpr int kMaxPages = 20;

// `record.get(key)` and `record.get(key, fallback)`, as attribute calls so that
// a record that is not a mapping fails the way the lookup does in Python.
py::object get(py::handle record, const char* key) { return record.attr(TK_NAME("get"))(key); }
py::object get(py::handle record, const char* key, py::handle fallback) {
    return record.attr(TK_NAME("get"))(key, fallback);
}

// `int(record.get(key, 0) or 0)`: a board count; a missing, null or empty count is 0.
py::object count(py::handle record, const char* key) {
    py::object value = get(record, key, py::int_(0));
    if (!truth(value)) return py::int_(0);
    return rt::steal(PyNumber_Long(value.ptr()));
}

// The leading stock's name; "-" is the list's placeholder for a board without one.
py::object leader(py::handle record) {
    if (rt::compare(get(record, "f128"), py::str("-"), Py_EQ)) return py::str("");
    return get(record, "f128", py::str(""));
}

// The board records of every page, in the order served: pages pn 1, 2, ...
// until `total` records are read, a page comes back empty, or the page bound is
// reached. A reply without `total` is taken as the whole list.
py::list board_records(const rt::Call& c) {
    py::list records;
    for (int page = 1; page <= kMaxPages; ++page) {
        py::dict query;
        query["pn"] = std::to_string(page);
        query["pz"] = std::to_string(kPageSize);
        query["po"] = "1";
        query["np"] = "1";
        query["ut"] = kPush2Token;
        query["fltt"] = "2";
        query["invt"] = "2";
        query["fid"] = "f3";
        query["fs"] = "m:90+t:2+f:!50";
        // f136 is the leading stock's change; f140 and f141 are its code and
        // market number.
        query["fields"] = "f2,f3,f4,f12,f14,f104,f105,f128,f136,f140,f141";
        py::object reply = c.g(TK_NAME("_em_get"))(c.g(TK_NAME("_EM_SECTOR_URL")), query);

        py::object data = member_or_empty_dict(reply, "data");
        py::object diff = get(data, "diff");
        if (!truth(diff)) break;
        for (py::handle record : py::iter(diff)) records.append(record);
        py::object total = get(data, "total");
        if (total.is_none() || !rt::compare(py::int_(py::len(records)), total, Py_LT)) break;
    }
    return records;
}

py::object get_sectors(rt::Call& c) {
    py::list records = board_records(c);
    if (records.empty()) rt::raise(PyExc_RuntimeError, "EastMoneySectorProvider: 行业板块数据为空");

    py::object safe_float = c.g(TK_NAME("_safe_float"));
    py::str empty("");
    py::list rows;
    for (py::handle record : records) {
        py::dict row;
        row["板块名称"] = get(record, "f14", empty);
        row["涨跌幅%"] = safe_float(get(record, "f3"));
        row["上涨家数"] = count(record, "f104");
        row["下跌家数"] = count(record, "f105");
        row["领涨股票"] = leader(record);
        row["领涨股票涨幅%"] = safe_float(get(record, "f136"));
        rows.append(row);
    }

    // A stable sort keeps boards of equal change in the order EastMoney sent them.
    py::object table = c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"))(rows);
    table = table.attr(TK_NAME("sort_values"))("涨跌幅%", py::arg("ascending") = false,
                                               py::arg("kind") = "stable");
    return table.attr(TK_NAME("reset_index"))(py::arg("drop") = true);
}

}  // namespace

py::object member_or_empty_dict(py::handle reply, const char* key) {
    py::object value = reply.attr(TK_NAME("get"))(key);
    return truth(value) ? value : py::dict();
}

void register_sector_provider(rt::ModuleInit& s) {
    rt::ClassDef cls("EastMoneySectorProvider");
    cls.base(s.get("SectorProvider")).doc("东方财富 push2 API – 行业板块排行");
    cls.method(rt::Def("get_sectors", get_sectors).arg("self"));
    s.cls(cls);
}

}  // namespace tavik::markets::statistics
