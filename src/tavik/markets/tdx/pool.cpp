// The process-wide TDX quote client and daily-data manager, and the shaping of
// TDX daily bars: the start-up order of this folder's pieces, and the helpers
// they share.
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets {

// The pool's state is created interleaved with its functions, so that each
// function's state exists from the moment it is defined.
void register_tdx_pool(rt::ModuleInit& s) {
    tdx::register_daily_manager(s);
    tdx::register_bar_count_offset(s);
    tdx::register_client_state(s);
    tdx::register_mootdx_settings(s);
    tdx::register_rate_limiter(s);
    tdx::register_failover(s);
    tdx::register_probe_state(s);
    tdx::register_failure_mark_clearing(s);
    tdx::register_server_reranking(s);
    tdx::register_background_probe(s);
    tdx::register_server_switch(s);
    tdx::register_client_handout(s);
}

void register_tdx_shaping(rt::ModuleInit& s) {
    tdx::register_xdxr_normalisation(s);
    tdx::register_reversion(s);
    tdx::register_offset_steps(s);
    tdx::register_bar_finalisation(s);
    tdx::register_offline_qfq(s);
    tdx::register_daily_bars(s);
}

namespace tdx {

py::object server_text(py::handle server) {
    if (PyTuple_Check(server.ptr()) || PyList_Check(server.ptr())) {
        if (PySequence_Size(server.ptr()) >= 2) {
            py::object text =
                py::str(server[py::int_(0)]) + py::str(":") + py::str(server[py::int_(1)]);
            return text;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyUnicode_Check(server.ptr())) return py::reinterpret_borrow<py::object>(server);
    return py::str(server);
}

py::object wall_clock(const rt::Call& c) { return c.g(TK_NAME("time")).attr(TK_NAME("time"))(); }

}  // namespace tdx

}  // namespace tavik::markets
