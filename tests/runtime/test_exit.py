"""Threads ended by force while inside module code. CPython 3.12 ends a thread
that asks for the GIL during finalization (a daemon thread at the interpreter's
exit) with pthread_exit, which unwinds its stack by force. Each scenario is a
script run in a process of its own: what matters is how that process ends."""

import struct

from fixtures.script import run_script

import tavik.markets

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
    # talib shuts its library down in an exit hook, which the interpreter
    # runs while daemon threads still run: a call after it raises talib's
    # RuntimeError (as the same call written in Python does), and the
    # thread's traceback, still being written to stderr when finalization
    # begins, leaves stderr's lock with a thread CPython ends, on which
    # CPython aborts the process. The hook goes, so that the threads are
    # inside their calls, not writing tracebacks, when the interpreter ends.
    proc = run_script(
        """
        import atexit, threading, time
        import numpy as np, pandas as pd, talib
        import tavik.markets as m

        atexit.unregister(talib._ta_shutdown)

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
    # Nothing on stderr: no thread's call ended in an exception at the exit.
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "True\n", "")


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


# --- the personality routines of the built module ---------------------------


def _leb128(data, pos, signed):
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    if signed and byte & 0x40:
        value -= 1 << shift
    return value, pos


# DWARF pointer forms of an exception frame: size and signedness per format.
_POINTER_FORMS = {
    0x00: "<Q",
    0x02: "<H",
    0x03: "<I",
    0x04: "<Q",
    0x0A: "<h",
    0x0B: "<i",
    0x0C: "<q",
}


def personality_routines(path):
    """(name, imported) of the routine every CIE of the shared object at
    `path` names as its personality: the pointer read out of .eh_frame, and
    followed through its slot to the dynamic relocation that fills it in."""
    with open(path, "rb") as f:
        elf = f.read()
    assert elf[:6] == b"\x7fELF\x02\x01", "a 64-bit little-endian ELF file"
    (shoff,) = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 0x3A)
    sections = [
        struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize)
        for i in range(shnum)
    ]
    names_at = sections[shstrndx][4]

    def name_of(section):
        start = names_at + section[0]
        return elf[start : elf.index(b"\0", start)].decode()

    by_name = {name_of(s): s for s in sections}
    dynsym, dynstr = by_name[".dynsym"], by_name[".dynstr"]

    def symbol(index):
        name, _info, _other, shndx = struct.unpack_from(
            "<IBBH", elf, dynsym[4] + index * 24
        )
        start = dynstr[4] + name
        return elf[start : elf.index(b"\0", start)].decode(), shndx == 0

    relocations = {}
    for s in sections:
        if s[1] == 4:  # SHT_RELA
            for at in range(s[4], s[4] + s[5], 24):
                offset, info, _addend = struct.unpack_from("<QQq", elf, at)
                relocations[offset] = (info & 0xFFFFFFFF, info >> 32)

    def filled_in(address):
        kind, index = relocations[address]
        if kind == 8:  # R_X86_64_RELATIVE: an address inside the object
            return None, False
        return symbol(index)

    eh = by_name[".eh_frame"]
    data, base = elf[eh[4] : eh[4] + eh[5]], eh[3]
    found = set()
    pos = 0
    while pos < len(data):
        (length,) = struct.unpack_from("<I", data, pos)
        if length == 0:
            break
        assert length != 0xFFFFFFFF, "64-bit DWARF in .eh_frame"
        start = pos + 4
        (cie_id,) = struct.unpack_from("<I", data, start)
        pos = start + length
        if cie_id != 0:
            continue  # an FDE
        version, at = data[start + 4], start + 5
        augmentation = data[at : data.index(b"\0", at)].decode()
        at += len(augmentation) + 1
        _, at = _leb128(data, at, False)  # code alignment
        _, at = _leb128(data, at, True)  # data alignment
        if version == 1:
            at += 1  # return address register
        else:
            _, at = _leb128(data, at, False)
        if not augmentation.startswith("z") or "P" not in augmentation:
            continue
        _, at = _leb128(data, at, False)  # augmentation length
        for letter in augmentation[1:]:
            if letter in "LR":
                at += 1
            elif letter == "P":
                encoding = data[at]
                at += 1
                form = _POINTER_FORMS[encoding & 0x0F]
                (value,) = struct.unpack_from(form, data, at)
                field = base + at
                if encoding & 0x70 == 0x10:  # pc-relative
                    value = (field + value) & (2**64 - 1)
                elif encoding & 0x70 != 0:
                    raise AssertionError(f"personality encoding {encoding:#x}")
                if encoding & 0x80:  # through a slot the loader fills in
                    found.add(filled_in(value))
                elif encoding & 0x70 == 0:
                    found.add(filled_in(field))
                else:
                    found.add((None, False))
                break
    return found


def test_every_frame_of_the_built_module_unwinds_through_a_wrapped_routine():
    # A frame whose personality routine is the imported one (the C++ routine
    # or the C one, __gcc_personality_v0, which the compiler gives to frames
    # with clean-ups only) would run its clean-ups on a thread ended without
    # the GIL. The wrappers are the only routines the module defines itself:
    # the C++ runtime is linked as a shared library.
    routines = personality_routines(tavik.markets.__file__)
    assert routines, "no frame with a personality routine was read"
    imported = sorted(name for name, is_import in routines if is_import)
    assert imported == [], f"frames unwind through {imported} unwrapped"
