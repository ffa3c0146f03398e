"""Fixtures of the index report tests: get_index_ohlc replaced on the module
by scripted answers per index code, and small daily tables."""
import pandas as pd
import pytest


def bars(closes, start="2024-05-06", volume=None, **columns):
    """A daily OHLC table over consecutive business days; open/high/low follow the close."""
    index = pd.bdate_range(start, periods=len(closes))
    data = {"open": closes, "high": closes, "low": closes, "close": closes}
    data["volume"] = volume if volume is not None else [1.0e9] * len(closes)
    data.update(columns)
    return pd.DataFrame(data, index=index)


class ScriptedOhlc:
    """get_index_ohlc by code: a table, None, or an exception to raise; codes
    without a script get a two-day table. Every call is recorded."""

    def __init__(self):
        self.answers = {}
        self.calls = []

    def __call__(self, index, start_date=None, end_date=None, **kwargs):
        self.calls.append((index, start_date, end_date, kwargs))
        answer = self.answers.get(index, bars([100.0, 101.0]))
        if isinstance(answer, BaseException):
            raise answer
        return answer

    @property
    def codes(self):
        return [call[0] for call in self.calls]


@pytest.fixture
def ohlc(monkeypatch, markets):
    scripted = ScriptedOhlc()
    monkeypatch.setattr(markets, "get_index_ohlc", scripted)
    return scripted
