"""Client of the package's central data service.

The service address comes from TAVIK_CENTRAL_URL. This build carries no
transport for it: every call answers None ("no answer"), which callers treat
as a miss and go on with their own providers. Nothing here opens a socket.
"""

import logging
import os

log = logging.getLogger("tavik.central_hub")

_warned = False


def central_url():
    """The configured service address, or None when TAVIK_CENTRAL_URL is unset or blank."""
    return os.environ.get("TAVIK_CENTRAL_URL", "").strip() or None


def _no_answer(what):
    global _warned
    if central_url() and not _warned:
        _warned = True
        log.warning("TAVIK_CENTRAL_URL is set but this build has no central service client; %s answers None", what)
    return None


def fetch_market_indices_from_central_hub(market="cn", as_of_date=None, refresh_cache=False, use_snapshot=False):
    """Index snapshot table of one market ("cn", "hk", "global"), or None."""
    return _no_answer("fetch_market_indices_from_central_hub")


def fetch_market_overview_from_central_hub(
    include_global=True, include_hk=True, as_of_date=None, refresh_cache=False, use_snapshot=False
):
    """Market overview dict, or None."""
    return _no_answer("fetch_market_overview_from_central_hub")


def fetch_market_history_from_central_hub(days=10, market="all", refresh_cache=False):
    """Index history dict (display name -> frame), or None."""
    return _no_answer("fetch_market_history_from_central_hub")
