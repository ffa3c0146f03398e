"""Whole-file replacement of the toolkit: the new content lands whole or not at
all, through a private temporary file beside the target that is synced to disk
before it is renamed in, its directory synced after; and reading a file that
may vanish meanwhile. A temporary file never outlives its writer for long:
the exit removes those of writes still in flight, and the first write of a
process into a directory removes those there whose writer is gone."""

import hashlib
import logging
import os
import stat
import subprocess

import _tavik_rt_probe as probe
import pytest
from fixtures import file_race
from fixtures.foreign import KINDS, OTHER_UID, refused
from fixtures.script import run_script


def names(directory):
    return sorted(os.listdir(directory))


def test_content_replaces_the_file_through_a_private_temporary_file(tmp_path):
    target = tmp_path / "cache.json"
    target.write_text("old")
    seen = {}

    def fill(f):
        seen["mode"] = stat.S_IMODE(os.fstat(f.fileno()).st_mode)
        seen["during"] = names(tmp_path)
        f.write("沪深\r\n300\n")

    assert probe.replace_file(str(target), fill) is None
    # UTF-8, no newline translation, and only the target left behind.
    assert target.read_bytes() == "沪深\r\n300\n".encode()
    assert names(tmp_path) == ["cache.json"]
    # While written, the content sits in an owner-only file of its own.
    assert seen["mode"] == 0o600
    temporary = [n for n in seen["during"] if n != "cache.json"]
    assert (
        len(temporary) == 1
        and temporary[0].startswith(".cache.json.")
        and temporary[0].endswith(".tmp")
    )


@pytest.mark.parametrize("umask", [0o000, 0o022, 0o277])
@pytest.mark.parametrize("replace", [probe.replace_file, probe.replace_binary_file])
def test_the_file_is_owner_only_before_anything_is_written_whatever_the_umask(
    tmp_path, umask, replace
):
    target = tmp_path / "cache"
    modes = []
    before = os.umask(umask)
    try:
        replace(
            str(target),
            lambda f: modes.append(stat.S_IMODE(os.fstat(f.fileno()).st_mode)),
        )
    finally:
        os.umask(before)
    assert modes == [0o600]
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


@pytest.mark.parametrize(
    "error", [OSError(28, "No space left on device"), KeyboardInterrupt()]
)
def test_a_write_that_dies_halfway_leaves_the_old_file(tmp_path, error):
    target = tmp_path / "cache.json"
    target.write_bytes(b'{"old": 1}')

    def fill(f):
        f.write('{"new":')
        f.flush()
        raise error

    with pytest.raises(type(error)) as raised:
        probe.replace_file(str(target), fill)
    assert raised.value is error
    assert target.read_bytes() == b'{"old": 1}' and names(tmp_path) == ["cache.json"]


def test_a_planted_link_is_replaced_not_followed(tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep")
    target = tmp_path / "cache.json"
    target.symlink_to(victim)
    probe.replace_file(str(target), lambda f: f.write("new"))
    assert victim.read_text() == "keep"
    assert not target.is_symlink() and target.read_text() == "new"


@pytest.mark.parametrize(
    "replace, fill, mode",
    [
        (
            probe.replace_file,
            lambda f: f.write("new"),
            ("w", {"encoding": "utf-8", "newline": ""}),
        ),
        (probe.replace_binary_file, lambda f: f.write(b"new"), ("wb", {})),
    ],
    ids=["text", "binary"],
)
def test_the_file_is_opened_through_the_callers_open(
    tmp_path, monkeypatch, replace, fill, mode
):
    opened = []

    def refusing_open(file, *args, **kwargs):
        opened.append((file, args, kwargs))
        raise PermissionError("refused")

    monkeypatch.setattr(probe, "open", refusing_open, raising=False)
    descriptors = len(os.listdir("/proc/self/fd"))
    with pytest.raises(PermissionError, match="refused"):
        replace(str(tmp_path / "cache.json"), fill)
    [(fd, args, kwargs)] = opened
    assert isinstance(fd, int) and (args[0], kwargs) == (mode[0], mode[1])
    # The descriptor the open never took over is closed, its file removed.
    assert len(os.listdir("/proc/self/fd")) == descriptors
    assert names(tmp_path) == []


def test_a_missing_directory_is_not_created(tmp_path):
    with pytest.raises(FileNotFoundError, match="missing/"):
        probe.replace_file(
            str(tmp_path / "missing" / "cache.json"), lambda f: f.write("x")
        )
    assert names(tmp_path) == []


def test_binary_content_fills_a_private_temporary_file_beside_the_target(tmp_path):
    target = tmp_path / "history.parquet"
    target.write_bytes(b"old")
    seen = {}

    def fill(f):
        # A file object, as to_parquet is given it: no path for the writer
        # to turn into a pathlib.Path.
        seen["mode"] = stat.S_IMODE(os.fstat(f.fileno()).st_mode)
        seen["tmp"] = os.readlink(f"/proc/self/fd/{f.fileno()}")
        seen["binary"] = "b" in f.mode
        f.write(b"new parquet bytes")

    assert probe.replace_binary_file(str(target), fill) is None
    assert target.read_bytes() == b"new parquet bytes"
    assert names(tmp_path) == ["history.parquet"]
    assert seen["mode"] == 0o600 and seen["binary"]
    assert os.path.dirname(seen["tmp"]) == str(tmp_path)
    assert os.path.basename(seen["tmp"]).startswith(".history.parquet.")


def half_then(error):
    def fill(f):
        f.write(b"PAR1 half a fi")
        f.flush()
        raise error

    return fill


@pytest.mark.parametrize("error", [OSError(28, "No space left on device"), KeyError()])
def test_a_binary_write_that_dies_halfway_leaves_the_old_file(tmp_path, error):
    target = tmp_path / "history.parquet"
    target.write_bytes(b"old")
    with pytest.raises(type(error)) as raised:
        probe.replace_binary_file(str(target), half_then(error))
    assert raised.value is error
    assert target.read_bytes() == b"old" and names(tmp_path) == ["history.parquet"]


@pytest.mark.parametrize(
    "replace, write",
    [
        (probe.replace_file, lambda f: f.write("new")),
        (probe.replace_binary_file, lambda f: f.write(b"new")),
    ],
    ids=["text", "binary"],
)
def test_a_failed_sync_leaves_the_old_file(tmp_path, monkeypatch, replace, write):
    target = tmp_path / "cache.json"
    target.write_text("old")
    failure = OSError(5, "Input/output error")
    descriptors = len(os.listdir("/proc/self/fd"))

    def fsync(fd):
        raise failure

    monkeypatch.setattr(os, "fsync", fsync)
    with pytest.raises(OSError) as raised:
        replace(str(target), write)
    assert raised.value is failure
    assert target.read_text() == "old" and names(tmp_path) == ["cache.json"]
    assert len(os.listdir("/proc/self/fd")) == descriptors


@pytest.mark.parametrize(
    "error, raised",
    [
        (None, False),
        # A file system that cannot sync a directory: the rename stands.
        (OSError(22, "Invalid argument"), False),
        (OSError(5, "Input/output error"), True),
    ],
    ids=["synced", "unsupported", "failed"],
)
@pytest.mark.parametrize(
    "replace, write",
    [
        (probe.replace_file, lambda f: f.write("new")),
        (probe.replace_binary_file, lambda f: f.write(b"new")),
    ],
    ids=["text", "binary"],
)
def test_the_directory_is_synced_after_the_rename(
    tmp_path, monkeypatch, replace, write, error, raised
):
    # A bare file name lives in the working directory, which is synced.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "cache.json").write_text("old")
    descriptors = len(os.listdir("/proc/self/fd"))
    synced = []
    real_fsync = os.fsync

    def fsync(fd):
        name = os.readlink(f"/proc/self/fd/{fd}")
        if os.path.isdir(name):
            synced.append((name, (tmp_path / "cache.json").read_text()))
            if error:
                raise error
        real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    if raised:
        with pytest.raises(OSError) as caught:
            replace("cache.json", write)
        assert caught.value is error
    else:
        assert replace("cache.json", write) is None
    # The rename was in the directory when it was synced; an error there
    # leaves the new file in place and no temporary file.
    assert synced == [(str(tmp_path), "new")]
    assert names(tmp_path) == ["cache.json"]
    assert len(os.listdir("/proc/self/fd")) == descriptors


# --- reading back a file that someone else may have placed ---------------------


@pytest.fixture
def probe_logs(caplog):
    caplog.set_level(logging.WARNING, logger="tavik.rt_probe")
    return lambda: [
        r.getMessage() for r in caplog.records if r.name == "tavik.rt_probe"
    ]


@pytest.mark.parametrize("binary", [False, True], ids=["text", "bytes"])
def test_an_own_regular_file_is_read_through_one_descriptor_with_its_identity(
    tmp_path, probe_logs, binary
):
    path = tmp_path / "cache.json"
    path.write_text("沪深300", encoding="utf-8")
    st = os.stat(path)
    descriptors = len(os.listdir("/proc/self/fd"))
    content = "沪深300".encode() if binary else "沪深300"
    assert probe.read_own_file(str(path), binary) == (content, st.st_dev, st.st_ino)
    assert probe.found_at(str(path)) == "own file"
    assert len(os.listdir("/proc/self/fd")) == descriptors and probe_logs() == []


@pytest.mark.parametrize("kind", list(KINDS))
def test_anything_but_an_own_regular_file_is_not_read_and_named_once(
    tmp_path, plant, probe_logs, kind
):
    path = tmp_path / "cache.json"
    plant(path, kind, content='{"planted": 1}')
    descriptors = len(os.listdir("/proc/self/fd"))
    for _ in range(2):
        assert probe.read_own_file(str(path)) is None
        assert probe.found_at(str(path)) == "foreign"
    assert probe_logs() == [refused(path, kind)]
    assert len(os.listdir("/proc/self/fd")) == descriptors


def test_nothing_at_the_path_is_not_read_silently(tmp_path, probe_logs):
    (tmp_path / "file").write_text("x")
    for missing in (tmp_path / "cache.json", tmp_path / "file" / "cache.json"):
        assert probe.read_own_file(str(missing)) is None
        assert probe.found_at(str(missing)) == "nothing"
    assert probe_logs() == []


@pytest.mark.parametrize(
    "owner, found, warning",
    [
        ("this user", "own file", "this user may not open it (Permission denied)"),
        ("another user", "foreign", f"it is {KINDS['other user']}; a cache file"),
        ("nobody: gone", "nothing", None),
    ],
)
def test_a_file_this_user_may_not_open_is_no_file_judged_by_its_owner(
    tmp_path, monkeypatch, probe_logs, owner, found, warning
):
    # A file of mode 0000, or another user's file of mode 0600: the open is
    # refused, and what stands there tells whether a write may replace it.
    path = tmp_path / "cache.json"
    if owner != "nobody: gone":
        path.write_text('{"kept": 1}')
    if owner == "another user":
        os.chown(path, OTHER_UID, OTHER_UID)
    real_open = os.open

    def refusing(file, flags, *args, **kwargs):
        if os.fspath(file) == str(path):
            raise PermissionError(13, "Permission denied", file)
        return real_open(file, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", refusing)
    for _ in range(2):
        assert probe.read_own_file(str(path)) is None
        assert probe.found_at(str(path)) == found
    expected = [] if warning is None else [f"Not reading {path}: {warning}"]
    assert [
        m[: len(e)] for m, e in zip(probe_logs(), expected, strict=True)
    ] == expected


def test_a_read_stops_at_the_limit_of_its_kind(tmp_path, monkeypatch):
    path = tmp_path / "cache.json"
    path.write_bytes(b"0123456789")
    assert probe.read_whole(str(path), 10) == b"0123456789"
    with pytest.raises(ValueError, match="^the file holds 10 bytes, more than the 9 "):
        probe.read_whole(str(path), 9)
    # A huge file is refused by its size, unread.
    os.truncate(path, 1 << 30)
    with pytest.raises(ValueError, match="^the file holds 1073741824 bytes"):
        probe.read_whole(str(path), 1 << 20)
    # One that grows after its size was taken is read no further than one
    # byte past the limit.
    real_fstat = os.fstat

    def small(fd):
        fields = list(real_fstat(fd))
        fields[stat.ST_SIZE] = 5
        return os.stat_result(fields)

    monkeypatch.setattr(os, "fstat", small)
    with pytest.raises(ValueError, match="^the file holds more bytes, more than the 9"):
        probe.read_whole(str(path), 9)
    # One that grew within the limit is read whole.
    os.truncate(path, 0)
    path.write_bytes(b"0123456789")
    assert probe.read_whole(str(path), 10) == b"0123456789"
    assert probe.read_whole(str(path), 1 << 20) == b"0123456789"


def test_a_keyed_digest_covers_the_key_and_the_data_but_its_own_digits(tmp_path):
    def digest(key, data, at=None):
        head = b"".join(b"%d:%s" % (len(p.encode()), p.encode()) for p in key)
        data = bytearray(data)
        if at is not None:
            data[at : at + 64] = b"0" * 64
        return hashlib.sha256(head + b"\n" + bytes(data)).hexdigest()

    data = b"payload tavik-keyed-sha256:" + b"7" * 64 + b" end"
    at = probe.digest_at(data)
    assert data[at - 1 : at] == b":" and data[at : at + 64] == b"7" * 64
    assert probe.keyed_digest(["day cache", "k", "20240105"], data, at) == digest(
        ["day cache", "k", "20240105"], data, at
    )
    assert probe.keyed_digest(["k"], data) == digest(["k"], data)
    # Keys whose parts join alike, and the digits themselves, change nothing
    # but what they should.
    assert probe.keyed_digest(["ab", "c"], data) != probe.keyed_digest(
        ["a", "bc"], data
    )
    other = data[:at] + b"8" * 64 + data[at + 64 :]
    assert probe.keyed_digest(["k"], other, at) == probe.keyed_digest(["k"], data, at)
    assert probe.digest_at(b"no tag here") is None
    assert probe.digest_at(b"tavik-keyed-sha256:" + b"0" * 63) is None


@pytest.mark.parametrize("umask", [0o000, 0o022])
def test_folders_made_on_the_way_are_owner_only_whatever_the_umask(tmp_path, umask):
    (tmp_path / "kept").mkdir(mode=0o755)
    before = os.umask(umask)
    try:
        probe.make_folders(str(tmp_path / "kept" / "a" / "b" / "c"), 0o700)
        probe.make_folders(str(tmp_path / "kept" / "a"), 0o700)  # there already
    finally:
        os.umask(before)
    modes = [
        stat.S_IMODE(os.stat(tmp_path / "kept" / sub).st_mode)
        for sub in ("", "a", "a/b", "a/b/c")
    ]
    assert modes == [0o755, 0o700, 0o700, 0o700]
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        probe.make_folders(str(tmp_path / "file" / "below"), 0o700)


def test_the_identity_of_a_path_is_of_the_link_or_what_it_names(tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    (tmp_path / "link").symlink_to("file")
    (tmp_path / "dangling").symlink_to("gone")

    def identity(name, follow):
        st = (os.stat if follow else os.lstat)(tmp_path / name)
        return (st.st_dev, st.st_ino)

    for name, follow, expected in [
        ("file", True, identity("file", True)),
        ("file", False, identity("file", True)),
        ("link", True, identity("file", True)),
        ("link", False, identity("link", False)),
        ("dangling", True, None),
        ("dangling", False, identity("dangling", False)),
        ("missing", True, None),
        ("missing", False, None),
    ]:
        assert probe.file_id_at(str(tmp_path / name), follow) == expected, (
            name,
            follow,
        )
    with pytest.raises(NotADirectoryError):
        probe.file_id_at(str(tmp_path / "file" / "below"), False)


def test_only_the_file_still_held_as_damaged_is_removed(tmp_path):
    path = tmp_path / "history.parquet"
    path.write_bytes(b"damaged")
    with open(path, "rb") as damaged:
        # Another process has put a good file in its place since.
        (tmp_path / "new").write_bytes(b"good")
        os.replace(tmp_path / "new", path)
        assert probe.remove_if_same(str(path), damaged) is False
    assert path.read_bytes() == b"good"

    with open(path, "rb") as good:
        assert probe.remove_if_same(str(path), good) is True
        assert names(tmp_path) == []
        assert probe.remove_if_same(str(path), good) is False


# --- temporary files whose writer is gone --------------------------------------


def temporaries(directory):
    return [n for n in names(directory) if n.endswith(".tmp")]


def test_a_write_stopped_by_the_exit_leaves_no_temporary_file(markets, monkeypatch):
    # A daemon thread stores the raw index history and stalls halfway through
    # the Parquet file; the script ends normally meanwhile.
    store = file_race.RawHistory(markets, None, monkeypatch.setattr)
    store.write("a")
    directory = os.path.dirname(store.path)
    proc = run_script(
        f"""
        import os, sys, threading, time
        sys.path.insert(0, {os.path.dirname(file_race.__file__)!r})
        import file_race
        from tavik import markets

        stalled = threading.Event()
        file_race.stalled = lambda: (stalled.set(), time.sleep(600))
        store = file_race.RawHistory(markets, None, setattr)
        store.stall(setattr)
        threading.Thread(target=store.write, args=("b",), daemon=True).start()
        print(stalled.wait(60), len([n for n in os.listdir({directory!r}) if n.endswith(".tmp")]))
        """
    )
    assert (proc.returncode, proc.stdout) == (0, "True 1\n"), proc.stderr
    assert names(directory) == [os.path.basename(store.path)]
    assert store.read() == "a"


def write_in_a_new_process(path, text, prefix=()):
    """One replace_file of `path` by a process of its own, whose command line
    is led by `prefix` when one is given."""
    proc = run_script(
        """
        import sys
        import _tavik_rt_probe as probe

        probe.replace_file(sys.argv[1], lambda f: f.write(sys.argv[2]))
        """,
        str(path),
        text,
        prefix=prefix,
    )
    assert proc.returncode == 0, proc.stderr


def test_writes_remove_the_temporary_file_of_a_killed_writer_not_a_live_one(
    markets, tmp_path
):
    other = tmp_path / "other.json"
    writer = file_race.spawn("stall", "YAML export", "b", tmp_path)
    try:
        file_race.first_line(writer, "stalled")
        [left] = temporaries(tmp_path)
        assert left.startswith(".csi300.yaml.")
        write_in_a_new_process(other, "1")
        for text in "23":
            probe.replace_file(str(other), lambda f, text=text: f.write(text))
        assert temporaries(tmp_path) == [left]  # its writer is still at work
    finally:
        writer.kill()
        writer.communicate(timeout=60)
    # The first write of a process looks, and so do its later writes: they
    # go on from where the one before stopped, from the start after the end.
    write_in_a_new_process(other, "4")
    assert names(tmp_path) == ["other.json"] and other.read_text() == "4"
    (tmp_path / left).write_text("left again")
    for text in "56":
        probe.replace_file(str(other), lambda f, text=text: f.write(text))
    assert names(tmp_path) == ["other.json"] and other.read_text() == "6"


def test_a_write_judges_a_bounded_number_of_writers(tmp_path):
    seen = []
    probe.replace_file(
        str(tmp_path / "a.json"), lambda f: seen.extend(temporaries(tmp_path))
    )
    [own] = seen
    pid, start, space = own.split(".")[3].split("-")
    # Twenty earlier processes that had this process's id, each with a
    # temporary file: each write judges four writers (a `kill` and a read of
    # /proc each), and the next write goes on where it stopped.
    for i in range(20):
        earlier = f"{pid}-{int(start) - 1 - i}-{space}"
        (tmp_path / f".b{i}.json.{earlier}.k3j4h5g{i % 10}.tmp").write_text("x")
    left = []
    for _ in range(5):
        probe.replace_file(str(tmp_path / "a.json"), lambda f: f.write("new"))
        left.append(len(temporaries(tmp_path)))
    assert left == [16, 12, 8, 4, 0]
    # Many files of one writer: judged once.
    earlier = f"{pid}-{int(start) - 1}-{space}"
    for i in range(15):
        (tmp_path / f".c{i}.json.{earlier}.k3j4h5g{i % 10}.tmp").write_text("x")
    probe.replace_file(str(tmp_path / "a.json"), lambda f: f.write("new"))
    assert temporaries(tmp_path) == []


def test_a_write_judges_temporary_files_by_the_writer_their_name_tells(tmp_path):
    seen = []
    (tmp_path / "own").mkdir()
    probe.replace_file(
        str(tmp_path / "own" / "a.json"),
        lambda f: seen.extend(names(tmp_path / "own")),
    )
    # This process's own temporary file: ".a.json.<pid>-<start>-<space>.<random>.tmp"
    [own] = seen
    pid, start, space = own.split(".")[3].split("-")
    assert (int(pid), len(space)) == (os.getpid(), 16)
    ended = subprocess.Popen(["true"])
    ended.wait()
    elsewhere = f"{int(space, 16) ^ 1:016x}"
    kept = {
        # Another write of this process, maybe on another thread.
        f".a.json.{pid}-{start}-{space}.k3j4h5g6.tmp": True,
        # A process that has ended, and an earlier one that had this id.
        f".a.json.{ended.pid}-{start}-{space}.k3j4h5g6.tmp": False,
        f".b.csv.{pid}-{int(start) - 1}-{space}.k3j4h5g6.tmp": False,
        # Another machine, container, time namespace or boot: an id or a start
        # time says nothing there.
        f".a.json.{ended.pid}-{start}-{elsewhere}.k3j4h5g6.tmp": True,
        # Names that tell no writer.
        ".a.json.k3j4h5g6.tmp": True,
        f".{ended.pid}-{start}-{space}.k3j4h5g6.tmp": True,
        f".a.json.{ended.pid}-{start}-{space}.k3j4h5.tmp": True,
        "notes.tmp": True,
    }
    for name in kept:
        (tmp_path / name).write_text("x")
    probe.replace_file(str(tmp_path / "a.json"), lambda f: f.write("new"))
    assert names(tmp_path) == sorted(
        ["a.json", "own", *(n for n, keep in kept.items() if keep)]
    )


# A boot-time offset of one day: /proc shows every start time a day later.
NEW_TIME_NAMESPACE = ["unshare", "--time", "--boottime", "86400"]


def time_namespaces():
    """Whether this process may start one in a time namespace of its own."""
    try:
        return (
            subprocess.run(
                NEW_TIME_NAMESPACE + ["true"],
                capture_output=True,
                timeout=60,
                check=False,
            ).returncode
            == 0
        )
    except OSError:
        return False


@pytest.mark.skipif(
    not time_namespaces(),
    reason="starting a process in a new time namespace (unshare --time) needs "
    "root and a kernel with time namespaces",
)
@pytest.mark.parametrize("paused_inside", [True, False], ids=["inside", "outside"])
def test_a_paused_writer_in_another_time_namespace_keeps_its_temporary_file(
    tmp_path, paused_inside
):
    inside, outside = NEW_TIME_NAMESPACE, ()
    writer = file_race.spawn(
        "pause",
        "YAML export",
        "b",
        tmp_path,
        prefix=inside if paused_inside else outside,
    )
    try:
        file_race.first_line(writer, "paused")
        [left] = temporaries(tmp_path)
        write_in_a_new_process(
            tmp_path / "other.json", "1", prefix=outside if paused_inside else inside
        )
        assert temporaries(tmp_path) == [left]
        writer.stdin.write("go\n")
        writer.stdin.flush()
        _, err = writer.communicate(timeout=60)
        assert writer.returncode == 0, err
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.communicate(timeout=60)
    assert names(tmp_path) == ["csi300.yaml", "other.json"]
    store = file_race.YamlExport(None, str(tmp_path), None)
    assert store.read() == "b"


def test_a_forked_child_leaves_the_writes_of_its_parent_alone(tmp_path):
    # The parent forks while a thread of its own is writing; the child exits
    # normally, and the parent's write still lands.
    proc = run_script(
        """
        import os, sys, threading
        import _tavik_rt_probe as probe

        target = os.path.join(sys.argv[1], "cache.json")
        writing, go_on = threading.Event(), threading.Event()

        def fill(f):
            f.write("new")
            writing.set()
            go_on.wait(60)

        thread = threading.Thread(target=probe.replace_file, args=(target, fill))
        thread.start()
        writing.wait(60)
        child = os.fork()
        if child == 0:
            sys.exit(0)
        os.waitpid(child, 0)
        go_on.set()
        thread.join()
        print(open(target).read(), os.listdir(sys.argv[1]))
        """,
        str(tmp_path),
    )
    assert (proc.returncode, proc.stdout) == (0, "new ['cache.json']\n"), proc.stderr
