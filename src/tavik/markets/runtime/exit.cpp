// What the toolkit does for threads that are ended by force (see runtime.hpp),
// as CPython ends daemon threads at the interpreter's exit.
#include <unwind.h>

#include <chrono>
#include <thread>

#include "tavik/markets/runtime/runtime.hpp"

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context);

// The personality routine of every frame of the module (the link wraps
// __gxx_personality_v0): the unwinder asks it about a frame before it runs any
// destructor or handler of that frame. A thread holds the GIL exactly while it
// has a thread state attached. A forced unwind without one stops here for
// good: the thread never asks for the GIL again, and what its frames hold
// stays held.
_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context) {
    if ((actions & _UA_FORCE_UNWIND) && !_PyThreadState_UncheckedGet())
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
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
