// The process-wide TDX quote client and daily-data manager: their state and
// locks. The client is created on first use and kept healthy by lifetime and
// idle checks; the daily-data manager is rebuilt after every failover.
#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

void register_tdx_pool(rt::ModuleInit& s) {
    py::object threading = s.get("threading");
    s.bind("_daily_manager", py::none());
    s.bind("_daily_manager_lock", threading.attr("RLock")());

    s.bind("_mootdx_std_client", py::none());
    s.bind("_mootdx_std_client_lock", threading.attr("RLock")());
    s.bind("_client_created_at", py::float_(0.0));
    s.bind("_client_last_used_at", py::float_(0.0));
    s.bind("_MOOTDX_MAX_LIFETIME", py::float_(900.0));
    s.bind("_MOOTDX_IDLE_HEARTBEAT", py::float_(45.0));

    s.bind("_LAST_GLOBAL_PROBE_TIME", py::float_(0.0));
    s.bind("_GLOBAL_PROBE_LOCK", threading.attr("Lock")());
}

void register_tdx_shaping(rt::ModuleInit& s) {
    s.from_import("mootdx2.tools.reversion", {"reversion"});
}

}  // namespace tavik::markets
