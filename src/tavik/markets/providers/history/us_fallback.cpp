// UsIndexHistoryFallbackProvider: US index history from the first of Tiingo,
// Tencent and Yahoo Finance that answers. A source fails only by raising; what
// it returns is passed on as it is, even when it holds only some indices.
#include "tavik/markets/providers/history/history_us.hpp"

namespace tavik::markets::history_us {

namespace {

py::object init(rt::Call& c) {
    py::handle self = c[0], indices = c[1], etf_proxies = c[2];
    // The member classes and the default tables are module names, read now.
    self.attr("_tiingo") = c.g(TK_NAME("TiingoIndexHistoryProvider"))();
    self.attr("_tx") = c.g(TK_NAME("TencentUSIndexHistoryProvider"))();
    // Custom lists reach the Yahoo Finance source only: the other two keep
    // their own defaults.
    py::object yf_indices = rt::truth(indices) ? py::reinterpret_borrow<py::object>(indices)
                                               : c.g(TK_NAME("US_INDICES_YF"));
    py::object yf_proxies = rt::truth(etf_proxies) ? py::reinterpret_borrow<py::object>(etf_proxies)
                                                   : c.g(TK_NAME("US_ETF_PROXIES"));
    self.attr("_yf") = c.g(TK_NAME("YFinanceIndexHistoryProvider"))(
        py::arg("indices") = yf_indices, py::arg("etf_proxies") = yf_proxies);
    return py::none();
}

py::object get_history(rt::Call& c) {
    py::handle self = c[0], days = c[1];
    try {
        return self.attr("_tiingo").attr(TK_NAME("get_history"))(days);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), "美股指数历史 Tiingo 失败，回退至 Tencent: %s", e.value());
    }
    try {
        return self.attr("_tx").attr(TK_NAME("get_history"))(days);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), "美股指数历史 Tencent 失败，回退至 yfinance: %s", e.value());
    }
    try {
        return self.attr("_yf").attr(TK_NAME("get_history"))(days);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), "美股指数历史 yfinance 也失败: %s", e.value());
        rt::raise_from(PyExc_RuntimeError,
                       py::str("美股指数历史: Tiingo, Tencent 与 yfinance 均失败，"
                               "请检查网络或配置 TAVIK_CENTRAL_URL 数据中心后重试"),
                       e);
    }
}

}  // namespace

void register_us_fallback(rt::ModuleInit& s) {
    rt::ClassDef cls("UsIndexHistoryFallbackProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc("美股指数历史：优先使用 Tiingo，失败后尝试 Tencent，再尝试 yfinance。")
        .method(rt::Def("__init__", init)
                    .arg("self")
                    .arg("indices", py::none())
                    .arg("etf_proxies", py::none()))
        .method(history::get_history_def(get_history));
    s.cls(cls);
}

}  // namespace tavik::markets::history_us

namespace tavik::markets {

void register_us_history_providers(rt::ModuleInit& s) {
    history_us::register_tiingo_history(s);
    history_us::register_us_fallback(s);
}

}  // namespace tavik::markets
