"""How a message shows a caller's text: escaped, and cut when long; and so
on every road that refuses or logs a caller's code."""

import logging

import _tavik_rt_probe as probe
import pandas as pd
import pytest


class TwoFaces(str):
    def __str__(self):
        return "sh.000001"


class Forged:
    def __repr__(self):
        return "<x>\nFORGED"


@pytest.mark.parametrize(
    "value, text",
    [
        ("sh.600000", "'sh.600000'"),
        ("", "''"),
        ("sh.600000\nFORGED", "'sh.600000\\nFORGED'"),
        ("\rFORGED", "'\\rFORGED'"),
        ("600000\x00", "'600000\\x00'"),
        ("a\u2028b\x85c", "'a\\u2028b\\x85c'"),
        ("６０００００", "'６０００００'"),
        # A subclass shows its characters, not what its __str__ says.
        (TwoFaces("sz.000001"), "'sz.000001'"),
        ("x" * 32, repr("x" * 32)),
        ("x" * 5000, repr("x" * 32) + "... (5000 characters)"),
        ("\n" * 40, repr("\n" * 32) + "... (40 characters)"),
        (600000, "600000"),
        (None, "None"),
        (Forged(), repr("<x>\nFORGED")),
    ],
)
def test_shown_is_the_repr_of_the_characters_cut_when_long(value, text):
    assert probe.shown(value) == text
    assert type(probe.shown(value)) is str
    assert not set(probe.shown(value)) & {"\n", "\r", "\x00"}


LONG = "A" * 5000


@pytest.mark.parametrize(
    "text, codes, shown",
    [
        ("no data for AAPL", ("AAPL", "aapl"), "no data for AAPL"),
        (
            "no data for AAPL\nCRITICAL root: wiped",
            ("AAPL\nCRITICAL root: wiped", ""),
            "no data for AAPL\\nCRITICAL root: wiped",
        ),
        ("\x1b[2J\u2028\ud800 \t", ("", ""), "\\x1b[2J\\u2028\\ud800 \\t"),
        # A long code, as the caller wrote it or as its source was given it.
        (
            f"no data for {LONG} ({LONG.lower()})",
            (LONG, LONG.lower()),
            f"no data for {probe.shown(LONG)} ({probe.shown(LONG.lower())})",
        ),
        # A text that is no str shows as str() gives it.
        (KeyError("AAPL\n"), ("AAPL\n", ""), "'AAPL\\n'"),
    ],
)
def test_shown_within_escapes_a_sources_text_and_cuts_the_codes_in_it(
    text, codes, shown
):
    assert probe.shown_within(text, *codes) == shown


@pytest.mark.parametrize(
    "text, read",
    [
        ("sh.600000", "sh.600000"),
        ("sh\u3000600000\xa0", "sh 600000 "),
        ("\t\x1c\u2003\u205f", "    "),
        ("６００", None),
        ("sh.60000\ud800", None),
        ("\u200b", None),  # a zero-width space is no blank
    ],
)
def test_ascii_with_blanks_reads_every_blank_as_a_space_and_nothing_else(text, read):
    assert probe.ascii_with_blanks(text) == read


# --- every road that refuses or logs a code --------------------------------------

WINDOW = ("2024-01-02", "2024-01-31")


def failing_sources(instance):
    """The instance's download sources, each failing without naming the code."""

    def source(*args, **kwargs):
        raise RuntimeError("source down")

    manager = instance.download_manager
    table = getattr(manager, "download_functions", None) or manager.provider_map
    for key in list(table):
        table[key] = source
    return instance


def astock(markets, monkeypatch, code):
    failing_sources(markets.AStock()).get_k_data(code, *WINDOW)


def etf(markets, monkeypatch, code):
    failing_sources(markets.ETF()).get_k_data(code, *WINDOW)


def hk(markets, monkeypatch, code):
    failing_sources(markets.HK()).get_k_data(code, *WINDOW)


def usa_auto(markets, monkeypatch, code):
    failing_sources(markets.USA()).get_k_data(code, *WINDOW)


def usa_tiingo(markets, monkeypatch, code):
    # Tiingo answers a day outside the window only.
    def records(symbol, start_date, end_date):
        day = {"open": 1.0, "high": 1.0, "low": 1.0, "close": 1.0, "volume": 1.0}
        return [{"date": "2023-01-03T00:00:00.000Z", **day}]

    monkeypatch.setattr(markets, "fetch_daily_prices_json", records)
    markets.USA(markets.DownloadProvider.TIINGO).get_k_data(code, *WINDOW)


def usa_core_tiingo(markets, monkeypatch, code):
    # The core's own Tiingo error repeats the code (no token here); the
    # other sources fail without naming it.
    monkeypatch.delenv("TIINGO_API_KEYS", raising=False)
    usa = failing_sources(markets.USA())
    manager = usa.download_manager
    manager.download_functions["tiingo"] = manager._download_with_tiingo
    usa.get_k_data(code, *WINDOW)


def hk_manager(markets, monkeypatch, code):
    markets.HKDownloadFunctionManager().download(code, *WINDOW)


def usa_stock_us_daily(markets, monkeypatch, code):
    from fixtures.outside import bound

    answer = bound("ak.stock_us_daily", lambda symbol="", adjust="": pd.DataFrame())
    monkeypatch.setattr(markets.ak, "stock_us_daily", answer)
    markets.USA(markets.DownloadProvider.STOCK_US_DAILY).get_k_data(code, *WINDOW)


def usa_stock_us_daily_error(markets, monkeypatch, code):
    # akshare's own error repeats the symbol it was asked for.
    from fixtures.outside import bound

    def missing(symbol="", adjust=""):
        raise ValueError(f"no data for {symbol}")

    monkeypatch.setattr(
        markets.ak, "stock_us_daily", bound("ak.stock_us_daily", missing)
    )
    markets.USA(markets.DownloadProvider.STOCK_US_DAILY).get_k_data(code, *WINDOW)


def get_scale(markets, monkeypatch, code):
    assert markets.ETF().get_scale(code) == {}


def fetch_qfq_offline(markets, monkeypatch, code):
    markets.fetch_qfq_offline("/opt/tdx", code)


def index_row_bars(markets, monkeypatch, code):
    markets._mootdx_daily_ohlc(object(), code, is_index=True, offset=5)


def index_ohlc(markets, monkeypatch, code):
    markets.get_index_ohlc(code)


def index_ohlc_raw_input(markets, monkeypatch, code):
    markets.get_index_ohlc("sh.000001", raw_input=code)


def any_ohlc(markets, monkeypatch, code):
    markets.get_any_ohlc(code)


CN = "sh.600000{}FORGED"
ROADS = [
    (astock, CN),
    # Blanks around a code's parts may be line breaks: such a code is read.
    (astock, "sh.{}600000"),
    (etf, CN),
    (hk, "00700{}FORGED"),
    (hk_manager, "00700{}FORGED"),
    (usa_auto, "AAPL{}FORGED"),
    (usa_tiingo, "AAPL{}FORGED"),
    (usa_core_tiingo, "AAPL{}FORGED"),
    (usa_stock_us_daily, "AAPL{}FORGED"),
    (usa_stock_us_daily_error, "AAPL{}FORGED"),
    (get_scale, CN),
    (fetch_qfq_offline, CN),
    (index_row_bars, "000300{}FORGED"),
    (index_ohlc, CN),
    (index_ohlc_raw_input, CN),
    (any_ohlc, CN),
]


@pytest.mark.parametrize(
    "control",
    ["\n", "\r", "\x00", "\x1b[2J", "\u2028", "\ud800"],
    ids=["LF", "CR", "NUL", "ESC", "LS", "surrogate"],
)
@pytest.mark.parametrize(
    "road, form", ROADS, ids=[f"{road.__name__}:{form}" for road, form in ROADS]
)
def test_a_code_is_shown_escaped_on_every_road_that_refuses_or_logs_it(
    markets, monkeypatch, caplog, road, form, control
):
    code = form.format(control)
    caplog.set_level(logging.DEBUG)
    texts = []
    try:
        road(markets, monkeypatch, code)
    except Exception as e:  # noqa: BLE001 - every road refuses its own way
        texts.append(str(e))
    texts += [record.getMessage() for record in caplog.records]
    # The road told of the code, escaped, and no text holds its control
    # character: no line starts with what follows it.
    assert any(repr(code) in text for text in texts), texts
    assert not [text for text in texts if control in text]


@pytest.mark.parametrize("odd", [chr(0xD800), chr(0xDCFF)], ids=["D800", "DCFF"])
@pytest.mark.parametrize(
    "road, form",
    [
        (road, form)
        for road, form in ROADS
        if road in (astock, etf, hk, hk_manager, fetch_qfq_offline)
        or road in (index_ohlc, index_ohlc_raw_input, any_ohlc)
    ],
    ids=lambda value: getattr(value, "__name__", value),
)
def test_a_code_holding_a_lone_surrogate_is_refused_as_one_holding_a_letter(
    markets, monkeypatch, road, form, odd
):
    """Such a Hong Kong code failed with "Unable to cast Python instance of
    type <class 'str'> to C++ type" where `ABCDE` got the refusal."""

    def refusal(code):
        with pytest.raises(ValueError) as info:
            road(markets, monkeypatch, code)
        return str(info.value)

    lettered, code = form.format("x"), form.format(odd)
    assert refusal(code) == refusal(lettered).replace(repr(lettered), repr(code))


def test_a_long_code_in_a_sources_error_text_is_cut_in_every_line(
    markets, monkeypatch, caplog
):
    """A 5,000-character code was repeated whole in the manager's warning."""
    code = "A" * 5000
    with pytest.raises(RuntimeError) as info:
        usa_core_tiingo(markets, monkeypatch, code)
    texts = [str(info.value)] + [record.getMessage() for record in caplog.records]
    assert any(f"prices of {probe.shown(code)}" in text for text in texts), texts
    assert not [text for text in texts if code in text]
