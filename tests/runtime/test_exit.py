"""Threads ended by force while inside module code. CPython 3.12 ends a thread
that asks for the GIL during finalization (a daemon thread at the interpreter's
exit) with pthread_exit, which unwinds its stack by force. Each scenario is a
script run in a process of its own: what matters is how that process ends."""

from fixtures.script import run_script

# The manager of the `with` block the thread is ended in, and what the script
# prints of it: the references the thread's frames still hold.
MANAGER = """
    import os, sys, threading, time
    import _tavik_rt_probe as probe

    class Manager:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    manager = Manager()
    baseline = sys.getrefcount(manager)

    def held():
        return sys.getrefcount(manager) - baseline

    def wait_for(outcome):
        deadline = time.monotonic() + 60
        while not outcome() and time.monotonic() < deadline:
            time.sleep(0.01)
        return outcome()
"""


def test_daemon_threads_inside_module_calls_when_the_script_ends():
    # Each call stores columns through pandas, which hands the GIL to the
    # other threads; finalization finds the threads anywhere in their calls.
    proc = run_script(
        """
        import threading, time
        import numpy as np, pandas as pd
        import tavik.markets as m

        frame = pd.DataFrame({"close": np.linspace(10.0, 20.0, 200_000)})
        calls = []

        def loop():
            while True:
                m.set_macd(frame.copy())
                calls.append(1)

        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        deadline = time.monotonic() + 60
        while len(calls) < 8 and time.monotonic() < deadline:
            time.sleep(0.01)
        print(len(calls) >= 8)
        """
    )
    assert (proc.returncode, proc.stdout) == (0, "True\n"), proc.stderr


def test_a_thread_ended_without_the_gil_stops_in_the_first_module_frame():
    # The thread sleeps for good where its unwind reached module code: the
    # references of its `with` block (the manager as entered and as handed
    # to the body) are never released, so no Py_DECREF ran without the GIL.
    proc = run_script(
        MANAGER
        + """
    thread = threading.Thread(target=probe.exit_thread_within, args=(manager, False), daemon=True)
    thread.start()

    def state():
        try:
            with open(f"/proc/self/task/{thread.native_id}/syscall") as f:
                call = f.read().split()[0]
        except FileNotFoundError:
            return "ended"
        return "asleep" if call in ("35", "230") else None  # (clock_)nanosleep

    print(wait_for(state), held())
    """
    )
    # One more reference is the thread's own argument tuple.
    assert (proc.returncode, proc.stdout) == (0, "asleep 3\n"), proc.stderr


def test_a_thread_ended_holding_the_gil_unwinds_through_the_catch_all_blocks():
    # With the GIL held the frames are unwound as usual: the `with` block and
    # the call that ran it pass the unwind on (glibc aborts the process when a
    # catch-all block keeps it), and their references are released.
    proc = run_script(
        MANAGER
        + """
    thread = threading.Thread(
        target=probe.call_noting_forced_unwind,
        args=(probe.exit_thread_within, manager, True),
        daemon=True,
    )
    thread.start()
    print(wait_for(probe.forced_unwind_noted), held())
    """
    )
    # Still held: the thread's argument tuple and the tuple of the outer
    # call's arguments, which its caller would have released on return.
    assert (proc.returncode, proc.stdout) == (0, "True 2\n"), proc.stderr
