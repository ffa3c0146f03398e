// The last step of every TDX daily-bar download: whatever the bar source gave
// (a date or datetime column or a date index, the volume under one of three
// names, volumes counted in lots of 100 shares, columns added by the forward
// adjustment) becomes exactly date, open, high, low, close, volume.
#include <pybind11/numpy.h>

#include <cstdint>

#include "native/iso_dates.hpp"
#include "tavik/markets/tdx/volume_columns.hpp"

namespace tavik::markets::tdx {

namespace {

const char* const kPriceColumns[] = {"open", "high", "low", "close"};
const char* const kRequiredColumns[] = {"date", "open", "high", "low", "close", "volume"};
const char* const kShareVolumeColumns[] = {"volume", "vol", "amount"};
// Index bars carry the turnover in the volume column.
const char* const kTurnoverColumns[] = {"amount", "volume", "vol"};

// The hundred-share band of the online daily bars.
constexpr double kLotRatioLow = 40.0;
constexpr double kLotRatioHigh = 250.0;

// The trading day of each bar at midnight, from `date`, else `datetime`, else
// the index; pandas parses, and an unreadable day raises.
py::object trading_days(const rt::Call& c, py::handle data, const rt::FrameColumns& cells) {
    py::object name;
    if (cells.contains("date"))
        name = py::str("date");
    else if (cells.contains("datetime"))
        name = py::str("datetime");
    py::object index = data.attr(TK_NAME("index"));
    // ISO texts and zone-free timestamps, the forms the bar sources send, read
    // natively; zone-free timestamps floor to their day as normalize() sets
    // them to midnight, without the frequency normalize() then infers from
    // them all.
    py::object moments = rt::naive_moments(
        name ? cells.values(name)
             : (rt::numpy_kind(index) ? py::object(index.attr(TK_NAME("to_numpy"))()) : index));
    if (moments)
        if (py::object midnight = rt::at_midnight(c.g(TK_NAME("pd")), moments)) return midnight;

    py::object pd = c.g(TK_NAME("pd"));
    py::object days = rt::to_datetime_mixed(pd, name ? cells.series(name) : index);
    if (rt::numpy_kind(days) == 'M') {
        if (py::object read = rt::naive_moments(days.attr(TK_NAME("to_numpy"))()))
            if (py::object midnight = rt::at_midnight(pd, read)) return midnight;
        return days.attr(TK_NAME("array")).attr(TK_NAME("floor"))("D");
    }
    if (py::isinstance(days, pd.attr(TK_NAME("Series")))) days = days.attr(TK_NAME("dt"));
    return days.attr(TK_NAME("normalize"))().attr(TK_NAME("array"));
}

py::object _finalize_mootdx_ohlcv(rt::Call& c) {
    py::handle data = c[0];
    const bool volume_as_amount = c[1].ptr() == Py_True;
    rt::FrameColumns cells(data);

    py::object days = trading_days(c, data, cells);

    py::object volume;
    for (const char* name : volume_as_amount ? kTurnoverColumns : kShareVolumeColumns) {
        if (cells.contains(name)) {
            volume = numeric_or_zero(c, cells, name);
            break;
        }
    }
    py::object volume_values = volume ? column_cells(volume) : py::object();
    if (volume && !volume_as_amount && cells.contains("amount") && cells.contains("close")) {
        py::object repaired =
            repaired_lot_volumes(c, volume, cells.numbers(py::str("amount")),
                                 cells.numbers(py::str("close")), kLotRatioLow, kLotRatioHigh);
        if (repaired) volume_values = repaired;
    }

    py::list missing;
    for (const char* name : kRequiredColumns) {
        std::string_view n(name);
        bool present =
            n == "date" || (n == "volume" ? static_cast<bool>(volume) : cells.contains(name));
        if (!present) missing.append(py::str(name));
    }
    if (!missing.empty())
        rt::raise(PyExc_RuntimeError,
                  py::str("mootdx data missing required column(s): ") + py::repr(missing));

    py::dict out;
    out["date"] = days;
    for (const char* name : kPriceColumns) out[name] = column_cells(cells.values(py::str(name)));
    out["volume"] = volume_values;
    return c.g(TK_NAME("pd"))
        .attr(TK_NAME("DataFrame"))(out, py::arg("index") = data.attr(TK_NAME("index")));
}

}  // namespace

void register_bar_finalisation(rt::ModuleInit& s) {
    s.def(rt::Def("_finalize_mootdx_ohlcv", _finalize_mootdx_ohlcv)
              .arg("data")
              .ann("pd.DataFrame")
              .kwonly("volume_as_amount", py::bool_(false), rt::Check::Bool)
              .ann("bool")
              .returns("pd.DataFrame"));
}

}  // namespace tavik::markets::tdx
