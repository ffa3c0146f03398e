"""ProcessHooks: what packages change in the process while they are imported
(signal handlers, exception hooks, warnings filters) is put back afterwards,
and no signal handler of theirs is live even while they are imported."""

import signal
import sys
import threading
import warnings

import _tavik_rt_probe as probe
import pytest


def handler(*args):
    pass


class Failed(Exception):
    pass


@pytest.mark.parametrize("ending", [None, Failed, KeyboardInterrupt])
def test_what_a_package_changes_is_put_back_with_the_importers_own_filters(ending):
    seen = {}

    def package_import():
        seen["answered"] = signal.signal(signal.SIGINT, handler)
        seen["live"] = signal.getsignal(signal.SIGINT)
        # A package may keep the function under a name of its own.
        seen["kept"] = signal.signal
        signal.signal(signal.SIGTERM, handler)
        worker = threading.Thread(
            target=lambda: seen.setdefault("worker", _raised(signal.signal))
        )
        worker.start()
        worker.join()
        sys.excepthook = handler
        threading.excepthook = handler
        warnings.filterwarnings("module")
        if ending:
            raise ending

    before = {
        "sigint": signal.getsignal(signal.SIGINT),
        "sigterm": signal.getsignal(signal.SIGTERM),
        "filters": list(warnings.filters),
        "excepthook": sys.excepthook,
        "threading": threading.excepthook,
        "signal": signal.signal,
    }
    own = {"action": "ignore", "category": ResourceWarning, "message": "unclosed"}
    if ending:
        with pytest.raises(ending):
            probe.within_process_hooks(package_import, [own])
    else:
        probe.within_process_hooks(package_import, [own])

    assert seen["answered"] is seen["live"] is before["sigint"]
    # Off the main thread signal.signal refuses, as it always does.
    assert isinstance(seen["worker"], ValueError)
    assert signal.getsignal(signal.SIGINT) is before["sigint"]
    assert signal.getsignal(signal.SIGTERM) is before["sigterm"]
    assert signal.signal is before["signal"]
    assert (sys.excepthook, threading.excepthook) == (
        before["excepthook"],
        before["threading"],
    )
    assert warnings.filters == [
        ("ignore", warnings.filters[0][1], ResourceWarning, None, 0),
        *before["filters"],
    ]
    assert warnings.filters[0][1].pattern == "unclosed"
    # Kept past the import, the function installs handlers again.
    try:
        seen["kept"](signal.SIGINT, handler)
        assert signal.getsignal(signal.SIGINT) is handler
    finally:
        signal.signal(signal.SIGINT, before["sigint"])


def _raised(function):
    try:
        function(signal.SIGINT, handler)
    except ValueError as e:
        return e
    return None
