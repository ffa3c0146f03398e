"""Fixtures of the download engine's tests: a UTC clock seen through the
module's `datetime` (tests/fixtures/download_manager.py)."""

from fixtures.download_manager import clock  # noqa: F401
