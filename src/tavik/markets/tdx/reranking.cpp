// Installing a full server order, fastest first, for the whole process: into
// the TDX library's settings and its configuration file (for clients it makes
// later) and into the shared client's server manager, which then starts over
// from the best server.
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

// The label under which the TDX library lists its quote servers.
constexpr const char* kServerLabel = "通达信行情";

// A (host, port) pair from a server entry; a TypeError for anything else.
std::pair<py::object, py::object> unpack_pair(py::handle server) {
    if (!PyTuple_Check(server.ptr()) || PyTuple_GET_SIZE(server.ptr()) != 2) {
        PyErr_Format(PyExc_TypeError, "server must be a (host, port) pair, not %R", server.ptr());
        throw py::error_already_set();
    }
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(server.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(server.ptr(), 1))};
}

void require_host_port(py::handle host, py::handle port) {
    if (!PyUnicode_Check(host.ptr())) {
        PyErr_Format(PyExc_TypeError, "server host must be str, not %.200s",
                     Py_TYPE(host.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (!PyLong_Check(port.ptr())) {
        PyErr_Format(PyExc_TypeError, "server port must be int, not %.200s",
                     Py_TYPE(port.ptr())->tp_name);
        throw py::error_already_set();
    }
}

void write_settings(rt::Call& c, py::handle ordered, py::handle best_host, py::handle best_port) {
    try {
        py::object settings = rt::import_from("mootdx2", TK_NAME("config"));
        py::dict bestip;
        bestip["HQ"] = py::list(py::make_tuple(best_host, best_port));
        bestip["EX"] = py::str("");
        bestip["GP"] = py::str("");
        settings.attr(TK_NAME("set"))("BESTIP", bestip);

        py::list hq;
        for (py::handle server : ordered) {
            auto [host, port] = unpack_pair(server);
            require_host_port(host, port);
            py::list row;
            row.append(py::str(kServerLabel));
            row.append(host);
            row.append(port);
            hq.append(row);
        }
        py::object server_cfg = settings.attr(TK_NAME("get"))("SERVER");
        if (!rt::truth(server_cfg)) server_cfg = py::dict();
        server_cfg[py::str("HQ")] = hq;
        settings.attr(TK_NAME("set"))("SERVER", server_cfg);
        save_mootdx_server_settings(c, settings);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::log(c, TK_NAME("debug"), "同步 mootdx2.config 异常: %s", e.value());
    }
}

py::object _refresh_all_mootdx_candidates(rt::Call& c) {
    py::handle ordered = c[0];
    if (PyList_GET_SIZE(ordered.ptr()) == 0) return py::bool_(false);

    rt::with(c.g(TK_NAME("_mootdx_std_client_lock")), [&](py::handle) {
        // The lock may have been waited for without the GIL, while the
        // caller's list could change: index it with a bounds check.
        py::object best = rt::item(ordered, 0);
        auto [best_host, best_port] = unpack_pair(best);

        write_settings(c, ordered, best_host, best_port);

        py::object client = c.g(TK_NAME("_mootdx_std_client"));
        if (client.is_none()) return;

        // A client without a server manager may also carry None in its place.
        py::object manager = rt::getattr_opt(client, TK_NAME("manager"));
        if (manager && !manager.is_none()) {
            py::object fresh_lock = c.g(TK_NAME("threading")).attr(TK_NAME("RLock"))();
            py::object manager_lock = rt::getattr_opt(manager, TK_NAME("lock"));
            rt::with(manager_lock ? manager_lock : fresh_lock, [&](py::handle) {
                manager.attr(TK_NAME("_candidates")) = rt::steal(PySequence_List(ordered.ptr()));
                manager.attr(TK_NAME("_cursor")) = py::int_(0);
                py::object cooldown = rt::getattr_opt(manager, TK_NAME("_cooldown"));
                if (cooldown && PyDict_Check(cooldown.ptr())) cooldown.attr(TK_NAME("clear"))();
                manager.attr(TK_NAME("_failures")) = py::int_(0);
                manager.attr(TK_NAME("current")) = best;
            });
        }

        bool reconnect_ok = false;
        py::object api = rt::getattr_opt(client, TK_NAME("client"));
        if (api && rt::hasattr(api, TK_NAME("_reconnect"))) {
            try {
                api.attr(TK_NAME("_reconnect"))();
                reconnect_ok = true;
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                rt::log(c, TK_NAME("warning"), "mootdx _refresh_all_mootdx_candidates 重连失败: %s",
                        e.value());
            }
        }

        client.attr(TK_NAME("server")) = best;
        require_host_port(best_host, best_port);
        rt::log(c, TK_NAME("info"),
                "mootdx 已全量重构服务器候选池（节点数=%s），当前切换至最优首选: %s:%s "
                "(reconnect_ok=%s)",
                py::int_(PyList_GET_SIZE(ordered.ptr())), best_host, best_port,
                py::bool_(reconnect_ok));

        call_global(c, TK_NAME("clear_mootdx_failure_caches"));
    });
    return py::bool_(true);
}

}  // namespace

void save_mootdx_server_settings(const rt::Call& c, py::handle settings) {
    py::object path = settings.attr(TK_NAME("CONF"));
    py::object stored = call_global(c, TK_NAME("load_json_robust"), path);
    if (!PyDict_Check(stored.ptr())) stored = py::dict();
    // Only the quote servers' entries change: the file's extended-market and
    // other entries stay the user's own.
    for (const char* key : {"BESTIP", "SERVER"}) {
        py::object section = stored.attr("get")(key);
        py::dict updated = PyDict_Check(section.ptr()) ? py::dict(section) : py::dict();
        updated["HQ"] = settings.attr(TK_NAME("get"))(key)[py::str("HQ")];
        stored[py::str(key)] = updated;
    }
    call_global(c, TK_NAME("save_json_atomic"), path, stored);
}

void register_server_reranking(rt::ModuleInit& s) {
    s.def(rt::Def("_refresh_all_mootdx_candidates", _refresh_all_mootdx_candidates)
              .arg("ordered_servers", rt::Check::List)
              .ann("List[Tuple[str, int]]")
              .returns("bool"));
}

}  // namespace tavik::markets::tdx
