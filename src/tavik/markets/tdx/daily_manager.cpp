// The process-wide TDX daily-data manager of mootdx2, pointed at the local TDX
// installation; a failover drops it so that the next use starts from a fresh
// one. The A-share and fund downloads do not read through it: it answers from
// files mootdx2 keeps for itself, and they ask the quote client instead
// (daily_bars.cpp).
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

py::object _get_daily_data_manager(rt::Call& c) {
    py::object result;
    rt::with(c.g(TK_NAME("_daily_manager_lock")), [&](py::handle) {
        if (c.g(TK_NAME("_daily_manager")).is_none()) {
            py::object manager_class =
                rt::import_from("mootdx2.daily", TK_NAME("DailyDataManager"));
            py::object tdx_dir =
                c.g(TK_NAME("os")).attr(TK_NAME("environ")).attr(TK_NAME("get"))("MOOTDX2_TDX_DIR");
            if (!rt::truth(tdx_dir)) {
                py::object resolver = rt::import_from("tavik.offline", TK_NAME("TdxPathResolver"));
                tdx_dir = resolver.attr(TK_NAME("resolve_tdx_dir"))();
            }
            c.set(TK_NAME("_daily_manager"), manager_class(py::arg("tdxdir") = tdx_dir));
        }
        result = c.g(TK_NAME("_daily_manager"));
    });
    return result;
}

py::object _reset_daily_data_manager(rt::Call& c) {
    rt::with(c.g(TK_NAME("_daily_manager_lock")),
             [&](py::handle) { c.set(TK_NAME("_daily_manager"), py::none()); });
    return py::none();
}

}  // namespace

void register_daily_manager(rt::ModuleInit& s) {
    s.bind("_daily_manager", py::none());
    s.bind_lock("_daily_manager_lock", true);
    s.def(rt::Def("_get_daily_data_manager", _get_daily_data_manager).returns("Any"));
    s.def(rt::Def("_reset_daily_data_manager", _reset_daily_data_manager).returns("None"));
}

}  // namespace tavik::markets::tdx
