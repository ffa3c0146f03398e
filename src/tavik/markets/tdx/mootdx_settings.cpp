// mootdx2's settings file (~/.mootdx2/config.json), made before the module's
// first use of mootdx2 needs it.
//
// Every quote client mootdx2 builds reads that file; when it is missing or not
// JSON, mootdx2 first times every server it lists on an asyncio loop and writes
// the file. That timing misbehaves on the caller's thread: the loop it takes is
// the thread's current one (on the main thread a new one it leaves open, in a
// notebook the running one, on which it cannot wait), and its done-callback
// re-raises each check that failed with an error the check let through (its
// financial servers' check catches only time-outs and refusals, not an
// unreachable network), which asyncio's default handler prints to standard
// error as a whole "Exception in callback" traceback. So the module has mootdx2
// make the file first, on a thread of its own whose loop is the module's: a
// failed check goes to the log at debug level, and the loop is closed when the
// file is written.
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

// Whether mootdx2 would read its settings file without timing its servers:
// only a missing file or one that is not JSON sends it there. The file is
// opened without blocking and judged by its descriptor: anything but a
// regular file there (a FIFO, on which mootdx2's own open would wait for
// ever, a device, a folder) raises OSError naming it, so that the TDX use
// fails rather than hangs. Any other error of the file is left for mootdx2 to
// raise where it reads the file; a TimeoutError, which is no error of the
// file (a caller's alarm that went off meanwhile), reaches the caller.
bool settings_readable(py::handle path) {
    // A missing file, or one that is not JSON, sends mootdx2 to time its
    // servers; any other error is left for mootdx2.
    auto judged = [](py::error_already_set& e) {
        if (!rt::is_exception(e) || e.matches(PyExc_TimeoutError)) throw;
        return !(e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_ValueError));
    };
    py::object os = py::module_::import("os");
    bool regular = false;
    try {
        py::object fd = os.attr("open")(
            path, os.attr("O_RDONLY") | os.attr("O_NONBLOCK") | os.attr("O_CLOEXEC"));
        try {
            regular = rt::truth(
                py::module_::import("stat").attr("S_ISREG")(os.attr("fstat")(fd).attr("st_mode")));
        } catch (py::error_already_set&) {
            os.attr("close")(fd);
            throw;
        }
        if (!regular) {
            os.attr("close")(fd);
        } else {
            py::object text;
            rt::with(py::module_::import("builtins")
                         .attr("open")(fd, "r", py::arg("encoding") = "utf-8"),
                     [&](py::object f) { text = f.attr("read")(); });
            py::module_::import("json").attr("loads")(text);
        }
    } catch (py::error_already_set& e) {
        return judged(e);
    }
    if (!regular)
        rt::raise(PyExc_OSError, rt::fstr("mootdx2's settings file ", path,
                                          " is not a regular file: mootdx2 would wait on it or "
                                          "fail reading it"));
    return true;
}

// The exception handler of the timing's loop: (loop, context).
py::object log_failed_check(rt::Call& c) {
    py::handle context = c[1];
    try {
        py::object get = context.attr(TK_NAME("get"));
        py::object failure = get("exception");
        if (failure.is_none()) failure = get("message");
        rt::log(c, TK_NAME("debug"), "mootdx2 server timing: %r", failure);
    } catch (py::error_already_set& e) {
        // A handler that raised would have asyncio print the error after all.
        if (!rt::is_exception(e)) throw;
    }
    return py::none();
}

// The thread's body: mootdx2's settings set-up `setup` on a loop of the
// module's; whatever it raised goes into `raised` for the caller.
py::object make_settings(rt::Call& c) {
    py::handle setup = c[0];
    py::handle raised = c[1];
    py::object asyncio = py::module_::import("asyncio");
    py::object loop;
    try {
        loop = asyncio.attr("new_event_loop")();
        loop.attr("set_exception_handler")(
            rt::Def("log_failed_check", log_failed_check)
                .qualname("_ensure_mootdx_settings.<locals>.log_failed_check")
                .arg("loop")
                .arg("context")
                .make(c.globals));
        asyncio.attr("set_event_loop")(loop);
        setup();
    } catch (py::error_already_set& e) {
        raised.attr("append")(e.value());
    }
    if (!loop) return py::none();
    try {
        asyncio.attr("set_event_loop")(py::none());
        // The checks ran on the loop's default executor; its threads end here.
        loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
        loop.attr("close")();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
    }
    return py::none();
}

py::object _ensure_mootdx_settings(rt::Call& c) {
    py::object config = rt::import_from("mootdx2", TK_NAME("config"));
    if (settings_readable(config.attr(TK_NAME("CONF")))) return py::none();
    // One maker at a time: mootdx2 times its servers from lists it shares
    // across the process.
    rt::with(c.g(TK_NAME("_mootdx_std_client_lock")), [&](py::handle) {
        if (settings_readable(config.attr(TK_NAME("CONF")))) return;
        py::list raised;
        py::object thread =
            c.g(TK_NAME("threading"))
                .attr(TK_NAME("Thread"))(
                    py::arg("target") = rt::Def("make_settings", make_settings)
                                            .qualname("_ensure_mootdx_settings."
                                                      "<locals>.make_settings")
                                            .arg("setup")
                                            .arg("raised")
                                            .make(c.globals),
                    py::arg("args") = py::make_tuple(config.attr(TK_NAME("setup")), raised),
                    py::arg("name") = "mootdx2_settings", py::arg("daemon") = true);
        thread.attr(TK_NAME("start"))();
        thread.attr(TK_NAME("join"))();
        // What mootdx2 raised, as its quote client would have raised it.
        if (!raised.empty()) {
            PyErr_SetRaisedException(py::object(raised[0]).release().ptr());
            throw py::error_already_set();
        }
    });
    return py::none();
}

}  // namespace

void register_mootdx_settings(rt::ModuleInit& s) {
    s.def(rt::Def("_ensure_mootdx_settings", _ensure_mootdx_settings).returns("None"));
}

}  // namespace tavik::markets::tdx
