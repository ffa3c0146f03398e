"""ModuleInit: what a module's top level registers with the process."""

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
