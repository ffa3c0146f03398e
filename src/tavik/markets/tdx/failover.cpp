// Moving the shared TDX client from one server to another without rebuilding
// it: the failover after a failed or empty download, and a switch to a server
// chosen by the caller.
#include <algorithm>
#include <optional>

#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

// Turns a missing attribute into None, so callers test one value with is_none() instead of both an
// empty handle and None.
py::object attr_or_none(py::handle obj, PyObject* name) {
    py::object v = rt::getattr_opt(obj, name);
    return v ? v : py::none();
}

// The client's transport when it can reconnect; empty otherwise.
py::object reconnectable_transport(py::handle client) {
    py::object api = rt::getattr_opt(client, TK_NAME("client"));
    // The transport is the client's `client` attribute, and only one with `_reconnect` qualifies;
    // a client without it is not reconnected, but the server moves anyway.
    if (api && rt::hasattr(api, TK_NAME("_reconnect"))) return api;
    return py::object();
}

// Reconnects the shared client's transport; within the calling thread's
// deadline (a download's), its connection waits no longer than what is left,
// and none is made once it has passed (false). The transport waits as
// before afterwards.
bool reconnect(const rt::Call& c, py::handle transport) {
    std::optional<double> left = rt::seconds_left(c);
    py::object timeout = rt::getattr_opt(transport, TK_NAME("_timeout"));
    // With no deadline on this thread, or a transport with no timeout to shorten, the reconnect
    // runs with the transport's own wait.
    if (!left || !timeout || timeout.is_none()) {
        transport.attr(TK_NAME("_reconnect"))();
        return true;
    }
    // The deadline has already passed, so no connection is tried; the false return becomes the
    // failover's reconnect_ok.
    if (*left <= 0) return false;
    const double full = rt::as_double(timeout);
    // Puts back the saved timeout object and the full wait on the inner `_api`. It runs on both
    // the raising and the returning path, so a shortened wait never outlives this call.
    auto restore = [&] {
        transport.attr(TK_NAME("_timeout")) = timeout;
        if (py::object api = rt::getattr_opt(transport, TK_NAME("_api"))) wait_no_longer(api, full);
    };
    // For example, a 15 second timeout with 4 seconds left connects with 4; with 20 seconds left
    // it keeps 15.
    transport.attr(TK_NAME("_timeout")) = py::float_(std::min(full, *left));
    try {
        transport.attr(TK_NAME("_reconnect"))();
    } catch (py::error_already_set&) {
        restore();
        throw;
    }
    restore();
    return true;
}

// mootdx2's server manager hands out `candidates` as a copy and reads its
// own `_candidates`: the new order goes there, under the manager's lock, with
// the rotation restarting at the target.
void move_to_front(const rt::Call& c, py::handle manager, py::handle target) {
    py::object order = manager.attr(TK_NAME("candidates"));
    // The `candidates` list is a copy, so removing and re-inserting here changes nothing in the
    // manager until it is written back below; `remove` needs the target to be listed, which the
    // caller checks first.
    order.attr(TK_NAME("remove"))(target);
    order.attr(TK_NAME("insert"))(0, target);
    py::object lock = rt::getattr_opt(manager, TK_NAME("lock"));
    // A manager without its own lock gets a fresh RLock, which no other thread holds, so it
    // excludes nothing.
    rt::with(lock ? lock : c.g(TK_NAME("threading")).attr(TK_NAME("RLock"))(), [&](py::handle) {
        manager.attr(TK_NAME("_candidates")) = order;
        manager.attr(TK_NAME("_cursor")) = py::int_(0);
        manager.attr(TK_NAME("current")) = target;
    });
}

// The target becomes mootdx2's best quote server, so that the clients it
// creates later (each rebuild of the shared client) start there too.
void remember_preferred_server(const rt::Call& c, py::handle target) {
    try {
        py::object settings = rt::import_from("mootdx2", TK_NAME("config"));
        py::dict bestip;
        py::object held = settings.attr(TK_NAME("get"))("BESTIP");
        // A BESTIP that is not a dict is replaced by an empty one; a dict keeps its other keys,
        // and only HQ is overwritten with the target's items as a list.
        if (PyDict_Check(held.ptr())) bestip = py::dict(held);
        bestip["HQ"] = py::list(py::reinterpret_borrow<py::object>(target));
        settings.attr(TK_NAME("set"))("BESTIP", bestip);
        save_mootdx_server_settings(c, settings);
    } catch (py::error_already_set& e) {
        // Errors that rt::is_exception accepts are logged at debug level and swallowed, so the
        // switch goes on; any other error is rethrown.
        if (!rt::is_exception(e)) throw;
        rt::log(c, TK_NAME("debug"), "同步 mootdx2.config 异常: %s", e.value());
    }
}

py::object _failover_mootdx_client(rt::Call& c) {
    py::handle bad_server = c[0];
    py::handle reason = c[1];
    py::object result = py::none();
    // The whole failover runs under the shared client's lock, so two threads reporting failures at
    // once move the server one after the other.
    rt::with(c.g(TK_NAME("_mootdx_std_client_lock")), [&](py::handle) {
        py::object client = c.g(TK_NAME("_mootdx_std_client"));
        // With no shared client there is nothing to move, and the call returns None.
        if (client.is_none()) return;
        py::object manager = attr_or_none(client, TK_NAME("manager"));

        py::object old_srv;
        // The caller's bad server comes first, then the client's `server`, then the manager's
        // `current`; old_srv may still be None.
        if (rt::truth(bad_server)) {
            old_srv = py::reinterpret_borrow<py::object>(bad_server);
        } else {
            old_srv = attr_or_none(client, TK_NAME("server"));
            if (old_srv.is_none() && !manager.is_none())
                old_srv = attr_or_none(manager, TK_NAME("current"));
        }

        py::object new_srv = py::none();
        // Only the manager supplies new_srv. Without report_failure, or if it raises, new_srv
        // stays None and the client's server is left as it was, though the reconnect below still
        // runs.
        if (!manager.is_none() && rt::hasattr(manager, TK_NAME("report_failure"))) {
            try {
                manager.attr(TK_NAME("report_failure"))(py::arg("server") = old_srv,
                                                        py::arg("reason") = reason);
                new_srv = manager.attr(TK_NAME("current_server"))();
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                rt::log(c, TK_NAME("warning"), "mootdx manager report_failure 异常: %s", e.value());
            }
        }

        bool reconnect_ok = false;
        if (reconnectable_transport(client)) {
            try {
                // The old socket is closed before the reconnect; if either step raises, the error
                // is logged and reconnect_ok stays false.
                call_global(c, TK_NAME("_close_mootdx_socket"), client);
                reconnect_ok = reconnect(c, client.attr(TK_NAME("client")));
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                rt::log(c, TK_NAME("warning"), "mootdx client._reconnect 失败: %s", e.value());
            }
        }

        // The timestamps restart only when there is a new server; a failover that found none
        // leaves the client's lifetime and idle clocks running.
        if (!new_srv.is_none()) {
            client.attr(TK_NAME("server")) = new_srv;
            // The lifetime and the idle time count from the move.
            c.set(TK_NAME("_client_created_at"), wall_clock(c));
            c.set(TK_NAME("_client_last_used_at"), wall_clock(c));
        }

        py::object old_str = server_text(old_srv);
        py::object new_str = server_text(new_srv);
        rt::log(c, TK_NAME("warning"),
                "mootdx 触发动态 Failover 切换节点: %s -> %s (reason: %s, reconnect_ok: %s)",
                old_str, new_str, reason, py::bool_(reconnect_ok));

        // Drops the daily-data manager while the client lock is still held, so the next
        // _get_daily_data_manager builds a fresh one.
        call_global(c, TK_NAME("_reset_daily_data_manager"));
        // new_srv is returned even when the reconnect failed; None means the manager gave no
        // server to move to.
        result = new_srv;
    });
    return result;
}

py::object _switch_to_best_mootdx_server(rt::Call& c) {
    py::handle target = c[0];
    py::object result = py::bool_(false);
    rt::with(c.g(TK_NAME("_mootdx_std_client_lock")), [&](py::handle) {
        py::object client = c.g(TK_NAME("_mootdx_std_client"));
        if (client.is_none()) return;

        py::object cur_srv = attr_or_none(client, TK_NAME("server"));
        // If the current server equals the target, the call returns True at once, with no
        // reconnect and no settings write.
        bool is_same = rt::compare(cur_srv, target, Py_EQ);
        if (is_same) {
            result = py::bool_(true);
            return;
        }

        py::object manager = attr_or_none(client, TK_NAME("manager"));
        // The rotation is reordered only when the manager lists the target; otherwise it is left
        // untouched, yet the target still becomes the client's server and the preferred one.
        if (!manager.is_none() && rt::hasattr(manager, TK_NAME("candidates")) &&
            rt::contains(manager.attr(TK_NAME("candidates")), target))
            move_to_front(c, manager, target);
        // The preferred server is saved before the reconnect, so it is kept even if the reconnect
        // fails.
        remember_preferred_server(c, target);

        bool reconnect_ok = false;
        if (reconnectable_transport(client)) {
            try {
                // Unlike the failover, the socket is not closed first, and the deadline does not
                // shorten the wait.
                client.attr(TK_NAME("client")).attr(TK_NAME("_reconnect"))();
                reconnect_ok = true;
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                rt::log(c, TK_NAME("warning"), "mootdx _switch_to_best_mootdx_server 重连失败: %s",
                        e.value());
            }
        }

        // The server is set whether or not the reconnect worked. A false result means the
        // reconnect failed or there was no reconnectable transport, even though the client now
        // points at the target.
        client.attr(TK_NAME("server")) = target;
        rt::log(c, TK_NAME("info"), "mootdx 已平滑切换至优选服务器: %s:%s (reconnect_ok=%s)",
                target[py::int_(0)], target[py::int_(1)], py::bool_(reconnect_ok));
        result = py::bool_(reconnect_ok);
    });
    return result;
}

}  // namespace

void register_failover(rt::ModuleInit& s) {
    // bad_server defaults to None, and reason defaults to "failover" and must be a str.
    s.def(rt::Def("_failover_mootdx_client", _failover_mootdx_client)
              .arg("bad_server", py::none())
              .ann("Optional[Tuple[str, int]]")
              .arg("reason", py::str("failover"), rt::Check::Str)
              .ann("str")
              .returns("Optional[Tuple[str, int]]")
              .doc("将故障服务器标记为失败，并平滑切换重连至下一个候选服务器（线程安全）。\n"
                   "\n"
                   "    Args:\n"
                   "        bad_server: 可选的故障服务器 (ip, port)。若为 None "
                   "则自动从客户端获取当前节点。\n"
                   "        reason: 触发 failover 的原因（如 'empty_data', 'timeout' 等）。\n"
                   "\n"
                   "    Returns:\n"
                   "        切换成功后的新服务器 (ip, port)，若无可切换节点则返回 None。\n"
                   "    "));
}

void register_server_switch(rt::ModuleInit& s) {
    // target_server has no default and must be a tuple.
    s.def(rt::Def("_switch_to_best_mootdx_server", _switch_to_best_mootdx_server)
              .arg("target_server", rt::Check::Tuple)
              .ann("Tuple[str, int]")
              .returns("bool")
              .doc("平滑切换当前单例至指定的优质服务器（线程安全）。\n"
                   "\n"
                   "    Args:\n"
                   "        target_server: 目标服务器 (ip, port)\n"
                   "\n"
                   "    Returns:\n"
                   "        bool: 是否切换成功\n"
                   "    "));
}

}  // namespace tavik::markets::tdx
