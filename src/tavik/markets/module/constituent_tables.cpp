// The indices whose constituent lists the module can fetch, where each list
// comes from, and the market argument of the fear-and-greed reading.
#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

namespace {

// One member of the ShareIndices enumeration: the attribute name it is reached by, and the Chinese
// index name that becomes its value.
struct ShareIndex {
    const char* member;
    const char* name;
};

// The members are created in this order, fourteen in all; INDICES_CONFIG later looks each one up
// by its attribute name.
constexpr ShareIndex kShareIndices[] = {
    {"SZ50", "上证50"},   {"CSI300", "沪深300"},   {"CSI500", "中证500"},
    {"STAR50", "科创50"}, {"SZEXT50", "创业板50"}, {"SZEXT", "创业板"},
    {"STAR", "科创综指"}, {"SZMS", "上证指数"},    {"SZ1000", "深证1000"},
    {"SZ200", "创业200"}, {"SZSMALL", "中小盘"},   {"SZCOMPREHENSIVE", "创业板综合指数"},
    {"SZ300", "创业300"}, {"HKG", "港股通"},
};

// One INDICES_CONFIG entry: the member's attribute name, the library the list is fetched through
// ("baostock" or "akshare"), and the index code handed to it, or nullptr for None.
struct Source {
    const char* member;
    const char* source;
    const char* symbol;  // nullptr: None
};

// Insertion order matters to callers that iterate: SZ300 precedes
// SZCOMPREHENSIVE here, unlike in the enumeration.
constexpr Source kSources[] = {
    {"SZ50", "baostock", nullptr},
    {"CSI300", "baostock", nullptr},
    {"CSI500", "baostock", nullptr},
    {"STAR50", "akshare", "000688"},
    {"SZEXT50", "akshare", "399673"},
    {"SZEXT", "akshare", "399006"},
    {"STAR", "akshare", "000680"},
    {"SZMS", "akshare", "000046"},
    {"SZ1000", "akshare", "399011"},
    {"SZ200", "akshare", "399019"},
    {"SZSMALL", "akshare", "399401"},
    {"SZ300", "akshare", "399012"},
    {"SZCOMPREHENSIVE", "akshare", "399102"},
    {"HKG", "akshare", nullptr},
};

}  // namespace

void register_constituent_tables(rt::ModuleInit& s) {
    // ShareIndices has to exist before INDICES_CONFIG is built, because that dictionary's keys are
    // the enumeration's members rather than their names.
    rt::ClassDef share_indices("ShareIndices");
    share_indices.base(s.get("Enum"));
    for (const ShareIndex& i : kShareIndices) share_indices.attr(i.member, py::str(i.name));
    s.cls(share_indices);

    // Read back from the module after s.cls, so the keys are the members of the class as bound
    // there; a kSources name with no such member raises AttributeError at start-up.
    py::object members = s.get("ShareIndices");
    py::dict config;
    for (const Source& src : kSources)
        config[members.attr(src.member)] = py::make_tuple(
            src.source, src.symbol ? py::object(py::str(src.symbol)) : py::object(py::none()));
    s.bind("INDICES_CONFIG", config);

    // Only the three baostock entries of kSources get a query method here, and each one names the
    // baostock call for its list.
    members = s.get("ShareIndices");
    py::dict queries;
    queries[members.attr("SZ50")] = "query_sz50_stocks";
    queries[members.attr("CSI300")] = "query_hs300_stocks";
    queries[members.attr("CSI500")] = "query_zz500_stocks";
    s.bind("BAOSTOCK_QUERY_METHODS", queries);
}

// The market argument of the fear-and-greed reading: A_STOCK has the value "CHINA" and US_STOCK
// has "US".
void register_stock_mark_type(rt::ModuleInit& s) {
    rt::ClassDef mark("StockMarkType");
    mark.base(s.get("Enum")).attr("A_STOCK", py::str("CHINA")).attr("US_STOCK", py::str("US"));
    s.cls(mark);
}

}  // namespace tavik::markets
