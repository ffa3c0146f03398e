// The process's signal handlers and exception hooks, taken and put back around
// imports of outside packages.
#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

ProcessHooks::ProcessHooks() : signal_(py::module_::import("signal")) {
    py::object getsignal = signal_.attr(TK_NAME("getsignal"));
    for (py::handle number : signal_.attr(TK_NAME("valid_signals"))()) {
        py::object handler = getsignal(number);
        if (!handler.is_none())
            handlers_.emplace_back(py::reinterpret_borrow<py::object>(number), handler);
    }
    py::object sys = py::module_::import("sys");
    py::object threading = py::module_::import("threading");
    for (auto [owner, name] :
         {std::pair{sys, TK_NAME("excepthook")}, std::pair{sys, TK_NAME("unraisablehook")},
          std::pair{threading, TK_NAME("excepthook")}})
        hooks_.push_back({owner, name, owner.attr(name)});
}

void ProcessHooks::restore() const {
    py::object getsignal = signal_.attr(TK_NAME("getsignal"));
    for (const auto& [number, handler] : handlers_)
        if (!getsignal(number).is(handler)) signal_.attr(TK_NAME("signal"))(number, handler);
    for (const Hook& hook : hooks_)
        if (!py::object(hook.owner.attr(hook.name)).is(hook.value))
            if (PyObject_SetAttr(hook.owner.ptr(), hook.name, hook.value.ptr()) < 0)
                throw py::error_already_set();
}

}  // namespace tavik::rt
