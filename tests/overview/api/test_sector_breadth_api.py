"""get_sector_ranking and get_market_breadth: straight from the resolved
provider, no cache and no central service."""

import pandas as pd
import pytest

COLUMNS = ["板块名称", "涨跌幅%", "上涨家数", "下跌家数", "领涨股票", "领涨股票涨幅%"]


def ranking(changes):
    """A sector ranking table, highest change first, sectors named S<change>."""
    changes = sorted(changes, reverse=True)
    return pd.DataFrame(
        {
            "板块名称": [f"S{c:g}" for c in changes],
            "涨跌幅%": changes,
            "上涨家数": [10] * len(changes),
            "下跌家数": [5] * len(changes),
            "领涨股票": ["x"] * len(changes),
            "领涨股票涨幅%": [1.0] * len(changes),
        },
        index=range(100, 100 + len(changes)),
    )


@pytest.fixture
def sectors(markets, registry):
    class FakeSectors(markets.SectorProvider):
        def __init__(self, table=None, error=None):
            self.table, self.error, self.calls = table, error, 0

        def get_sectors(self):
            self.calls += 1
            if self.error is not None:
                raise self.error
            return self.table

    registry.sector = FakeSectors(ranking(range(-5, 7)))
    return FakeSectors


def names(table):
    return table["板块名称"].tolist()


def test_default_slot_gives_leaders_and_laggards(markets, registry, sectors):
    leaders, laggards = markets.get_sector_ranking()

    assert registry.sector.calls == 1
    assert registry.resolved == [(None, markets.SectorProvider, registry.sector)]
    assert names(leaders) == [f"S{c}" for c in range(6, -4, -1)]
    assert names(laggards) == [f"S{c}" for c in range(-5, 5)]
    for table in (leaders, laggards):
        assert list(table.columns) == COLUMNS
        assert list(table.index) == list(range(10))


CUTS = [
    # changes, top_n, leaders, laggards
    (
        [3, 1, -2, 0, 5, -4],
        10,
        ["S5", "S3", "S1", "S0", "S-2", "S-4"],
        ["S-4", "S-2", "S0", "S1", "S3", "S5"],
    ),
    ([3, 1, -2, 0, 5, -4], 3.7, ["S5", "S3", "S1"], ["S-4", "S-2", "S0"]),
    ([3, 1, -2, 0, 5, -4], 0, [], []),
    ([3, 1, -2, 0, 5, -4], -2, ["S5", "S3", "S1", "S0"], ["S-4", "S-2", "S0", "S1"]),
    ([], 10, [], []),
]


@pytest.mark.parametrize("changes, top_n, lead, lag", CUTS)
def test_cuts_follow_head_and_tail(
    markets, registry, sectors, changes, top_n, lead, lag
):
    provider = sectors(ranking(changes))
    leaders, laggards = markets.get_sector_ranking(provider, top_n)

    assert registry.resolved[0][0] is provider and provider.calls == 1
    assert (names(leaders), names(laggards)) == (lead, lag)
    assert list(leaders.columns) == list(laggards.columns) == COLUMNS
    assert list(leaders.index) == list(range(len(lead)))


def test_missing_changes_sort_last_among_laggards(markets, sectors):
    table = pd.DataFrame(
        {"板块名称": ["A", "B", "C"], "涨跌幅%": [2.0, float("nan"), -1.0]}
    )
    _, laggards = markets.get_sector_ranking(sectors(table), 3)
    assert names(laggards) == ["C", "A", "B"]


def test_top_n_that_is_no_number_is_refused_first(markets, registry, sectors):
    with pytest.raises(
        TypeError,
        match=r"^Argument 'top_n' has incorrect type \(expected int, got str\)$",
    ):
        markets.get_sector_ranking(None, "3")
    assert registry.resolved == [] and registry.sector.calls == 0


@pytest.mark.parametrize(
    "error",
    [RuntimeError("EastMoneySectorProvider: 行业板块数据为空"), ConnectionError("x")],
)
def test_provider_errors_reach_the_caller_unchanged(markets, sectors, error):
    with pytest.raises(type(error)) as raised:
        markets.get_sector_ranking(sectors(error=error))
    assert raised.value is error


def test_table_without_the_change_column_fails(markets, sectors):
    with pytest.raises(KeyError, match="涨跌幅%"):
        markets.get_sector_ranking(sectors(pd.DataFrame({"板块名称": ["A"]})))


@pytest.fixture
def breadth(markets, registry):
    class FakeBreadth(markets.MarketBreadthProvider):
        def __init__(self):
            self.calls = []
            self.answer = pd.DataFrame({"日期": ["2024-01-05"], "涨停家数": [40]})

        def get_breadth(self, days=5):
            self.calls.append(days)
            return self.answer

    registry.breadth = FakeBreadth()
    return FakeBreadth


@pytest.mark.parametrize("args, passed", [((), 5), ((3,), 3), ((2.9,), 2)])
def test_breadth_comes_from_the_registry_slot(markets, registry, breadth, args, passed):
    assert markets.get_market_breadth(*args) is registry.breadth.answer
    assert registry.breadth.calls == [passed]
    assert registry.resolved == [
        (None, markets.MarketBreadthProvider, registry.breadth)
    ]


def test_breadth_from_a_named_provider(markets, registry, breadth):
    named = breadth()
    assert markets.get_market_breadth(provider=named) is named.answer
    assert named.calls == [5] and registry.breadth.calls == []


def test_breadth_days_that_is_no_number_is_refused_first(markets, registry, breadth):
    with pytest.raises(
        TypeError,
        match=r"^Argument 'days' has incorrect type \(expected int, got NoneType\)$",
    ):
        markets.get_market_breadth(None)
    assert registry.resolved == []
