"""Tests of tavik.central_hub, tavik.offline and tavik.exceptions."""

import socket

import pytest
from tavik.exceptions import TavikError, TavikParamError

from tavik import central_hub, offline


@pytest.fixture
def no_network(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("network access attempted")

    monkeypatch.setattr(socket.socket, "connect", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)


@pytest.mark.parametrize("url", [None, "", "https://central.example.invalid"])
def test_central_hub_answers_none_with_the_callers_keywords(
    monkeypatch, no_network, url
):
    if url is None:
        monkeypatch.delenv("TAVIK_CENTRAL_URL", raising=False)
    else:
        monkeypatch.setenv("TAVIK_CENTRAL_URL", url)
    assert central_hub.central_url() == (url or None)
    assert (
        central_hub.fetch_market_indices_from_central_hub(
            market="cn", as_of_date=None, refresh_cache=False, use_snapshot=True
        )
        is None
    )
    assert (
        central_hub.fetch_market_overview_from_central_hub(
            include_global=True,
            include_hk=False,
            as_of_date="2024-06-12",
            refresh_cache=True,
            use_snapshot=False,
        )
        is None
    )
    assert (
        central_hub.fetch_market_history_from_central_hub(
            days=10, market="jp", refresh_cache=False
        )
        is None
    )


@pytest.mark.parametrize(
    "value, expected",
    [(None, None), ("", None), ("  ", None), ("/srv/tdx", "/srv/tdx")],
)
def test_tdx_dir_comes_from_the_environment(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("MOOTDX2_TDX_DIR", raising=False)
    else:
        monkeypatch.setenv("MOOTDX2_TDX_DIR", value)
    # Called on the class itself, without arguments.
    assert offline.TdxPathResolver.resolve_tdx_dir() == expected


def test_param_error_is_a_value_error_of_the_package():
    err = TavikParamError("起始日期 2024-05-01 不能晚于结束日期 2024-04-01")
    assert isinstance(err, ValueError) and isinstance(err, TavikError)
    assert str(err) == "起始日期 2024-05-01 不能晚于结束日期 2024-04-01"
