// EastMoney K-line text lines into the columns of an index history frame.
#pragma once

#include "tavik/markets/instruments/instruments.hpp"

namespace tavik::markets::instruments {

// pd.DataFrame(rows) of the usable lines of `klines` (a list): 日期 (field 0
// as given), 开盘, 最高, 最低, 收盘价, 涨跌幅% (fields 1, 3, 4, 2, 8 as
// round(float(x), 2)) and 成交额 (field 6 as round(float(x), 0)). Lines of 8
// fields or fewer are skipped; a field that is no number raises ValueError.
py::object klines_frame(const py::object& pd, py::handle klines);

}  // namespace tavik::markets::instruments
