/*
 * Turns a Yahoo history table and its ticker metadata into the day-level figures the providers
 * compare, all as nanosecond moments on the labels' own wall clock. Sessions reads the index once,
 * keeps the row chosen for each day by one_row_per_day, and keeps the row, label and day vectors
 * parallel, so every column it returns lines up with days(). fund_days multiplies each kept close
 * by its volume. last_trade and traded_before_close decide whether a figure was traded before that
 * day's close. day_text and moment_text write moments back out as text.
 */
#include "tavik/markets/providers/yahoo_reply.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdio>

#include "native/day_rows.hpp"
#include "native/iso_dates.hpp"

namespace tavik::markets::yahoo {

namespace {

using Floats = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Moments are nanoseconds, the unit of a pandas Timestamp's value.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kHour = 3600 * kSecond;
// New York's regular session ends at 16:00.
constexpr std::int64_t kNewYorkClose = 16 * kHour;

// The labels of a reply on their own wall clock: read whole from a
// DatetimeIndex, else each label as its strftime writes it (its error, such
// as NaT's, ending the reply).
std::vector<std::int64_t> label_moments(const rt::Call& c, py::handle index) {
    // A DatetimeIndex is read in one pass; any other index falls back to formatting and reparsing
    // one label at a time.
    if (auto wall = rt::wall_nanos(c.g(TK_NAME("pd")), index)) return std::move(*wall);
    std::vector<std::int64_t> moments;
    for (py::handle label : index) {
        py::object text = label.attr(TK_NAME("strftime"))("%Y-%m-%d %H:%M:%S");
        std::int64_t moment;
        if (!native::read_naive_iso(py::str(text).cast<std::string>(), moment))
            rt::raise(PyExc_ValueError, rt::fstr("a label that is no time: ", text));
        moments.push_back(moment);
    }
    return moments;
}

// A metadata time (a Timestamp, or POSIX seconds as Yahoo sends them) on the
// wall clock of the reply's labels: their zone when they carry one, else the
// time's own.
std::int64_t wall_moment(const rt::Call& c, py::handle when, py::handle index) {
    py::object pd = c.g(TK_NAME("pd"));
    // An integer is taken as POSIX seconds in UTC; anything else goes to Timestamp as it is.
    py::object stamp =
        PyLong_Check(when.ptr())
            ? pd.attr(TK_NAME("Timestamp"))(when, py::arg("unit") = "s", py::arg("tz") = "UTC")
            : pd.attr(TK_NAME("Timestamp"))(when);
    // An aware time is moved into the index's zone and then stripped of it, so value holds
    // wall-clock nanoseconds. For example, 21:00 UTC in winter becomes 16:00 on a New York index.
    if (!stamp.attr(TK_NAME("tz")).is_none()) {
        py::object zone = rt::getattr_opt(index, TK_NAME("tz"));
        if (zone && !zone.is_none()) stamp = stamp.attr(TK_NAME("tz_convert"))(zone);
        stamp = stamp.attr(TK_NAME("tz_localize"))(py::none());
    }
    return stamp.attr(TK_NAME("value")).cast<std::int64_t>();
}

py::object get(py::handle mapping, const char* key) { return mapping.attr(TK_NAME("get"))(key); }

}  // namespace

Sessions::Sessions(const rt::Call& c, py::handle hist) : columns_(hist) {
    const std::vector<std::int64_t> moments = label_moments(c, hist.attr(TK_NAME("index")));
    // rows_ holds positions in the full table; labels_ and days_ get one entry per kept row, in
    // the same order.
    rows_ = native::one_row_per_day(moments.data(), moments.size());
    for (std::size_t row : rows_) {
        labels_.push_back(moments[row]);
        std::int64_t day = moments[row];
        native::floor_to_days(&day, 1, &day);
        days_.push_back(day);
    }
}

std::vector<double> Sessions::column(const char* column) const {
    // A cell that holds no number costs that figure alone.
    Floats values(rt::figures_of(columns_.numbers(py::str(column))));
    std::vector<double> out;
    out.reserve(rows_.size());
    for (std::size_t row : rows_) out.push_back(values.data()[row]);
    return out;
}

void Sessions::keep(std::size_t begin, std::size_t end) {
    // The tail is erased first so that begin still counts from the front. Each vector keeps
    // [begin, end) and all three stay parallel.
    auto cut = [&](auto& v) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(end), v.end());
        v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(begin));
    };
    cut(rows_);
    cut(days_);
    cut(labels_);
}

std::string market_of(py::handle symbol, py::handle hist) {
    // The index's zone name wins; a naive index falls back to the symbol's suffix.
    py::object zone = rt::getattr_opt(hist.attr(TK_NAME("index")), TK_NAME("tz"));
    if (zone && !zone.is_none()) return py::str(zone).cast<std::string>();
    return rt::code_suffix(symbol);
}

// A market with neither a zone nor a suffix is taken as New York.
bool new_york(const std::string& market) { return market.empty() || market == "America/New_York"; }

FundDays fund_days(const rt::Call& c, py::handle hist) {
    Sessions sessions(c, hist);
    FundDays fund{sessions.days(), {}};
    std::vector<double> closes = sessions.column("Close");
    // Without a Volume column every traded value comes out NaN.
    std::vector<double> volumes = sessions.has("Volume")
                                      ? sessions.column("Volume")
                                      : std::vector<double>(closes.size(), std::nan(""));
    for (std::size_t i = 0; i < closes.size(); ++i) fund.traded.push_back(volumes[i] * closes[i]);
    return fund;
}

std::optional<LastTrade> last_trade(const rt::Call& c, py::handle ticker, py::handle hist) {
    try {
        py::object metadata = rt::getattr_opt(ticker, TK_NAME("history_metadata"));
        if (!metadata || metadata.is_none()) return std::nullopt;
        py::object traded = get(metadata, "regularMarketTime");
        if (traded.is_none()) return std::nullopt;
        py::object index = hist.attr(TK_NAME("index"));
        LastTrade last{wall_moment(c, traded, index), std::nullopt};
        py::object period = get(metadata, "currentTradingPeriod");
        // Only real dicts are looked into; any other shape leaves session_ends empty.
        if (PyDict_Check(period.ptr())) {
            py::object regular = get(period, "regular");
            if (PyDict_Check(regular.ptr())) {
                py::object ends = get(regular, "end");
                if (!ends.is_none()) last.session_ends = wall_moment(c, ends, index);
            }
        }
        return last;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        // Metadata of another shape tells nothing of when the figure was traded.
        return std::nullopt;
    }
}

bool traded_before_close(std::int64_t day, std::int64_t at,
                         const std::optional<std::int64_t>& session_ends) {
    // A trade dated on another day never counts as before that day's close.
    if (at < day || at >= day + native::kNanosPerDay) return false;
    const bool ends_that_day =
        session_ends && *session_ends >= day && *session_ends < day + native::kNanosPerDay;
    // The session's own end is used only when it falls on the same day. Example: at 15:00 with no
    // end gives 15:00 < 16:00, so true; at 17:00 with an end at 20:00 that day, also true.
    return at < (ends_that_day ? *session_ends : day + kNewYorkClose);
}

py::str day_text(std::int64_t moment) {
    char text[10];
    // The day fills exactly 10 characters; a moment it cannot write becomes "NaT".
    if (!native::write_day(moment, text)) return py::str("NaT");
    return py::str(text, sizeof text);
}

py::str moment_text(std::int64_t moment) {
    char day[10];
    if (!native::write_day(moment, day)) return py::str("NaT");
    std::int64_t midnight = moment;
    native::floor_to_days(&midnight, 1, &midnight);
    // Seconds since midnight; for example, 34200 is written as 09:30:00.
    const std::int64_t seconds = (moment - midnight) / kSecond;
    // Room for any three ints, so that no optimisation level sees a
    // truncated text; the seconds of a day fill 19 characters.
    char text[10 + 3 * 12 + 2];
    std::snprintf(text, sizeof text, "%.10s %02d:%02d:%02d", day, static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return py::str(text, 19);
}

}  // namespace tavik::markets::yahoo
