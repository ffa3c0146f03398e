"""get_fear_greed_index through the real fear_and_greed package, with only
CNN's HTTP answered."""

import json

import pytest
from fixtures.canned_http import HTTP, text
from fixtures.script import run_script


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


@pytest.mark.parametrize("own_cache", [False, True], ids=["no-cache", "own-cache"])
def test_the_programs_http_cache_stays_its_own(own_cache, tmp_path):
    """fear_and_greed's import installed its 60 s cache in the temporary
    directory in place of the program's session class, and the program's
    later answers went into that shared file."""
    done = run_script(
        """
        import json, os, sqlite3, sys, tempfile
        import requests, requests_cache, responses

        folder, reply, own_cache = sys.argv[1], sys.argv[2], sys.argv[3] == "True"
        if own_cache:
            requests_cache.install_cache(os.path.join(folder, "program"), expire_after=3600)
        before = (requests.Session, requests.sessions.Session)

        def stored(name):
            path = os.path.join(name + ".sqlite")
            if not os.path.exists(path):
                return []
            with sqlite3.connect(path) as db:
                return sorted(k for (k,) in db.execute("select key from responses"))

        with responses.RequestsMock() as mock:
            mock.get("https://production.dataviz.cnn.io/index/fearandgreed/graphdata",
                     body=open(reply, encoding="utf-8").read())
            mock.get("https://example.com/private", json={"own": 1})
            import tavik.markets as markets
            reading = markets.get_fear_greed_index(markets.StockMarkType.US_STOCK)
            after = (requests.Session, requests.sessions.Session)
            requests.get("https://example.com/private")
        print(json.dumps([
            after == before, reading.value,
            len(stored(os.path.join(tempfile.gettempdir(), "cnn_cache"))),
            len(stored(os.path.join(folder, "program"))),
        ]))
        """,
        str(tmp_path),
        str(HTTP / "cnn_fear_and_greed.json"),
        str(own_cache),
        env={"TMPDIR": str(tmp_path)},
    )
    assert done.returncode == 0, done.stderr
    same_session, value, in_package_cache, in_program_cache = json.loads(done.stdout)
    assert same_session and value == 45
    assert in_package_cache == 0
    # The program's own cache takes what the program's session fetches: its
    # private answer and, like any request made under it, the reading's.
    assert in_program_cache == (2 if own_cache else 0)
