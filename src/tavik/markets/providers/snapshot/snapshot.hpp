// Index snapshot providers: the latest quote of each configured market index
// as one row of the index snapshot table (名称, 代码, 最新价, 涨跌额, 涨跌幅%,
// 今开, 最高, 最低, 成交额(亿), 时间), from the TDX quote servers, EastMoney's
// quote list and Tencent's US quotes.
//
// snapshot_table.cpp builds the rows and the table and registers the
// providers; each provider lives in its own file. Everything of other
// subsystems (the TDX client, the row helpers, _em_get, tavik.core's pacing)
// is reached through the module's late-bound names.
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::snapshot {

using rt::steal;
using rt::truth;

// The ten values of one row, in column order. Numbers are taken as given:
// the provider decides what is rounded.
struct Row {
    py::object name, code, price, change, pct, open, high, low, amount_yi, time;
};

// One row dict with the ten keys inserted in column order.
py::dict snapshot_row(const Row& row);

// The table: pd.DataFrame(rows), default integer index. The indices in
// `gaps`, and every row with a figure missing (NaN: a previous close, a price
// or a turnover the source did not give), are named in its
// `attrs["tavik_gaps"]`: answered, never stored as final. Those in `untimed`,
// whose 时间 is no time the source gave of its figures (a bar's label, or the
// host's clock), are named in `attrs["tavik_untimed"]`.
py::object snapshot_table(const rt::Call& c, const py::list& rows,
                          const py::list& gaps = py::list(), const py::list& untimed = py::list());

// round(float(value), 2): correctly rounded from the stored double, exact
// halves to the even neighbour, as Python rounds.
py::object round2(const rt::Call& c, py::handle value);

// round(float(amount) / 100000000.0, 2): turnover in currency units to 亿.
py::object amount_in_yi(const rt::Call& c, py::handle amount);

// Now as "%Y-%m-%d %H:%M:%S" on the wall clock of `zone`, the quoted market's
// own: the time of a row whose quote gives none.
py::object now_text(const rt::Call& c, const char* zone);

// `self.indices = indices or <default table>`: the list passed in is kept
// itself; a falsy one selects the module table `default_table`, read now.
void store_indices(const rt::Call& c, PyObject* default_table);

using rt::type_name;

// The classes, in the order the module defines them.
void add_mootdx_index_provider(rt::ModuleInit& s);      // tdx_snapshot.cpp
void add_eastmoney_index_provider(rt::ModuleInit& s);   // eastmoney_snapshot.cpp
void add_tencent_us_index_provider(rt::ModuleInit& s);  // tencent_snapshot.cpp

}  // namespace tavik::markets::snapshot
