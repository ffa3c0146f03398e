"""Fixtures of the constituent-list tests (tests/fixtures/constituent_fakes.py)."""

from fixtures.constituent_fakes import fake_ak, fake_bs, root_logs, tmp_cache  # noqa: F401
