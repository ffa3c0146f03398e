// Bar counts for TDX daily-bar requests. A request names how many of the most
// recent bars it wants: an estimate from the start date (about 250 trading
// days a year, plus a margin), and a descending ladder of smaller counts,
// because some servers answer an empty packet when a recently listed
// instrument has fewer bars than asked for.
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

constexpr long kTradingDaysPerYear = 250;
constexpr long kCalendarDaysPerYear = 365;
constexpr long kMarginBars = 60;
constexpr long kMaxBars = 8000;
constexpr long kLadder[] = {800, 300, 120};

py::object _calc_mootdx_offset(rt::Call& c) {
    py::handle start_date = c[0];
    py::object default_offset = py::reinterpret_borrow<py::object>(c[1]);
    if (!rt::truth(start_date)) return default_offset;
    try {
        py::object pd = c.g(TK_NAME("pd"));
        py::object start = rt::to_timestamp(pd, start_date);
        py::object now = pd.attr(TK_NAME("Timestamp")).attr(TK_NAME("now"))();
        py::object days = (now - start).attr(TK_NAME("days"));
        py::object estimate = days * py::int_(kTradingDaysPerYear) / py::int_(kCalendarDaysPerYear);
        py::object trading_days = rt::steal(PyNumber_Long(estimate.ptr())) + py::int_(kMarginBars);
        py::object capped = rt::compare(trading_days, py::int_(kMaxBars), Py_LT)
                                ? trading_days
                                : py::object(py::int_(kMaxBars));
        return capped > default_offset ? capped : default_offset;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return default_offset;
    }
}

py::object _get_adaptive_offset_steps(rt::Call& c) {
    py::object initial = py::reinterpret_borrow<py::object>(c[0]);
    py::list steps;
    steps.append(initial);
    for (long step : kLadder) {
        py::int_ value(step);
        if (rt::compare(initial, value, Py_GT) && !rt::contains(steps, value)) steps.append(value);
    }
    return steps;
}

}  // namespace

void register_bar_count_offset(rt::ModuleInit& s) {
    s.def(rt::Def("_calc_mootdx_offset", _calc_mootdx_offset)
              .arg("start_date")
              .ann("Any")
              .arg("default_offset", py::int_(800), rt::Check::Int)
              .ann("int")
              .returns("int")
              .doc("根据请求起始日期动态估算所需的日 K 线条数上限（供在线回退同步模式使用）。"));
}

void register_offset_steps(rt::ModuleInit& s) {
    s.def(rt::Def("_get_adaptive_offset_steps", _get_adaptive_offset_steps)
              .arg("initial_offset", rt::Check::Int)
              .ann("int")
              .returns("List[int]")
              .doc("生成自适应探测 offset 阶梯列表。\n"
                   "\n"
                   "    当标的为次新股/次新ETF（历史K线根数少于请求的超大 offset）时，\n"
                   "    部分 TDX 服务器会对过大 offset 返回空包。\n"
                   "    通过阶梯递减安全探测，避免将健康服务器判定为故障。\n"
                   "    "));
}

}  // namespace tavik::markets::tdx
