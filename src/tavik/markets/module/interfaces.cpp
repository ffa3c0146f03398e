// The six provider interfaces: one kind of market data each, one abstract
// operation each. Every concrete provider derives from exactly one of them.
#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

namespace {

// The interfaces' own operations do nothing.
py::object nothing(rt::Call&) { return py::none(); }

// One provider interface: the class name, its docstring, the name and return annotation of its
// single operation, and the default for days.
struct Interface {
    const char* name;
    const char* doc;
    const char* operation;
    const char* result;
    long days_default;  // 0: the operation takes no `days`
};

// Six interfaces. Only get_history (default 10) and get_breadth (default 5) take days; the other
// four take only self.
const Interface kInterfaces[] = {
    {"MarketIndexProvider",
     "大盘指数数据提供者\n"
     "\n"
     "get_indices() 返回 DataFrame，标准列：名称, 代码, 最新价, 涨跌额, 涨跌幅%, 今开, 最高, 最低, "
     "成交额(亿), 时间\n",
     "get_indices", "Any", 0},
    {"SectorProvider",
     "行业板块数据提供者\n"
     "\n"
     "get_sectors() 返回按涨跌幅降序的 DataFrame，标准列：板块名称, 涨跌幅%, 上涨家数, 下跌家数, "
     "领涨股票, "
     "领涨股票涨幅%\n",
     "get_sectors", "Any", 0},
    {"LimitCountProvider",
     "涨跌停统计提供者\n"
     "\n"
     "get_limit_counts() 返回 {\"limit_up\": int, \"limit_down\": int}\n",
     "get_limit_counts", "dict", 0},
    {"MarginProvider",
     "两融余额数据提供者\n"
     "\n"
     "get_margin() 返回 {\"margin_balance\": float | None（亿）, \"margin_change_pct\": float | "
     "None}\n",
     "get_margin", "dict", 0},
    {"IndexHistoryProvider",
     "指数历史行情提供者\n"
     "\n"
     "get_history(days) 返回 dict[str, DataFrame]，key = 指数名称；DataFrame 至少含 日期, 收盘价, "
     "涨跌幅%, 成交额，\n"
     "数据源支持时另含 开盘, 最高, 最低（与 get_any_ohlc 的指数 OHLC 一致）。\n",
     "get_history", "dict[str, Any]", 10},
    {"MarketBreadthProvider",
     "市场宽度数据提供者（仅 A 股）\n"
     "\n"
     "get_breadth(days) 返回 DataFrame，标准列：日期, 上涨家数, 下跌家数, 涨停家数, 跌停家数；\n"
     "部分历史日期的上涨/下跌家数可能为 None，取决于数据源。\n",
     "get_breadth", "Any", 5},
};

}  // namespace

void register_provider_interfaces(rt::ModuleInit& s) {
    for (const Interface& i : kInterfaces) {
        // Every operation shares the body nothing, which returns None. A concrete provider must
        // supply its own operation for any real result.
        rt::Def op(i.operation, nothing);
        op.arg("self");
        // A zero days_default means the parameter is left out, so no operation can default days to
        // 0. Where days exists it is checked as an int and annotated as int.
        if (i.days_default) op.arg("days", py::int_(i.days_default), rt::Check::Int).ann("int");
        op.returns(i.result);
        rt::ClassDef cls(i.name);
        // Each class derives from the module's ABC and is given its operation through abstract.
        cls.base(s.get("ABC")).doc(i.doc).abstract(op);
        s.cls(cls);
    }
}

}  // namespace tavik::markets
