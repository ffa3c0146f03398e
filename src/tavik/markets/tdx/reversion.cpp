// Forward adjustment of daily bars by an ex-rights table, in the units
// mootdx2's decoder gives the table: cash, bonus shares and rights shares per
// share held (the wire carries them per 10 shares; the decoder divides). The
// factors come from one pass over the events (native/forward_adjust.hpp); no
// other service is asked, and an event that cannot be priced in fails the
// call rather than leave the bars unadjusted. Volume stays as traded: a
// dividend or a change in the share count moves the price of a share, not the
// shares that changed hands that day, and the other sources of a market leave
// their forward-adjusted volume as traded too.
#include <pybind11/numpy.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "native/forward_adjust.hpp"
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Moments = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
const char* const kPriceColumns[] = {"open", "high", "low", "close"};

// The wall-clock day of each moment of a DatetimeIndex, in days since
// 1970-01-01; kNaT for a missing one.
std::vector<std::int64_t> day_numbers(py::object index) {
    if (!index.attr("tz").is_none()) index = index.attr("tz_localize")(py::none());
    if (!rt::compare(index.attr("unit"), py::str("ns"), Py_EQ)) index = index.attr("as_unit")("ns");
    Moments moments(index.attr("asi8"));
    std::vector<std::int64_t> days(static_cast<std::size_t>(moments.size()));
    const std::int64_t* ns = moments.data();
    for (std::size_t i = 0; i < days.size(); ++i) {
        const std::int64_t t = ns[i];
        days[i] = t == kNaT ? kNaT : (t >= 0 ? t / kNanosPerDay : -((-t - 1) / kNanosPerDay) - 1);
    }
    return days;
}

py::object day_text(std::int64_t day) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
    // Ten characters for the days a DatetimeIndex holds; room for any year
    // the compiler cannot rule out.
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return py::str(text);
}

// The days of the bars: their DatetimeIndex, else their `date` or `datetime`
// column.
py::object bar_moments(py::handle pd, py::handle bars, py::handle symbol) {
    py::object index = bars.attr("index");
    if (py::isinstance(index, pd.attr("DatetimeIndex"))) return index;
    for (const char* name : {"date", "datetime"})
        if (rt::has_column(bars, name)) return rt::to_datetime_mixed(pd, rt::item(bars, name));
    rt::raise(PyExc_ValueError, rt::fstr("bars of ", symbol, " carry no dates"));
}

// A column of the ex-rights table as floats, `fallback` on every row when the
// table has no such column.
Floats event_column(py::handle pd, const rt::FrameColumns& cells, const char* name,
                    std::size_t rows, double fallback) {
    if (cells.contains(name)) return Floats(rt::float_values(pd, cells.numbers(py::str(name))));
    Floats filled(static_cast<py::ssize_t>(rows));
    std::fill(filled.mutable_data(), filled.mutable_data() + rows, fallback);
    return filled;
}

std::vector<native::ExRightsRecord> ex_rights_records(const rt::Call& c, py::handle pd,
                                                      py::object events, py::handle symbol) {
    if (!py::isinstance(events.attr("index"), pd.attr("DatetimeIndex")))
        events = c.g(TK_NAME("_normalize_xdxr_df"))(events);
    if (!rt::has_column(events, "category"))
        rt::raise(PyExc_ValueError,
                  rt::fstr("ex-rights table of ", symbol, " names no category of its events"));
    std::vector<std::int64_t> days = day_numbers(events.attr("index"));
    rt::FrameColumns cells(events);
    const std::size_t n = days.size();
    Floats category = event_column(pd, cells, "category", n, 0.0);
    Floats cash = event_column(pd, cells, "fenhong", n, 0.0);
    Floats bonus = event_column(pd, cells, "songzhuangu", n, 0.0);
    Floats rights = event_column(pd, cells, "peigu", n, 0.0);
    Floats price = event_column(pd, cells, "peigujia", n, 0.0);
    Floats ratio = event_column(pd, cells, "suogu", n, 1.0);
    std::vector<native::ExRightsRecord> records;
    records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double kind = category.data()[i];
        if (days[i] == kNaT || (kind != 1.0 && kind != 11.0)) continue;
        records.push_back({days[i], static_cast<int>(kind), cash.data()[i], bonus.data()[i],
                           rights.data()[i], price.data()[i], ratio.data()[i]});
    }
    return records;
}

// reversion(symbol, stock_data=None, xdxr=None, type_="01")
py::object reversion(rt::Call& c) {
    py::handle symbol = c[0], type = c[3];
    py::object bars = py::reinterpret_borrow<py::object>(c[1]);
    py::object events = py::reinterpret_borrow<py::object>(c[2]);
    py::object pd = c.g(TK_NAME("pd"));
    py::object kind = py::str(type).attr("lower")();
    if (!rt::compare(kind, py::str("qfq"), Py_EQ) && !rt::compare(kind, py::str("01"), Py_EQ))
        rt::raise(PyExc_ValueError,
                  rt::fstr("reversion makes forward adjustments (\"qfq\"), not ", py::repr(type)));
    if (bars.is_none()) return pd.attr("DataFrame")();
    if (py::len(bars) == 0 || events.is_none() || rt::no_rows(events)) return bars;
    std::vector<native::ExRightsRecord> records = ex_rights_records(c, pd, events, symbol);
    if (records.empty()) return bars;
    if (!rt::has_column(bars, "close"))
        rt::raise(PyExc_ValueError, rt::fstr("bars of ", symbol, " have no close"));

    // The factors follow the bars in day order; the rows keep the caller's.
    py::object moments = bar_moments(pd, bars, symbol);
    py::object order = py::none();
    if (!rt::truth(moments.attr("is_monotonic_increasing"))) {
        order = moments.attr("argsort")(py::arg("kind") = "stable");
        moments = rt::item(moments, order);
    }
    std::vector<std::int64_t> days = day_numbers(pd.attr("DatetimeIndex")(moments));
    for (std::int64_t day : days)
        if (day == kNaT)
            rt::raise(PyExc_ValueError, rt::fstr("bars of ", symbol, " carry a bar without a day"));

    rt::FrameColumns cells(bars);
    Floats close(rt::float_values(pd, cells.numbers(py::str("close"))));
    if (!order.is_none()) close = Floats(rt::item(close, order));
    const std::size_t n = days.size();
    Floats factors(static_cast<py::ssize_t>(n));
    std::optional<native::AdjustmentFault> fault;
    {
        const std::int64_t* d = days.data();
        const double* px = close.data();
        double* f = factors.mutable_data();
        py::gil_scoped_release released;
        fault = native::forward_factors(d, px, n, std::move(records), f);
    }
    // The instrument's own record: asking again or elsewhere gives the same
    // table, so this fails the download of this instrument alone.
    if (fault) {
        py::object unpriceable = c.g(TK_NAME("UnpriceableEventError"));
        if (std::isnan(fault->reference))
            rt::raise(unpriceable.ptr(),
                      rt::fstr("cannot forward-adjust ", symbol, ": the close before the ex-date ",
                               day_text(fault->day), " is ", py::float_(fault->close)));
        rt::raise(unpriceable.ptr(),
                  rt::fstr("cannot forward-adjust ", symbol, ": the ex-rights reference of ",
                           day_text(fault->day), " is ", py::float_(fault->reference),
                           " on a close of ", py::float_(fault->close)));
    }

    if (!order.is_none()) {
        Floats by_row(static_cast<py::ssize_t>(n));
        rt::set_item(by_row, order, factors);
        factors = by_row;
    }
    py::dict adjusted;
    for (const char* name : kPriceColumns) {
        if (!cells.contains(name)) continue;
        Floats prices(rt::float_values(pd, cells.numbers(py::str(name))));
        Floats out(static_cast<py::ssize_t>(n));
        const double* p = prices.data();
        const double* f = factors.data();
        double* o = out.mutable_data();
        for (std::size_t i = 0; i < n; ++i) o[i] = p[i] * f[i];
        adjusted[name] = out;
    }
    return bars.attr("assign")(**adjusted);
}

}  // namespace

py::object amount_at_adjusted_prices(const rt::Call& c, py::handle adjusted, py::handle traded) {
    if (adjusted.is(traded) || !rt::has_column(adjusted, "amount") ||
        !rt::has_column(adjusted, "close") || !rt::has_column(traded, "close") ||
        py::len(adjusted) != py::len(traded))
        return py::reinterpret_borrow<py::object>(adjusted);
    py::object pd = c.g(TK_NAME("pd"));
    rt::FrameColumns now(adjusted), before(traded);
    Floats amount(rt::float_values(pd, now.numbers(py::str("amount"))));
    Floats close(rt::float_values(pd, now.numbers(py::str("close"))));
    Floats was(rt::float_values(pd, before.numbers(py::str("close"))));
    const std::size_t n = static_cast<std::size_t>(amount.size());
    Floats out(static_cast<py::ssize_t>(n));
    const double *a = amount.data(), *p = close.data(), *q = was.data();
    double* o = out.mutable_data();
    for (std::size_t i = 0; i < n; ++i) o[i] = q[i] > 0.0 ? a[i] * (p[i] / q[i]) : a[i];
    return adjusted.attr("assign")(py::arg("amount") = out);
}

namespace {

py::object _amount_at_adjusted_prices(rt::Call& c) {
    return amount_at_adjusted_prices(c, c[0], c[1]);
}

}  // namespace

void register_reversion(rt::ModuleInit& s) {
    s.cls(rt::ClassDef("UnpriceableEventError")
              .base(PyExc_ValueError)
              .doc("An ex-rights event of an instrument that cannot be priced into its forward "
                   "adjustment (no positive close before its ex-date, or a reference price that "
                   "is not positive): a condition of that instrument's record, not a failure of "
                   "the source, which stays in use for other instruments."));
    s.def(rt::Def("reversion", reversion)
              .arg("symbol")
              .ann("str")
              .arg("stock_data", py::none())
              .ann("Optional[pd.DataFrame]")
              .arg("xdxr", py::none())
              .ann("Optional[pd.DataFrame]")
              .arg("type_", py::str("01"))
              .ann("str")
              .returns("pd.DataFrame")
              .doc("The bars forward-adjusted by the ex-rights table: prices before each ex-date "
                   "scaled by the event's reference price (close - cash + rights price x rights) "
                   "/ (1 + bonus + rights), amounts per share, or by the split's share ratio; "
                   "the newest bar as traded, volume as traded. Raises UnpriceableEventError (a "
                   "ValueError) for an event that cannot be priced in."));
    s.def(rt::Def("_amount_at_adjusted_prices", _amount_at_adjusted_prices)
              .arg("adjusted")
              .ann("pd.DataFrame")
              .arg("traded")
              .ann("pd.DataFrame")
              .returns("pd.DataFrame")
              .doc("The forward-adjusted bars (row for row those traded) with their turnover "
                   "`amount` at the adjusted prices, so that turnover / (volume x close) reads "
                   "on them as on the bars traded; the adjusted bars themselves when they are the "
                   "traded ones or either lacks the columns."));
}

}  // namespace tavik::markets::tdx
