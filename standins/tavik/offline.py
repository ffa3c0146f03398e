"""Offline data sources: where the local TDX installation keeps its files."""

import os


class TdxPathResolver:
    """Finds the data directory of a local TDX installation."""

    ENV_VAR = "MOOTDX2_TDX_DIR"

    @classmethod
    def resolve_tdx_dir(cls):
        """The TDX data directory named by MOOTDX2_TDX_DIR, else None.

        The variable is read at each call, so a deployment can point the
        daily-data reader elsewhere without restarting.
        """
        value = os.environ.get(cls.ENV_VAR, "").strip()
        return value or None
