"""The table of what the outside packages change in the process while they
are imported, which the load undoes: each package the load imports, imported
alone in a fresh process, changes exactly what the table lists under the
modules it imports, through the module that the table names as its maker."""

import json
from concurrent.futures import ThreadPoolExecutor

import _tavik_rt_probe as probe
from fixtures.script import (
    PROCESSES_AT_ONCE,
    fresh_home,
    rounds_of,
    run_script,
    time_out_of,
)

# What the load imports, the standard library aside.
DEPENDENCIES = [
    "yaml",
    "pandas",
    "numpy",
    "akshare",
    "baostock",
    "efinance",
    "mootdx2",
    "mootdx2.quotes",
    "mootdx2.consts",
    "yfinance",
    "talib",
]

# Imports argv[1] with an IPython shell running, recording each change with
# the module whose top-level code makes it; answers the changes as rows of
# the table, the makers of the table it imported and what changed that no
# row accounts for.
RECORD = """
    import builtins, json, signal, sys, threading, warnings
    from IPython.core.interactiveshell import InteractiveShell

    dependency, table = sys.argv[1], json.loads(sys.argv[2])
    shell = InteractiveShell.instance()

    def maker():
        frame = sys._getframe(2)
        while frame and frame.f_code.co_name != "<module>":
            frame = frame.f_back
        return frame and frame.f_globals.get("__name__")

    def name(obj):
        return f"{obj.__module__}:{obj.__qualname__}"

    def pattern(compiled):
        return compiled.pattern if compiled else ""

    seen = {kind: [] for kind in table}
    # Each filter added, with the entry it went in as: one added inside
    # warnings.catch_warnings() is gone when the block ends.
    added = []
    add_filter = warnings._add_filter
    def recorded_add_filter(*item, append):
        action, message, category, module, lineno = item
        row = [maker(), action, pattern(message), name(category), pattern(module)]
        add_filter(*item, append=append)
        added.append((row, warnings.filters[-1 if append else 0]))
    warnings._add_filter = recorded_add_filter
    install = signal.signal
    def recorded_signal(signalnum, handler):
        seen["handlers"].append([maker(), int(signalnum), name(handler)])
        return install(signalnum, handler)
    signal.signal = recorded_signal
    register = shell.events.register
    def recorded_register(event, function):
        by = maker()
        registrar = function.__qualname__.split(".<locals>.")[0]
        made = getattr(sys.modules[by], registrar).__code__.co_consts
        seen["callbacks"].append([by, registrar if function.__code__ in made else "?"])
        return register(event, function)
    shell.events.register = recorded_register
    do_import = builtins.__import__
    def recorded_import(module, *args, **kwargs):
        caller = sys._getframe(1).f_globals.get("__name__", "")
        if module.split(".")[0] == "IPython" != caller.split(".")[0]:
            seen["lookups"].append([maker(), module])
        return do_import(module, *args, **kwargs)
    builtins.__import__ = recorded_import

    hooks = {"sys:excepthook": sys, "sys:unraisablehook": sys, "threading:excepthook": threading}
    def state():
        return ([signal.getsignal(s) for s in signal.valid_signals()],
                {hook: getattr(owner, hook.split(":")[1]) for hook, owner in hooks.items()},
                list(warnings.filters),
                {event: list(found) for event, found in shell.events.callbacks.items()})
    makers = {row[0] for rows in table.values() for row in rows}
    loaded = set(sys.modules)
    handlers, hooks_before, filters, callbacks = state()

    __import__(dependency)

    builtins.__import__ = do_import
    now = state()
    seen["filters"] = [row for row, entry in added if any(entry is f for f in now[2])]
    unaccounted = []
    for hook, value in now[1].items():
        if value is hooks_before[hook]:
            continue
        rows = [row for row in table["hooks"] if row[1] == hook and row[0] in sys.modules
                and value is getattr(sys.modules[row[0]], row[2])
                and getattr(sys.modules[row[0]], row[3]) is hooks_before[hook]]
        seen["hooks"] += rows or [[None, hook, name(value), ""]]
    recorded = [row[1:] for row in seen["filters"]]
    unaccounted += [str(f) for f in now[2] if f not in filters
                    and [f[0], pattern(f[1]), name(f[2]), pattern(f[3])] not in recorded]
    unaccounted += [str(h) for h, before in zip(now[0], handlers) if h is not before
                    and [name(h)] not in [row[2:] for row in seen["handlers"]]]
    unaccounted += [str(c) for event, found in now[3].items() for c in found
                    if c not in callbacks[event] and len(seen["callbacks"]) == 0]
    print(json.dumps({"changes": seen, "makers": sorted(makers & set(sys.modules) - loaded),
                      "unaccounted": unaccounted}))
    """


@time_out_of(rounds_of(len(DEPENDENCIES)))
def test_each_dependency_alone_changes_what_the_table_lists(tmp_path):
    table = probe.import_changes()

    def imported_alone(dependency):
        env = fresh_home(tmp_path / dependency)
        done = run_script(RECORD, dependency, json.dumps(table), env=env)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.splitlines()[-1])

    with ThreadPoolExecutor(PROCESSES_AT_ONCE) as pool:
        found = dict(zip(DEPENDENCIES, pool.map(imported_alone, DEPENDENCIES)))
    for dependency, seen in found.items():
        assert seen["unaccounted"] == [], dependency
        for kind, rows in table.items():
            listed = {tuple(row) for row in rows if row[0] in seen["makers"]}
            assert {tuple(row) for row in seen["changes"][kind]} == listed, (
                dependency,
                kind,
            )
    # Every row is made by one of the imports.
    assert {row[0] for rows in table.values() for row in rows} <= {
        maker for seen in found.values() for maker in seen["makers"]
    }
