// Index and instrument tables: the indices the module serves, spelled the way
// each data source expects them. The display name of a row is how data from
// different sources is joined, so one index has one display name everywhere.
#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

namespace {

// A TDX index row: (code, TDX market 1 = Shanghai / 0 = Shenzhen, name, is-index).
py::tuple tdx_row(const char* code, int market, const char* name) {
    // The fourth element is always true: every row built here is an index.
    return py::make_tuple(code, market, name, true);
}

// Builds (code, name) tuples in the order given.
py::list named_rows(std::initializer_list<std::pair<const char*, const char*>> rows) {
    py::list out;
    for (const auto& [code, name] : rows) out.append(py::make_tuple(code, name));
    return out;
}

const char* const kMarketIndexDoc =
    "大盘/核心指数枚举。\n"
    "\n"
    "作为 :func:`get_any_ohlc` 的 index 参数使用，覆盖 A 股、港股、美股的主要指数。\n"
    "\n"
    "示例::\n"
    "\n"
    "    get_any_ohlc(MarketIndex.SH)      # 上证指数\n"
    "    get_any_ohlc(MarketIndex.HS300)   # 沪深300\n"
    "    get_any_ohlc(MarketIndex.SP500)   # 标普500\n"
    "    get_any_ohlc(MarketIndex.HSI)     # 恒生指数\n";

// `member` is the enum member's name, `name` its value (the display name), and `code` the symbol
// the member resolves to.
struct CoreIndex {
    const char* member;
    const char* name;
    const char* code;
};

// Unlike CLI_MARKET_INDICES, the three US members resolve to the fund symbols us.SPY, us.QQQ and
// us.DIA.
constexpr CoreIndex kCoreIndices[] = {
    {"SH", "上证指数", "sh.000001"},         {"SZ", "深证成指", "sz.399001"},
    {"CYB", "创业板指", "sz.399006"},        {"KC50", "科创50", "sh.000688"},
    {"KCZZ", "科创综指", "sh.000680"},       {"HS300", "沪深300", "sh.000300"},
    {"ZZ500", "中证500", "sh.000905"},       {"HSI", "恒生指数", "hk.HSI"},
    {"HSTECH", "恒生科技指数", "hk.HSTECH"}, {"SP500", "标普500", "us.SPY"},
    {"NASDAQ", "纳斯达克", "us.QQQ"},        {"DJI", "道琼斯", "us.DIA"},
};

}  // namespace

// Depends on `Enum`, which section 1 binds.
void register_cn_index_tables(rt::ModuleInit& s) {
    py::list main;
    main.append(tdx_row("000001", 1, "上证指数"));
    main.append(tdx_row("399001", 0, "深证成指"));
    main.append(tdx_row("399006", 0, "创业板指"));
    main.append(tdx_row("000688", 1, "科创50"));
    main.append(tdx_row("000300", 1, "沪深300"));
    main.append(tdx_row("000905", 1, "中证500"));
    main.append(tdx_row("000852", 1, "中证1000"));
    main.append(tdx_row("000016", 1, "上证50"));
    main.append(tdx_row("000680", 1, "科创综指"));
    s.bind("MOOTDX_A_MAIN", main);
    // Another name for the same list object, not a copy.
    s.bind("MOOTDX_CN_ETF", s.get("MOOTDX_A_MAIN"));
    py::list extra;
    extra.append(tdx_row("000300", 1, "沪深300"));
    extra.append(tdx_row("000905", 1, "中证500"));
    s.bind("CN_INDICES_EXTRA", extra);
    // `+` builds a new list of 11 rows. Later changes to MOOTDX_A_MAIN do not reach CN_INDICES,
    // although they do reach MOOTDX_CN_ETF, which the A-share as-of table walks.
    s.bind("CN_INDICES", s.get("MOOTDX_A_MAIN") + s.get("CN_INDICES_EXTRA"));

    rt::ClassDef market_index("MarketIndex");
    market_index.base(s.get("Enum")).doc(kMarketIndexDoc);
    // Every display name in kCoreIndices is distinct, so no member becomes an alias of another.
    for (const CoreIndex& i : kCoreIndices) market_index.attr(i.member, py::str(i.name));
    s.cls(market_index);

    // The members exist only once the class is created, so they are read back from the namespace.
    // For example, MarketIndex.SP500 maps to "us.SPY".
    py::object members = s.get("MarketIndex");
    py::dict codes;
    for (const CoreIndex& i : kCoreIndices) codes[members.attr(i.member)] = py::str(i.code);
    s.bind("_MARKET_INDEX_CODE", codes);
}

void register_global_index_tables(rt::ModuleInit& s) {
    // The three US tables share their display names, which is what joins rows from the different
    // sources.
    s.bind("US_INDICES_YF",
           named_rows({{"^GSPC", "标普500"}, {"^IXIC", "纳斯达克"}, {"^DJI", "道琼斯"}}));
    s.bind("US_INDICES_TX",
           named_rows({{"us.INX", "标普500"}, {"us.IXIC", "纳斯达克"}, {"us.DJI", "道琼斯"}}));
    s.bind("US_ETF_PROXIES",
           named_rows({{"SPY", "标普500"}, {"QQQ", "纳斯达克"}, {"DIA", "道琼斯"}}));
    s.bind("HK_INDICES", named_rows({{"HSI.HK", "恒生指数"}, {"HSTECH.HK", "恒生科技指数"}}));
    // A new five-row list, with the Hong Kong rows before the US ones.
    s.bind("GLOBAL_INDICES", s.get("HK_INDICES") + s.get("US_INDICES_YF"));

    // The headers and the timeout value of 15 are bound for the EastMoney request helpers.
    py::dict headers;
    headers["User-Agent"] = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)";
    headers["Referer"] = "https://quote.eastmoney.com";
    s.bind("_EM_HEADERS", headers);
    s.bind("_EM_TIMEOUT", py::int_(15));
}

void register_em_kline_url(rt::ModuleInit& s) {
    s.bind("_EM_KLINE_URL", py::str("https://push2his.eastmoney.com/api/qt/stock/kline/get"));
}

}  // namespace tavik::markets
