// The shared TDX quote client: one connection for every TDX caller of the
// process. It is made on its first hand-out and looked after only inside a
// hand-out: rebuilt once it has lived past its lifetime (firewalls cut long
// idle TCP sessions without telling either side), and probed with a light
// heartbeat when it has not been handed out for a while.
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

py::object attr_or_none(py::handle obj, PyObject* name) {
    py::object v = rt::getattr_opt(obj, name);
    return v ? v : py::none();
}

// Closes every layer of a client, innermost first: the socket client, its raw
// socket, the transport, then the client itself. Closing is best effort: the
// first failure ends it quietly.
py::object _close_mootdx_socket(rt::Call& c) {
    py::handle client = c[0];
    if (client.is_none()) return py::none();
    try {
        py::object api = attr_or_none(client, TK_NAME("client"));
        if (!api.is_none()) {
            py::object sock_client = attr_or_none(api, TK_NAME("client"));
            if (!sock_client.is_none() && rt::hasattr(sock_client, TK_NAME("close")))
                sock_client.attr(TK_NAME("close"))();
            py::object sock = py::none();
            if (!sock_client.is_none()) {
                sock = attr_or_none(sock_client, TK_NAME("sock"));
                if (!rt::truth(sock)) sock = attr_or_none(sock_client, TK_NAME("_sock"));
            }
            if (!sock.is_none() && rt::hasattr(sock, TK_NAME("close")))
                sock.attr(TK_NAME("close"))();
            if (rt::hasattr(api, TK_NAME("disconnect"))) api.attr(TK_NAME("disconnect"))();
        }
        if (rt::hasattr(client, TK_NAME("close"))) client.attr(TK_NAME("close"))();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
    return py::none();
}

py::object _reset_mootdx_client(rt::Call& c) {
    rt::with(c.g(TK_NAME("_mootdx_std_client_lock")), [&](py::handle) {
        py::object client = c.g(TK_NAME("_mootdx_std_client"));
        if (!client.is_none()) {
            try {
                call_global(c, TK_NAME("_close_mootdx_socket"), client);
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                rt::log(c, TK_NAME("debug"), "_reset_mootdx_client 关闭旧连接异常: %s", e.value());
            }
            c.set(TK_NAME("_mootdx_std_client"), py::none());
        }
        c.set(TK_NAME("_client_created_at"), py::float_(0.0));
        c.set(TK_NAME("_client_last_used_at"), py::float_(0.0));
    });
    return py::none();
}

// "ip:port" of a server tuple or list of at least two items; empty otherwise.
py::object pair_text(py::handle srv) {
    if (!PyTuple_Check(srv.ptr()) && !PyList_Check(srv.ptr())) return py::object();
    Py_ssize_t n = PySequence_Size(srv.ptr());
    if (n < 0) throw py::error_already_set();
    if (n < 2) return py::object();
    return py::str(srv[py::int_(0)]) + py::str(":") + py::str(srv[py::int_(1)]);
}

py::object _get_mootdx_server_info(rt::Call& c) {
    py::handle client = c[0];
    if (client.is_none()) return py::str("unknown");
    py::object srv = attr_or_none(client, TK_NAME("server"));
    if (py::object text = pair_text(srv)) return text;
    py::object manager = attr_or_none(client, TK_NAME("manager"));
    if (!manager.is_none()) {
        py::object cur = attr_or_none(manager, TK_NAME("current"));
        if (py::object text = pair_text(cur)) return text;
    }
    return py::str("unknown");
}

py::object _get_mootdx_client(rt::Call& c) {
    py::object result;
    rt::with(c.g(TK_NAME("_mootdx_std_client_lock")), [&](py::handle) {
        py::object now = wall_clock(c);

        py::object created = c.g(TK_NAME("_client_created_at"));
        if (!c.g(TK_NAME("_mootdx_std_client")).is_none() &&
            rt::compare(created, py::int_(0), Py_GT)) {
            py::object age = now - created;
            py::object limit = c.g(TK_NAME("_MOOTDX_MAX_LIFETIME"));
            if (age > limit) {
                rt::log(c, TK_NAME("debug"),
                        "mootdx 连接已达到最大生命周期 (%.1fs > %.1fs)，平滑重建连接", age, limit);
                call_global(c, TK_NAME("_reset_mootdx_client"));
            }
        }

        py::object client = c.g(TK_NAME("_mootdx_std_client"));
        py::object last_used = c.g(TK_NAME("_client_last_used_at"));
        if (!client.is_none() && rt::compare(last_used, py::int_(0), Py_GT) &&
            rt::compare(now - last_used, c.g(TK_NAME("_MOOTDX_IDLE_HEARTBEAT")), Py_GT)) {
            try {
                py::object api = attr_or_none(client, TK_NAME("client"));
                if (!api.is_none() && rt::hasattr(api, TK_NAME("get_security_count")))
                    api.attr(TK_NAME("get_security_count"))(0);
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                rt::Handling handling(e);
                rt::log(c, TK_NAME("debug"), "mootdx 闲置连接心跳探活失败 (%s)，平滑重建连接",
                        e.value());
                call_global(c, TK_NAME("_reset_mootdx_client"));
            }
        }

        if (c.g(TK_NAME("_mootdx_std_client")).is_none()) {
            call_global(c, TK_NAME("_ensure_mootdx_settings"));
            py::object quotes = rt::import_from("mootdx2.quotes", TK_NAME("Quotes"));
            py::object environ = c.g(TK_NAME("os")).attr(TK_NAME("environ"));
            py::object driver = environ.attr(TK_NAME("get"))("TAVIK_MOOTDX_DRIVER", "native");
            py::object timeout_text = environ.attr(TK_NAME("get"))("TAVIK_MOOTDX_TIMEOUT", "3");
            py::object timeout_sec = rt::as_float(timeout_text);
            py::object created_client = quotes.attr(TK_NAME("factory"))(
                py::arg("market") = "std", py::arg("driver") = driver,
                py::arg("timeout") = timeout_sec);
            // mootdx2 paces the client's requests by the wall clock.
            call_global(c, TK_NAME("_pace_on_monotonic_clock"), created_client);
            c.set(TK_NAME("_mootdx_std_client"), created_client);
            c.set(TK_NAME("_client_created_at"), wall_clock(c));
        }

        c.set(TK_NAME("_client_last_used_at"), wall_clock(c));
        result = c.g(TK_NAME("_mootdx_std_client"));
    });
    return result;
}

// The clients a forked child inherited, kept for good: deliberately leaked.
PyObject* inherited_clients = nullptr;

// Run in a forked child. The shared client's socket is the parent's
// connection: requests of both processes would go out on it and each take
// the other's replies. The child makes a client of its own at its first use
// and leaves the inherited one untouched: closing it could shut the
// connection down for the parent too (a driver's disconnect calls
// shutdown(2)), so it is kept, never closed nor collected.
py::object _leave_client_to_parent(rt::Call& c) {
    py::object client = c.g(TK_NAME("_mootdx_std_client"));
    if (!client.is_none()) {
        if (!inherited_clients) inherited_clients = py::list().release().ptr();
        if (PyList_Append(inherited_clients, client.ptr()) < 0) throw py::error_already_set();
    }
    c.set(TK_NAME("_mootdx_std_client"), py::none());
    c.set(TK_NAME("_client_created_at"), py::float_(0.0));
    c.set(TK_NAME("_client_last_used_at"), py::float_(0.0));
    return py::none();
}

}  // namespace

void register_client_state(rt::ModuleInit& s) {
    s.bind("_mootdx_std_client", py::none());
    // A thread of the parent may hold it at a fork, inside a hand-out.
    s.bind_lock("_mootdx_std_client_lock", true);
    s.bind("_client_created_at", py::float_(0.0));
    s.bind("_client_last_used_at", py::float_(0.0));
    s.bind("_MOOTDX_MAX_LIFETIME", py::float_(900.0));
    s.bind("_MOOTDX_IDLE_HEARTBEAT", py::float_(45.0));

    s.def(rt::Def("_get_mootdx_server_info", _get_mootdx_server_info)
              .arg("client")
              .ann("Any")
              .returns("str"));
    s.def(rt::Def("_close_mootdx_socket", _close_mootdx_socket)
              .arg("client")
              .ann("Any")
              .returns("None"));
    s.def(rt::Def("_reset_mootdx_client", _reset_mootdx_client).returns("None"));
}

void register_client_handout(rt::ModuleInit& s) {
    s.def(rt::Def("_get_mootdx_client", _get_mootdx_client).returns("Any"));
    s.at_fork_in_child("_leave_client_to_parent", _leave_client_to_parent);
}

}  // namespace tavik::markets::tdx
