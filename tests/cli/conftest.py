"""Fixtures of the index report tests: get_index_ohlc replaced on the module
by scripted answers per index code, and small daily tables."""

import pytest
from fixtures.report_bars import bars


class ScriptedOhlc:
    """get_index_ohlc by code: a table, None, an exception to raise, or a
    function of the window's (start_date, end_date) answering one of these;
    codes without a script get a two-day table. Every call is recorded."""

    def __init__(self):
        self.answers = {}
        self.calls = []

    def __call__(self, index, start_date=None, end_date=None, **kwargs):
        self.calls.append((index, start_date, end_date, kwargs))
        answer = self.answers.get(index, bars([100.0, 101.0]))
        if callable(answer):
            answer = answer(start_date, end_date)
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
