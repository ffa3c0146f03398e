// The US index snapshot from yfinance and the Hong Kong index snapshot from
// the LongPort quote context: YFinanceIndexProvider (yfinance_snapshot.cpp)
// and LongPortIndexProvider (longport_snapshot.cpp). Both are defined by
// register_yfinance_longport_snapshot_providers, declared in module/startup.hpp.
#pragma once

#include <utility>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::yflp_snapshot {

using rt::steal;
using rt::truth;

// Defines LongPortIndexProvider (longport_snapshot.cpp).
void define_longport_index_provider(rt::ModuleInit& s);

// The text form of every 时间 cell.
inline constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

// float(value)
inline double as_double(py::handle value) {
    py::object f = steal(PyNumber_Float(value.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

// round(value, digits) on a float: the host's correctly rounded result, ties
// to even on the stored double.
inline py::object rounded(double value, int digits) {
    return steal(PyObject_CallMethod(py::float_(value).ptr(), "__round__", "i", digits));
}

using rt::unpack_pair;

}  // namespace tavik::markets::yflp_snapshot
