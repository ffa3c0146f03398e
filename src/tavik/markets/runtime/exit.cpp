// What the toolkit does for threads that are ended by force (see runtime.hpp),
// as CPython ends daemon threads at the interpreter's exit.
#include <unwind.h>

#include <chrono>
#include <thread>

#include "tavik/markets/runtime/runtime.hpp"

namespace {

// A thread holds the GIL exactly while it has a thread state attached. A
// forced unwind without one stops here for good: the thread never asks for
// the GIL again, and what its frames hold stays held.
void stop_if_ended_without_gil(_Unwind_Action actions) {
    if ((actions & _UA_FORCE_UNWIND) && !_PyThreadState_UncheckedGet())
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context);
_Unwind_Reason_Code __real___gcc_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context);

// The personality routines of the module's frames (the link wraps both): the
// unwinder asks a frame's routine before it runs any destructor or handler of
// that frame. Most frames use the C++ routine; the compiler gives the C one
// to frames that only have clean-ups to run, which link-time optimisation
// does for inlined code (pybind11's iteration, length, comparison and truth
// tests among it), and such clean-ups release references as well.
_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context) {
    stop_if_ended_without_gil(actions);
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

_Unwind_Reason_Code __wrap___gcc_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context) {
    stop_if_ended_without_gil(actions);
    return __real___gcc_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"

namespace tavik::rt {

bool wait_without_gil(const std::function<bool()>& done, double seconds) {
    if (done()) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool answer = false;
    {
        py::gil_scoped_release released;
        while (!(answer = done()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return answer;
}

}  // namespace tavik::rt
