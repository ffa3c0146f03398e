// Number columns of TDX bar tables: reading a column as numbers the way the
// bar shaping does (pandas' coercion, unreadable and missing values as 0.0),
// and the hundred-share volume repair over numpy buffers.
#pragma once

#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

// pd.to_numeric(frame[name], errors="coerce").fillna(0.0): the float64 array
// of a float64 column, read natively; pandas' Series for any other.
py::object numeric_or_zero(const rt::Call& c, const rt::FrameColumns& columns, const char* name);

// The cells a frame takes for a column: an array as it is, a Series' array.
py::object column_cells(py::object values);

// The volume column after the repair of the rows whose amount / (volume x
// close) lies in [low, high] (all three read as numbers, unreadable as 0.0):
// a float64 array, positionally aligned with the table; empty when no row
// needed the repair, so that the column can stay as it was. Each column is a
// Series or a NumPy array of numbers.
py::object repaired_lot_volumes(const rt::Call& c, py::handle volume, py::handle amount,
                                py::handle close, double low, double high);

}  // namespace tavik::markets::tdx
