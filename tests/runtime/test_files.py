"""Whole-file replacement of the toolkit: the new content lands whole or not at
all, through a private temporary file beside the target."""

import os
import stat

import _tavik_rt_probe as probe
import pytest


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


def test_the_file_is_opened_through_the_callers_open(tmp_path, monkeypatch):
    opened = []

    def refusing_open(file, *args, **kwargs):
        opened.append((file, args, kwargs))
        raise PermissionError("refused")

    monkeypatch.setattr(probe, "open", refusing_open, raising=False)
    descriptors = len(os.listdir("/proc/self/fd"))
    with pytest.raises(PermissionError, match="refused"):
        probe.replace_file(str(tmp_path / "cache.json"), lambda f: f.write("new"))
    [(fd, args, kwargs)] = opened
    assert (
        isinstance(fd, int)
        and args == ("w",)
        and kwargs == {"encoding": "utf-8", "newline": ""}
    )
    # The descriptor the open never took over is closed, its file removed.
    assert len(os.listdir("/proc/self/fd")) == descriptors
    assert names(tmp_path) == []


def test_a_missing_directory_is_not_created(tmp_path):
    with pytest.raises(FileNotFoundError):
        probe.replace_file(
            str(tmp_path / "missing" / "cache.json"), lambda f: f.write("x")
        )
    assert names(tmp_path) == []
