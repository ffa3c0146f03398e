// The default A-share index history source: the TDX servers first, EastMoney
// only when they fail outright. A partial TDX answer is passed on as it is;
// the indices it lacks are not asked of EastMoney.
#include "tavik/markets/providers/history/history.hpp"

namespace tavik::markets::history {

namespace {

py::object fallback_init(rt::Call& c) {
    py::handle self = c[0], indices = c[1];
    self.attr(TK_NAME("_mootdx")) =
        c.g(TK_NAME("MootdxIndexHistoryProvider"))(py::arg("indices") = indices);
    self.attr(TK_NAME("_em")) = c.g(TK_NAME("EastMoneyIndexHistoryProvider"))();
    return py::none();
}

// A source's answer as this chain passes it on: a dict (or None) unchanged,
// anything else a type error of that source.
py::object checked(py::object answer) {
    if (!answer.is_none() && !PyDict_CheckExact(answer.ptr()))
        rt::raise(PyExc_TypeError,
                  py::str("Expected dict, got {}").format(Py_TYPE(answer.ptr())->tp_name));
    return answer;
}

py::object get_history(rt::Call& c) {
    py::handle self = c[0], days = c[1];
    try {
        return checked(self.attr(TK_NAME("_mootdx")).attr(TK_NAME("get_history"))(days));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("error"), "A 股指数历史 mootdx 失败，将切换 EastMoney: %s", e.value(),
                py::arg("exc_info") = e.value());
    }
    try {
        return checked(self.attr(TK_NAME("_em")).attr(TK_NAME("get_history"))(days));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        rt::log(c, TK_NAME("warning"), "A 股指数历史 EastMoney 也失败: %s", e.value());
        rt::raise_from(PyExc_RuntimeError, py::str("A 股指数历史: mootdx 与 EastMoney 均失败"), e);
    }
}

}  // namespace

void register_cn_index_history_fallback(rt::ModuleInit& s) {
    rt::ClassDef cls("CnIndexHistoryFallbackProvider");
    cls.base(s.get("IndexHistoryProvider"))
        .doc("A 股指数历史：优先 mootdx，失败后再尝试东方财富。")
        .method(rt::Def("__init__", fallback_init).arg("self").arg("indices", py::none()))
        .method(get_history_def(get_history));
    s.cls(cls);
}

}  // namespace tavik::markets::history
