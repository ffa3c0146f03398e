"""ModuleInit: what a module's top level registers with the process."""

import json

from fixtures.script import run_script


def test_exit_and_fork_hooks_are_registered_once_and_run_on_the_latest_load():
    """A load that failed and was retried registered its hooks again: each
    ran once per load, on that load's namespace, which it kept alive."""
    done = run_script(
        """
        import gc, os, types, weakref
        import _tavik_rt_probe as probe

        def load(attempt):
            module = types.ModuleType("loaded_again")
            module.note = lambda kind: print(kind, "on load", attempt, flush=True)
            probe.load_with_hooks(module)
            return module

        first = weakref.ref(load(1))
        gc.collect()
        second, third = load(2), load(3)
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        print("first load kept:", first() is not None, flush=True)
        """
    )
    assert (done.returncode, done.stdout, done.stderr) == (
        0,
        "fork on load 3\nfirst load kept: False\nexit on load 3\n",
        "",
    )


def test_a_lock_renewed_in_child_is_free_in_a_child_forked_while_a_thread_held_it():
    """Each owner's lock, of its kind, is a new one in the child (an owner
    gone meanwhile is passed over); the parent keeps its own."""
    done = run_script(
        """
        import gc, json, os, threading, types
        import _tavik_rt_probe as probe

        class Owner:
            pass

        module, owner, gone = types.ModuleType("owner_module"), Owner(), Owner()
        probe.bind_lock(module, "_lock", True)
        probe.lock_renewed_in_child(owner, "plain", False)
        probe.lock_renewed_in_child(gone, "plain", False)
        del gone
        gc.collect()
        locks = [module._lock, owner.plain]
        held, leave = threading.Event(), threading.Event()

        def hold():
            with locks[0], locks[1]:
                held.set()
                leave.wait()

        thread = threading.Thread(target=hold)
        thread.start()
        held.wait()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            now = [module._lock, owner.plain]
            os.write(write, json.dumps(
                [[type(lock).__name__ for lock in now],
                 [lock.acquire(blocking=False) for lock in now],
                 [a is b for a, b in zip(now, locks)]]).encode())
            os._exit(0)
        os.close(write)
        os.waitpid(pid, 0)
        leave.set()
        thread.join()
        with os.fdopen(read) as child:
            print(child.read())
        print(json.dumps([module._lock is locks[0], owner.plain is locks[1]]))
        """,
        flags=("-W", "ignore::DeprecationWarning"),
    )
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    child, parent = done.stdout.splitlines()
    assert json.loads(child) == [["RLock", "lock"], [True, True], [False, False]]
    assert json.loads(parent) == [True, True]
