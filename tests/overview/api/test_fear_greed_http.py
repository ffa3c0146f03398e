"""get_fear_greed_index through the real fear_and_greed package, with only
CNN's HTTP answered."""

from fixtures.canned_http import text


def test_us_reading_from_the_package(markets, canned_http):
    canned_http.get(
        "https://production.dataviz.cnn.io/index/fearandgreed/graphdata",
        body=text("cnn_fear_and_greed.json"),
    )
    reading = markets.get_fear_greed_index(markets.StockMarkType.US_STOCK)
    # The package gives the time as a datetime; the reading keeps its ISO text.
    assert (reading.value, reading.description, reading.timestamp) == (
        45,
        "fear",
        "2024-05-10T23:59:57+00:00",
    )
