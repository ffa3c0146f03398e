// The last step of every TDX daily-bar download: whatever the bar source gave
// (a date or datetime column or a date index, the volume under one of three
// names, volumes counted in lots of 100 shares, columns added by the forward
// adjustment) becomes exactly date, open, high, low, close, volume.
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
py::object trading_days(const rt::Call& c, py::handle data, py::handle columns) {
    py::object pd = c.g(TK_NAME("pd"));
    py::object source;
    if (rt::contains(columns, "date"))
        source = data[py::str("date")];
    else if (rt::contains(columns, "datetime"))
        source = data[py::str("datetime")];
    else
        source = data.attr(TK_NAME("index"));
    py::object days = rt::to_datetime_mixed(pd, source);
    // Zone-free timestamps floor to their day as normalize() sets them to
    // midnight, without the frequency normalize() then infers from them all.
    if (rt::numpy_kind(days) == 'M') return days.attr(TK_NAME("array")).attr(TK_NAME("floor"))("D");
    if (py::isinstance(days, pd.attr(TK_NAME("Series")))) days = days.attr(TK_NAME("dt"));
    return days.attr(TK_NAME("normalize"))().attr(TK_NAME("array"));
}

py::object _finalize_mootdx_ohlcv(rt::Call& c) {
    py::handle data = c[0];
    const bool volume_as_amount = c[1].ptr() == Py_True;
    py::object columns = data.attr(TK_NAME("columns"));

    py::object days = trading_days(c, data, columns);

    py::object volume;
    for (const char* name : volume_as_amount ? kTurnoverColumns : kShareVolumeColumns) {
        if (rt::contains(columns, name)) {
            volume = numeric_or_zero(c, data[py::str(name)]);
            break;
        }
    }
    py::object volume_values = volume ? volume.attr(TK_NAME("array")) : py::object();
    if (volume && !volume_as_amount && rt::contains(columns, "amount") &&
        rt::contains(columns, "close")) {
        py::object repaired =
            repaired_lot_volumes(c, volume, data[py::str("amount")], data[py::str("close")],
                                 kLotRatioLow, kLotRatioHigh);
        if (repaired) volume_values = repaired;
    }

    py::list missing;
    for (const char* name : kRequiredColumns) {
        std::string_view n(name);
        bool present = n == "date" ||
                       (n == "volume" ? static_cast<bool>(volume) : rt::contains(columns, name));
        if (!present) missing.append(py::str(name));
    }
    if (!missing.empty())
        rt::raise(PyExc_RuntimeError,
                  py::str("mootdx data missing required column(s): ") + py::repr(missing));

    py::dict out;
    out["date"] = days;
    for (const char* name : kPriceColumns) out[name] = data[py::str(name)].attr(TK_NAME("array"));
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
