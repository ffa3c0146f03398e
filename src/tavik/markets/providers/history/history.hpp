// Index history providers: the last few daily bars of each index of a
// provider's list, as a dict from display name to a frame of the columns
// 日期, 开盘, 最高, 最低, 收盘价, 涨跌幅%, 成交额 (oldest first, numbered from 0).
//
// One file per provider; history_frame.cpp holds the steps they share (the
// rounding and change rules, the final cut, the constructor) and registers
// the classes. register_index_history_providers is declared in
// module/startup.hpp.
#pragma once

#include <vector>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::history {

using rt::steal;
using rt::truth;

// The classes, in the order register_index_history_providers defines them.
void register_tdx_index_history(rt::ModuleInit& s);
void register_eastmoney_index_history(rt::ModuleInit& s);
void register_cn_index_history_fallback(rt::ModuleInit& s);
void register_tencent_index_history(rt::ModuleInit& s);

using rt::rounded;

// Percentage change of `close` against `previous`, on the values as given,
// rounded to 2 decimals; 0.0 when the previous close is 0 (no base to
// measure against).
py::object change_pct(py::handle close, py::handle previous);
// The same rule on plain doubles.
py::object change_pct(double close, double previous);

// `days` as a row count: a negative count keeps no rows (never "all but the
// first few", which is what a negative tail would mean to pandas).
Py_ssize_t row_count(py::handle days);

// `frame.tail(n).reset_index(drop=True)` of a DataFrame
py::object last_rows(const rt::Call& c, py::handle frame, Py_ssize_t n);

// The frame of the last `count` records (row dicts), numbered from 0.
py::object last_days_frame(const rt::Call& c, py::handle records, Py_ssize_t count);

using rt::unpack;

// Today in China time as "%Y-%m-%d", through the module's `datetime`: the
// A-share market's today, whatever the host's zone.
py::object china_today_text(const rt::Call& c);

// The day of the US session still running, New York's today as "%Y-%m-%d",
// while the US market trades; an empty object once it has closed (or before
// it opens). The bar of that day is no close yet: a US history leaves it out,
// as the A-share and Hong Kong ones leave out theirs.
py::object running_us_day(const rt::Call& c);

// `self.indices = indices or self._DEFAULT`: the shared constructor of the
// single-source providers (the default looked up through the instance, so a
// subclass may bring its own).
py::object provider_init(rt::Call& c);
rt::Def init_def();

// `get_history(self, days=10)` with the interface's parameter check.
rt::Def get_history_def(rt::Body body);

// One row of an index history frame, columns in their fixed order.
py::dict history_row(py::handle date, py::handle open, py::handle high, py::handle low,
                     py::handle close, py::handle change, py::handle turnover);

// Names in the frame's `attrs["tavik_gaps"]` those of the days `gaps` (日期
// texts) that the frame holds: days with a figure the source did not give, or
// whose change cannot be measured. Answered, never stored as final.
void note_gaps(py::handle frame, const py::list& gaps);

// The number columns of an index history frame, one value per row.
struct HistoryColumns {
    std::vector<double> open, high, low, close, change, turnover;

    std::size_t size() const { return close.size(); }
};

// `round(x, ndigits)` of a float as the host gives it; NaN and the
// infinities stay as they are.
double round_value(double x, int ndigits);

// The frame of the columns in their fixed order, rows numbered from 0; its
// 日期 cells are those of `dates` (a NumPy array of one cell per row: texts
// as objects, or timestamps).
py::object history_columns_frame(const rt::Call& c, const HistoryColumns& columns,
                                 py::handle dates);

}  // namespace tavik::markets::history
