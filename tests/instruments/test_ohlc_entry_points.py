"""get_index_ohlc, get_any_ohlc and is_worth_saving: argument checks and
normalisation in front of tavik.core, which is replaced by a recorder."""

import inspect
from types import SimpleNamespace

import pytest
from fixtures.codes import EMPTY, FORMS, contradicts, invalid, listed, odd, refused
from tavik.core import DownloadProvider, Period
from tavik.exceptions import TavikParamError

from tavik import core

INDEX_KWARGS = [
    "start_date",
    "end_date",
    "period",
    "download_provider",
    "raw_input",
    "skip_central_http",
    "prefer_local",
]


@pytest.fixture
def calls(monkeypatch):
    """tavik.core's fetchers answer a marker and record their calls; the
    validators still check, but record what they were given."""
    record = SimpleNamespace(index=[], stock=[], validated=[])
    answer = object()

    def get_index_ohlc(*args, **kwargs):
        record.index.append((args, kwargs))
        return answer

    def get_stock_ohlc(*args, **kwargs):
        record.stock.append((args, kwargs))
        return answer

    real_validate = core.validate_ohlc_symbol

    def validate_ohlc_symbol(value):
        record.validated.append(value)
        return real_validate(value)

    monkeypatch.setattr(core, "get_index_ohlc", get_index_ohlc)
    monkeypatch.setattr(core, "get_stock_ohlc", get_stock_ohlc)
    monkeypatch.setattr(core, "validate_ohlc_symbol", validate_ohlc_symbol)
    record.answer = answer
    return record


def only_index_call(calls):
    assert len(calls.index) == 1 and not calls.stock
    ((args, kwargs),) = calls.index
    assert list(kwargs) == INDEX_KWARGS
    return args, kwargs


# --- get_index_ohlc -----------------------------------------------------------------


@pytest.mark.parametrize(
    "member, code", [("HS300", "sh.000300"), ("SP500", "us.SPY"), ("HSI", "hk.HSI")]
)
def test_members_map_to_their_codes_without_validation(markets, calls, member, code):
    assert markets.get_index_ohlc(getattr(markets.MarketIndex, member)) is calls.answer
    args, kwargs = only_index_call(calls)
    assert args == (code,)
    assert kwargs == {
        "start_date": None,
        "end_date": None,
        "period": Period.DAILY,
        "download_provider": DownloadProvider.AUTO,
        "raw_input": None,
        "skip_central_http": False,
        "prefer_local": None,
    }
    assert calls.validated == []


def test_a_member_ignores_raw_input_and_passes_the_rest_unchanged(markets, calls):
    start, end = object(), object()
    markets.get_index_ohlc(
        markets.MarketIndex.SH,
        start,
        end,
        "w",
        None,
        "!! not validated",
        prefer_local=True,
    )
    args, kwargs = only_index_call(calls)
    assert args == ("sh.000001",)
    assert (
        kwargs["start_date"] is start
        and kwargs["end_date"] is end
        and kwargs["period"] == "w"
    )
    assert kwargs["raw_input"] == "!! not validated" and kwargs["prefer_local"] is True
    assert calls.validated == []


def look_alike(type_name, **attrs):
    return type(type_name, (), attrs)()


def test_members_of_another_market_index_enumeration(markets, calls):
    markets.get_index_ohlc(look_alike("MarketIndex", name="HSI", value="恒生指数"))
    assert only_index_call(calls)[0] == ("hk.HSI",)
    with pytest.raises(KeyError, match="^'NOPE'$"):
        markets.get_index_ohlc(look_alike("MarketIndex", name="NOPE", value="x"))
    # Another type name, or a missing attribute, makes it an ordinary argument for the validator.
    for other in (
        look_alike("Index", name="HSI", value="x"),
        look_alike("MarketIndex", name="HSI"),
    ):
        with pytest.raises(TavikParamError, match="Symbol must be text"):
            markets.get_index_ohlc(other)
    assert len(calls.index) == 1


def test_attribute_probe_errors_other_than_missing_propagate(markets, calls):
    class MarketIndex:
        value = "x"

        @property
        def name(self):
            raise RuntimeError("probe")

    with pytest.raises(RuntimeError, match="probe"):
        markets.get_index_ohlc(MarketIndex())
    assert calls.index == [] and calls.validated == []


@pytest.mark.parametrize(
    "index, raw_input, validated, code",
    [
        (" sh.000001 ", None, ["sh.000001"], "sh.000001"),
        ("sh.000001", "sz.399001", ["sh.000001", "sz.399001"], "sz.399001"),
        ("sh.000001", " sz.399001\t", ["sh.000001", "sz.399001"], "sz.399001"),
        ("sh.000001", "", ["sh.000001"], "sh.000001"),
        ("sh.000001", "   ", ["sh.000001"], "sh.000001"),
        # A code of another market is the core's to read: checked as given.
        (" hk.HSI ", None, [" hk.HSI "], "hk.HSI"),
        ("sh.000001", " us.SPY", ["sh.000001", " us.SPY"], "us.SPY"),
    ],
)
def test_the_core_checks_a_code_as_read_and_any_other_as_given(
    markets, calls, index, raw_input, validated, code
):
    markets.get_index_ohlc(index, raw_input=raw_input)
    args, kwargs = only_index_call(calls)
    assert args == (code,)
    # A raw_input that gives the code is passed on as the code; any other as received.
    assert kwargs["raw_input"] == (
        code if raw_input and raw_input.strip() else raw_input
    )
    assert calls.validated == validated


def test_validation_errors_stop_before_fetching(markets, calls):
    with pytest.raises(TavikParamError, match="^Invalid symbol: 'bad code!'$"):
        markets.get_index_ohlc("sh.000001", raw_input="bad code!")
    with pytest.raises(TavikParamError, match="^Symbol must be text, got NoneType$"):
        markets.get_index_ohlc(None)
    assert calls.index == []


@pytest.mark.parametrize(
    "given, provider",
    [
        (None, DownloadProvider.AUTO),
        ("", DownloadProvider.AUTO),
        (0, DownloadProvider.AUTO),
        ("mootdx", DownloadProvider.MOOTDX),
        ("tencent", DownloadProvider.TENCENT),
        (DownloadProvider.BAOSTOCK, DownloadProvider.BAOSTOCK),
    ],
)
def test_provider_normalisation(markets, calls, given, provider):
    markets.get_index_ohlc("sh.000001", download_provider=given)
    assert only_index_call(calls)[1]["download_provider"] is provider


def test_provider_values_match_exactly_and_codes_are_checked_first(markets, calls):
    with pytest.raises(ValueError, match="'MOOTDX' is not a valid DownloadProvider"):
        markets.get_index_ohlc("sh.000001", download_provider="MOOTDX")
    with pytest.raises(TavikParamError, match="^Invalid symbol: 'bad code!'$"):
        markets.get_index_ohlc("bad code!", download_provider="MOOTDX")
    assert calls.index == []


def test_skip_central_http_is_reduced_to_its_truth_when_bound(markets, calls):
    markets.get_index_ohlc("sh.000001", skip_central_http=1)
    assert only_index_call(calls)[1]["skip_central_http"] is True

    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        markets.get_index_ohlc("sh.000001", skip_central_http=NoTruth())
    assert calls.validated == ["sh.000001"]  # only the first call got that far


def test_tables_are_read_at_each_call(markets, calls, monkeypatch):
    monkeypatch.setitem(markets._MARKET_INDEX_CODE, markets.MarketIndex.SH, "sh.000002")
    markets.get_index_ohlc(markets.MarketIndex.SH)
    assert only_index_call(calls)[0] == ("sh.000002",)


def test_core_errors_reach_the_caller(markets, monkeypatch):
    error = ConnectionError("central service down")

    def failing(*args, **kwargs):
        raise error

    monkeypatch.setattr(core, "get_index_ohlc", failing)
    with pytest.raises(ConnectionError) as info:
        markets.get_index_ohlc("sh.000001")
    assert info.value is error


def test_binding_errors(markets, calls):
    with pytest.raises(
        TypeError,
        match=r"^get_index_ohlc\(\) missing 1 required positional argument: 'index'$",
    ):
        markets.get_index_ohlc()
    with pytest.raises(
        TypeError, match=r"takes from 1 to 6 positional arguments but 7 were given"
    ):
        markets.get_index_ohlc("sh.000001", None, None, None, None, None, True)
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'klt'"):
        markets.get_index_ohlc("sh.000001", klt=101)


# --- get_any_ohlc ---------------------------------------------------------------------


@pytest.fixture
def module_index_calls(markets, monkeypatch):
    """The module's own get_index_ohlc, replaced by a recorder."""
    record = []

    def get_index_ohlc(*args, **kwargs):
        record.append((args, kwargs))
        return "index answer"

    monkeypatch.setattr(markets, "get_index_ohlc", get_index_ohlc)
    return record


def test_start_after_end_is_refused_before_fetching(markets, calls):
    with pytest.raises(TavikParamError) as info:
        markets.get_any_ohlc("sh.600519", "2024-05-01", "2024-04-01")
    assert str(info.value) == "起始日期 2024-05-01 不能晚于结束日期 2024-04-01"
    # The message shows the validated dates, not the caller's spelling.
    with pytest.raises(
        TavikParamError, match="^起始日期 2024-05-01 不能晚于结束日期 2024-04-01$"
    ):
        markets.get_any_ohlc("sh.600519", start_date="20240501", end_date="2024/04/01")
    assert calls.stock == [] and calls.index == []


def test_dates_are_checked_but_passed_as_given(markets, calls):
    markets.get_any_ohlc("sh.600519", "2024/01/02", "2024/01/02")  # equal dates pass
    markets.get_any_ohlc(
        "sh.600519", start_date="2030-01-01"
    )  # one date: no comparison
    markets.get_any_ohlc("sh.600519", end_date="2000-01-01")
    assert [c[1]["start_date"] for c in calls.stock] == [
        "2024/01/02",
        "2030-01-01",
        None,
    ]
    assert [c[1]["end_date"] for c in calls.stock] == ["2024/01/02", None, "2000-01-01"]
    with pytest.raises(TavikParamError, match=r"结束日期 \(end_date\)"):
        markets.get_any_ohlc("sh.600519", end_date="yesterday")


def test_members_go_to_the_modules_get_index_ohlc(markets, calls, module_index_calls):
    assert markets.get_any_ohlc(markets.MarketIndex.SH, period="w") == "index answer"
    assert module_index_calls == [
        (
            (markets.MarketIndex.SH,),
            {"start_date": None, "end_date": None, "period": Period.WEEKLY},
        )
    ]
    # The member itself was validated too.
    assert calls.validated == [markets.MarketIndex.SH]


def test_index_codes_go_to_get_index_ohlc_with_every_keyword(
    markets, calls, module_index_calls
):
    markets.get_any_ohlc(
        " sz.399001 ", "2024-01-02", download_provider="tencent", skip_central_http=True
    )
    assert module_index_calls == [
        (
            ("sz.399001",),
            {
                "start_date": "2024-01-02",
                "end_date": None,
                "period": Period.DAILY,
                "download_provider": "tencent",
                "skip_central_http": True,
            },
        )
    ]


def test_stock_and_fund_codes_go_to_get_stock_ohlc(markets, calls, module_index_calls):
    assert markets.get_any_ohlc("510300", period="d", adjust="qfq") is calls.answer
    assert calls.stock == [
        (
            ("sh.510300",),
            {
                "start_date": None,
                "end_date": None,
                "period": Period.DAILY,
                "adjust": "qfq",
            },
        )
    ]
    assert module_index_calls == []


def test_raw_input_decides_the_code_and_the_index_road_is_handed_it(
    markets, calls, module_index_calls
):
    markets.get_any_ohlc("600519", raw_input=" sh.000300 ")
    assert module_index_calls == [
        (
            ("sh.000300",),
            {
                "start_date": None,
                "end_date": None,
                "period": Period.DAILY,
                "raw_input": "sh.000300",
            },
        )
    ]
    assert calls.validated == ["sh.600519", "sh.000300"]
    # A blank raw_input leaves the code to the symbol.
    markets.get_any_ohlc("600519", raw_input="  ")
    assert calls.stock[-1][0] == ("sh.600519",)


def test_through_to_core_with_the_real_get_index_ohlc(markets, calls):
    markets.get_any_ohlc("sz.399001", raw_input="sz.399006", download_provider="mootdx")
    args, kwargs = only_index_call(calls)
    assert args == ("sz.399006",)
    assert (
        kwargs["download_provider"] is DownloadProvider.MOOTDX
        and kwargs["raw_input"] == "sz.399006"
    )
    # Keywords that get_index_ohlc does not take fail there.
    with pytest.raises(
        TypeError,
        match=r"^get_index_ohlc\(\) got an unexpected keyword argument 'adjust'$",
    ):
        markets.get_any_ohlc("sh.000001", adjust="qfq")


def test_bad_periods_and_symbols_propagate(markets, calls):
    with pytest.raises(TavikParamError, match="Unsupported period"):
        markets.get_any_ohlc("sh.600519", period="5min")
    with pytest.raises(TavikParamError, match="Invalid symbol"):
        markets.get_any_ohlc("!!")
    assert calls.stock == [] and calls.index == []


# --- one reading of Shanghai, Shenzhen and Beijing codes ---------------------------


def index_road(markets, code):
    markets.get_index_ohlc(code)


def index_road_by_raw_input(markets, code):
    markets.get_index_ohlc("sh.000300", raw_input=code)


def any_road(markets, code):
    markets.get_any_ohlc(code)


ROADS = [index_road, index_road_by_raw_input, any_road]
# The core's own stock and index codes: this module hands on only what it has
# read, whatever the core's validator lets through.
ODD = [
    (code, why)
    for code, why in odd("sh", "600000", "sz") + odd("sh", "000001", "bj")
    if "hk." not in code
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "code, asked",
    [(c, ("index", "sh.000001")) for c in listed("sh", "000001", bare=False)]
    + [(c, ("stock", "sh.600000")) for c in listed("sh", "600000")]
    + [(c, ("refused", why)) for c, why in ODD],
)
def test_every_listed_form_reaches_the_core_as_one_code_and_no_other_does(
    markets, calls, monkeypatch, road, code, asked
):
    monkeypatch.setattr(core, "validate_ohlc_symbol", lambda value: value.strip())
    kind, canonical = asked
    if kind == "refused":
        name = {index_road: "index", any_road: "symbol"}.get(road, "raw_input")
        with refused(invalid(name, code.strip(), canonical)):
            road(markets, code)
        assert calls.index == calls.stock == []
        return
    road(markets, code)
    # get_index_ohlc asks the core for an index whatever the code.
    if road is any_road and kind == "stock":
        assert [args for args, _ in calls.stock] == [(canonical,)] and calls.index == []
    else:
        args, kwargs = only_index_call(calls)
        assert args == (canonical,)
        raw_input = canonical if road is index_road_by_raw_input else None
        assert kwargs["raw_input"] == raw_input


# --- one code, one instrument, through the core's own store ------------------------

# A store holding both exchanges' codes of the same digits, each instrument's
# bars with a close of its own.
STORED = {
    "sh.000001": 3000.0,
    "sz.000001": 10.5,
    "sh.000300": 3500.0,
    "sz.000300": 20.5,
    "sh.000688": 900.0,
    "sz.000688": 30.5,
    "sz.399001": 9000.0,
    "sh.600000": 7.5,
}
DAYS = ("2024-06-12", "2024-06-14")


@pytest.fixture
def both_exchanges(store):
    for code, close in STORED.items():
        rows = "".join(
            f"2024-06-1{d},{close},{close},{close},{close},1e9\n" for d in "234"
        )
        store(code, "Date,open,high,low,close,volume\n" + rows)


def on_index(markets, code):
    return markets.get_index_ohlc(code, *DAYS)


def on_report(markets, code):
    """The index report's call: the code as index and as raw_input."""
    return markets.get_index_ohlc(code, *DAYS, raw_input=code)


def on_any(markets, code):
    return markets.get_any_ohlc(code, *DAYS)


def instrument(bars):
    """The stored instrument whose bars came back."""
    (close,) = set(bars["close"])
    return {c: code for code, c in STORED.items()}[close]


@pytest.mark.parametrize("road", [on_index, on_report, on_any])
@pytest.mark.parametrize(
    "code, index_road, any_road",
    [
        # Digits alone: an index on the index road, as every download reads
        # them on get_any_ohlc.
        ("000001", "sh.000001", "sz.000001"),
        ("000300", "sh.000300", "sz.000300"),
        ("000688", "sh.000688", "sz.000688"),
        ("399001", "sz.399001", "sz.399001"),
        # A code naming its exchange keeps it.
        ("sh.000001", "sh.000001", "sh.000001"),
        ("000001.SH", "sh.000001", "sh.000001"),
        ("sz.000001", "sz.000001", "sz.000001"),
        # Blanks as every road reads them.
        ("sh 600000", "sh.600000", "sh.600000"),
        (" sh . 600000 ", "sh.600000", "sh.600000"),
        ("600000 . SH", "sh.600000", "sh.600000"),
    ],
)
def test_a_code_gives_one_instrument_and_digits_alone_an_index_on_the_index_road(
    markets, both_exchanges, road, code, index_road, any_road
):
    expected = any_road if road is on_any else index_road
    assert instrument(road(markets, code)) == expected


@pytest.mark.parametrize(
    "road, argument", [(on_index, "index"), (on_report, "index"), (on_any, "symbol")]
)
@pytest.mark.parametrize(
    "code, why",
    [
        ("６０００００", FORMS),
        ("sh.600000\x00", FORMS),
        ("sh.600000\nFORGED", FORMS),
        ("", EMPTY),
        (" \t", EMPTY),
        ("sz.600000", contradicts("600000", "sz")),
    ],
)
def test_a_code_that_is_none_is_refused_saying_why_before_the_core(
    markets, both_exchanges, road, argument, code, why
):
    with refused(invalid(argument, code, why)):
        road(markets, code)


class TwoFaces(str):
    def __str__(self):
        return "sz.000001"


def test_a_str_subclass_is_read_by_its_characters(markets, both_exchanges, monkeypatch):
    code = TwoFaces("sh.000001")
    assert instrument(on_index(markets, code)) == "sh.000001"
    assert instrument(on_any(markets, code)) == "sh.000001"
    # A code of another market too, which the core reads.
    asked = []
    monkeypatch.setattr(
        core, "get_index_ohlc", lambda *args, **kwargs: asked.append(args)
    )
    markets.get_index_ohlc(TwoFaces("hk.HSI"))
    assert asked == [("hk.HSI",)] and type(asked[0][0]) is str


# --- is_worth_saving ---------------------------------------------------------------


@pytest.mark.parametrize(
    "start, end, worth",
    [
        ("2024-01-01", "2024-01-08", True),
        ("2024-01-01", "2024-01-07", False),
        ("2024-01-08", "2024-01-01", False),
        ("2023-12-31", "2024-12-31", True),
        ("2024-13-01", "2024-12-31", True),  # unreadable: save
        ("", "", True),
        ("2024-01-01", "2024/01/09", True),
    ],
)
def test_is_worth_saving(markets, start, end, worth):
    assert markets.is_worth_saving(start, end) is worth


def test_is_worth_saving_takes_text_only(markets):
    with pytest.raises(
        TypeError,
        match=r"^Argument 'end' has incorrect type \(expected str, got NoneType\)$",
    ):
        markets.is_worth_saving("2024-01-01", None)


# --- what callers can read -------------------------------------------------------------


def test_signatures_annotations_and_help(markets):
    index = markets.get_index_ohlc
    assert str(inspect.signature(index)) == (
        "(index: 'Union[MarketIndex, str]', start_date: 'Optional[Union[str, datetime]]' = None, "
        "end_date: 'Optional[Union[str, datetime]]' = None, period: 'Period' = <Period.DAILY: 'd'>, "
        "download_provider: 'Optional[Union[DownloadProvider, str]]' = None, raw_input: 'Optional[str]' = None, "
        "*, skip_central_http: 'bool' = False, prefer_local: 'Optional[bool]' = None) -> 'Any'"
    )
    assert index.__defaults__[2] is Period.DAILY
    assert index.__doc__.startswith("获取指定大盘/核心指数的 OHLC 数据。")
    assert all(
        code in index.__doc__
        for code in ("'sh.000001'", "'sz.399001'", "'hk.HSI'", "'us.GSPC'")
    )

    any_ = markets.get_any_ohlc
    assert str(inspect.signature(any_)) == (
        "(symbol: 'Union[MarketIndex, str]', start_date: 'Optional[Union[str, datetime]]' = None, "
        "end_date: 'Optional[Union[str, datetime]]' = None, period: 'Period' = <Period.DAILY: 'd'>, "
        "**klt: 'Any') -> 'Any'"
    )
    assert any_.__doc__.startswith("自适应获取股票/ETF 或大盘指数的 OHLC K 线数据。")
    assert any_ is not core.get_any_ohlc

    assert markets.is_worth_saving.__annotations__ == {
        "start": "str",
        "end": "str",
        "return": "bool",
    }
    assert (
        markets.is_worth_saving.__doc__
        == "判断一个日期范围是否值得保存到缓存。如果是为了增量拼接产生的超短范围则不保存。"
    )
