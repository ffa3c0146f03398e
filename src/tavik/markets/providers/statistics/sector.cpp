// EastMoneySectorProvider: the industry boards (行业板块) ranked by their change,
// from EastMoney's push2 quote list. The list answers at most 100 records a
// page whatever `pz` asks, so every page is read before the boards are ranked:
// a ranking of part of the list is never returned.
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

// One page of the board list: `reply["data"]`, an empty dict when it has none.
// Pages go by board code (`fid` f12): boards re-sort by their live change while
// the pages are read, and in that order a board crossing a page boundary would
// be read twice and its neighbour never. They are ranked once all are read.
py::object board_page(const rt::Call& c, int page) {
    py::dict query;
    query["pn"] = std::to_string(page);
    query["pz"] = std::to_string(kPageSize);
    query["po"] = "1";
    query["np"] = "1";
    query["ut"] = kPush2Token;
    query["fltt"] = "2";
    query["invt"] = "2";
    query["fid"] = "f12";
    query["fs"] = "m:90+t:2+f:!50";
    // f136 is the leading stock's change; f140 and f141 are its code and
    // market number.
    query["fields"] = "f2,f3,f4,f12,f14,f104,f105,f128,f136,f140,f141";
    py::object reply = c.g(TK_NAME("_em_get"))(c.g(TK_NAME("_EM_SECTOR_URL")), query);
    return member_or_empty_dict(reply, "data");
}

// The records of every board, each board once: pages pn 1, 2, ... until
// `total` boards are read. A reply without `total` is taken as the whole list.
// A page that comes back empty before that (the throttled reply is HTTP 200
// with {"rc":102,"data":null}) is asked once more; a list still short of
// `total` fails, since the strongest of the boards not read would be ranked
// as the weakest.
py::list board_records(const rt::Call& c) {
    py::list records;
    py::set codes;
    py::object total = py::none();
    auto short_of_total = [&] {
        return !total.is_none() && rt::compare(py::int_(py::len(records)), total, Py_LT);
    };
    for (int page = 1; page <= kMaxPages; ++page) {
        py::object data = board_page(c, page);
        if (!truth(get(data, "diff")) && short_of_total()) data = board_page(c, page);
        py::object diff = get(data, "diff");
        if (!truth(diff)) {
            if (short_of_total())
                rt::raise(PyExc_RuntimeError,
                          rt::fstr("EastMoneySectorProvider: 行业板块第 ", page, " 页为空，已读 ",
                                   py::int_(py::len(records)), "/", total, " 个板块"));
            break;
        }
        for (py::handle record : py::iter(diff)) {
            // A board pushed across a page boundary (by a board the list
            // gained meanwhile) comes twice: the first reading stands.
            py::object code = get(record, "f12");
            if (!code.is_none()) {
                if (rt::contains(codes, code)) continue;
                codes.add(code);
            }
            records.append(record);
        }
        py::object page_total = get(data, "total");
        if (!page_total.is_none()) total = page_total;
        if (!short_of_total()) return records;
    }
    if (short_of_total())
        rt::raise(PyExc_RuntimeError, rt::fstr("EastMoneySectorProvider: 行业板块列表不完整，已读 ",
                                               py::int_(py::len(records)), "/", total, " 个板块"));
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
