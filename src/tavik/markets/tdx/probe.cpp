// The background server probe: when downloads have used up their TDX tries,
// every server that the TDX library lists is pinged on a thread of its own and
// the servers that answered, fastest first, become the process's server
// order. At most one probe starts per cool-down window, however many
// downloads fail together.
//
// The probe thread is a daemon, so that a probe never holds up the exit for
// long; yet it must not be running when the interpreter finalizes. When the
// interpreter exits, no further ping starts, a running probe stops at the next
// ping that ends, without re-ranking, and the exit waits for it at most one
// ping time-out. A forked child has none of its parent's threads: it starts
// with no probe running, and its exit waits for none.
#include <atomic>

#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

constexpr long kMaxPingWorkers = 20;
constexpr double kPingTimeout = 1.5;

std::atomic<bool> exiting{false};
// Probe bodies running on any thread.
std::atomic<int> probes_running{0};

// A task of the ping pool: one ping, unless the exit has begun.
py::object ping_unless_exiting(rt::Call& c) {
    if (exiting.load(std::memory_order_acquire)) return py::none();
    return c[0](c[1], c[2], c[3]);
}

py::object trigger_immediate_global_probe(rt::Call& c) {
    py::handle reason = c[0];
    py::handle cooldown = c[1];
    py::object now = wall_clock(c);

    bool admitted = false;
    rt::with(c.g(TK_NAME("_GLOBAL_PROBE_LOCK")), [&](py::handle) {
        py::object elapsed = now - c.g(TK_NAME("_LAST_GLOBAL_PROBE_TIME"));
        if (elapsed < cooldown) {
            rt::log(c, TK_NAME("debug"), "全量测速刷新处于冷却期（%.1fs < %.1fs），本次跳过",
                    elapsed, cooldown);
            return;
        }
        c.set(TK_NAME("_LAST_GLOBAL_PROBE_TIME"), now);
        admitted = true;
    });
    if (!admitted) return py::bool_(false);

    rt::log(c, TK_NAME("warning"),
            "mootdx 节点池全部不可用或重试耗尽，立即启动后台全量测速与候选池重构 (reason: %s)",
            reason);
    py::object thread =
        c.g(TK_NAME("threading"))
            .attr(TK_NAME("Thread"))(py::arg("target") = c.g(TK_NAME("_sync_probe_worker")),
                                     py::arg("name") = "mootdx_immediate_probe",
                                     py::arg("daemon") = true);
    thread.attr(TK_NAME("start"))();
    return py::bool_(true);
}

// Pings every listed server and hands those that answered, lowest latency
// first, to the re-ranking. A ping that fails only drops its server; any
// other error ends the probe (see _sync_probe_worker).
void probe_servers(rt::Call& c) {
    if (exiting.load(std::memory_order_acquire)) return;
    py::object hosts = rt::import_from("mootdx2.consts", TK_NAME("HQ_HOSTS"));
    py::object ping_host = rt::import_from("mootdx2.tdx.transport.sync", TK_NAME("ping_host"));
    py::object futures_mod = py::module_::import("concurrent.futures");

    py::list targets;
    for (py::handle row : hosts) {
        py::object port = rt::steal(PyNumber_Long(py::object(row[py::int_(2)]).ptr()));
        targets.append(py::make_tuple(row[py::int_(1)], port));
    }

    long workers = std::min<long>(static_cast<long>(targets.size()), kMaxPingWorkers);
    py::list results;
    bool stopped = false;
    py::object ping = rt::Def("ping", ping_unless_exiting)
                          .qualname("_sync_probe_worker.<locals>.ping")
                          .arg("ping_host")
                          .arg("host")
                          .arg("port")
                          .arg("timeout")
                          .make(c.globals);
    py::object executor =
        futures_mod.attr(TK_NAME("ThreadPoolExecutor"))(py::arg("max_workers") = workers);
    rt::with(executor, [&](py::handle pool) {
        py::dict pending;
        for (py::handle target : targets)
            pending[pool.attr(TK_NAME("submit"))(ping, ping_host, target[py::int_(0)],
                                                 target[py::int_(1)], kPingTimeout)] = target;
        for (py::handle future : futures_mod.attr(TK_NAME("as_completed"))(pending)) {
            // Leaving the pool waits only for the pings already running.
            if (exiting.load(std::memory_order_acquire)) {
                stopped = true;
                return;
            }
            py::object target = pending[future];
            try {
                py::object latency = future.attr(TK_NAME("result"))();
                if (latency.is_none()) continue;
                results.append(py::make_tuple(latency * py::float_(1000.0), target));
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
            }
        }
    });

    if (stopped || results.empty()) return;
    py::object first_item = py::module_::import("operator").attr(TK_NAME("itemgetter"))(0);
    results.attr(TK_NAME("sort"))(py::arg("key") = first_item);
    py::list ordered;
    for (py::handle r : results) ordered.append(r[py::int_(1)]);
    call_global(c, TK_NAME("_refresh_all_mootdx_candidates"), ordered);
}

py::object _sync_probe_worker(rt::Call& c) {
    struct Running {
        Running() { probes_running.fetch_add(1, std::memory_order_acq_rel); }
        ~Running() { probes_running.fetch_sub(1, std::memory_order_acq_rel); }
    } running;
    try {
        probe_servers(c);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::log(c, TK_NAME("warning"), "即刻全量探活测速任务执行失败: %s", e.value());
    }
    return py::none();
}

// Run by threading's exit hooks: stops the probes and waits for them,
// at most the time-out of the pings already running.
py::object _stop_probes_at_exit(rt::Call&) {
    exiting.store(true, std::memory_order_release);
    rt::wait_without_gil([] { return probes_running.load(std::memory_order_acquire) == 0; },
                         kPingTimeout);
    return py::none();
}

// Run in a forked child: the probes counted are the parent's,
// and a parent thread that was admitting a probe at the fork left the
// admission lock held in a child that has no such thread to release it.
py::object _forget_probes_in_child(rt::Call& c) {
    probes_running.store(0, std::memory_order_release);
    c.set(TK_NAME("_GLOBAL_PROBE_LOCK"), c.g(TK_NAME("threading")).attr(TK_NAME("Lock"))());
    return py::none();
}

}  // namespace

void register_probe_state(rt::ModuleInit& s) {
    s.bind("_LAST_GLOBAL_PROBE_TIME", py::float_(0.0));
    s.bind("_GLOBAL_PROBE_LOCK", s.get("threading").attr("Lock")());
}

void register_background_probe(rt::ModuleInit& s) {
    s.def(rt::Def("_sync_probe_worker", _sync_probe_worker).returns("None"));
    s.def(rt::Def("trigger_immediate_global_probe", trigger_immediate_global_probe)
              .arg("reason", py::str("all_exhausted"), rt::Check::Str)
              .ann("str")
              .arg("cooldown_seconds", py::float_(60.0), rt::Check::Float)
              .ann("float")
              .returns("bool"));
    // concurrent.futures joins its pool threads from an exit hook of threading
    // as well, after working through the tasks queued: registered after it,
    // the probe's hook runs first, and the queued pings no longer ping.
    // Once per process, whatever loads failed before: a retried load adds no
    // second hook.
    s.at();
    py::module_::import("concurrent.futures.thread");
    s.at_exit("_stop_probes_at_exit", _stop_probes_at_exit);
    s.at_fork_in_child("_forget_probes_in_child", _forget_probes_in_child);
}

}  // namespace tavik::markets::tdx
