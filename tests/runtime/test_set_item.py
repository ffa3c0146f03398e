"""Item assignment of the toolkit on a frame that only C++ holds, against what
the same Python statement does."""
import warnings

import _tavik_rt_probe as probe
import pandas as pd


def test_column_set_on_a_frame_sharing_its_data_is_no_chained_assignment():
    base = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0], "c": [5.0, 6.0]})
    # Only the chained-assignment FutureWarning is looked at, not pandas' older
    # SettingWithCopyWarning about views.
    with warnings.catch_warnings(), pd.option_context("mode.chained_assignment", None):
        warnings.simplefilter("error", FutureWarning)
        # A view of `base`: pandas warns when such a frame looks like a temporary.
        frame = probe.set_item_on_new(lambda: base.iloc[:, :2], "a", pd.Series([7.0, 8.0]))
    assert frame["a"].tolist() == [7.0, 8.0] and base["a"].tolist() == [1.0, 2.0]
