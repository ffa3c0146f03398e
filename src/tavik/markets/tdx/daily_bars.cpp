// Forward-adjusted daily bars of one stock or fund, asked of a quote client
// at each request: the bars the server holds now, adjusted by the ex-rights
// table it holds now. mootdx2's daily-data manager answers from files it
// keeps for itself (its last online answer of a symbol for 7 days, that
// answer again once its default TDX directory exists, whatever its age when
// its newest bars cannot be merged in; ex-rights tables for 90 days, a failed
// request filed among them as an empty table), and none of them can be told
// current from what it holds. A bar of a running session, fetched before the
// close, would come back from those files as the session's bar long after.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

bool has_price_events(py::handle events) {
    if (rt::truth(events.attr(TK_NAME("empty")))) return false;
    if (!rt::has_column(events, "category")) return true;
    py::object kinds = events[py::str("category")].attr(TK_NAME("isin"))(py::make_tuple(1, 11));
    return rt::truth(kinds.attr(TK_NAME("any"))());
}

namespace {

// The TDX market number and six digits of a code, as the module's one reader
// of codes gives them: the exchange a prefix names, else the one the digits
// give. The protocol takes both explicitly, so any exchange can be asked.
py::object _mootdx_security(rt::Call& c) {
    auto [exchange, digits] =
        rt::unpack_pair(c.g(TK_NAME("_cn_security_code"))(c[0], py::str("code")));
    static constexpr const char* kMarkets[][2] = {
        {"sh", "MARKET_SH"}, {"sz", "MARKET_SZ"}, {"bj", "MARKET_BJ"}};
    for (const auto& [prefix, market] : kMarkets)
        if (rt::compare(exchange, py::str(prefix), Py_EQ))
            return py::make_tuple(rt::import_from("mootdx2.consts", rt::intern(market)), digits);
    rt::raise(PyExc_ValueError,
              rt::fstr("mootdx: exchange ", exchange, " of ", c[0], " is not supported"));
}

// The protocol answers a list of records, empty when there are none.
// mootdx2's client stands anything else in for a request that got no answer
// (None, or an empty table once its own retries are spent): that is no
// answer at all, never an instrument without bars or events.
py::object answered_records(py::handle records, const char* request, py::handle symbol) {
    if (!PyList_Check(records.ptr()))
        rt::raise(PyExc_RuntimeError,
                  rt::fstr("mootdx ", request, " request for ", symbol, " got no answer"));
    return py::reinterpret_borrow<py::object>(records);
}

// The adjustment must not go on with an ex-rights table that never came.
py::object _mootdx_xdxr(rt::Call& c) {
    py::handle client = c[0], market = c[1], symbol = c[2];
    py::object records = answered_records(
        client.attr(TK_NAME("client")).attr("get_xdxr_info")(market, symbol), "ex-rights", symbol);
    py::object normalize = c.g(TK_NAME("_normalize_xdxr_df"));
    // An instrument without events: mootdx2's shaping of no records is no table.
    if (py::len(records) == 0) return normalize(py::none());
    py::object to_data = rt::import_from("mootdx2.utils", TK_NAME("to_data"));
    return normalize(to_data(records, py::arg("symbol") = symbol));
}

// The most daily bars a server sends for one request.
constexpr long kPageBars = 800;
// Other servers of the pool asked, best ranked first, before the history is
// taken to start where the server on hand answers nothing; each is given the
// client's time-out, and a read starts asking no further one once that many
// time-outs have passed since it asked the first.
constexpr long kOtherServers = 2;
// Sessions another server may be behind or ahead of the one on hand for the
// bars it holds to be joined to theirs by date.
constexpr long kSeamSessions = 20;

[[noreturn]] void unanswered_page(py::handle symbol, long start, long asked) {
    rt::raise(PyExc_RuntimeError,
              rt::fstr("mootdx daily-bar request for ", symbol, " (bars ", start, " to ",
                       start + asked - 1, " back from the newest) got no answer"));
}

// The protocol request of daily bars of a stock or fund, or of an index
// (whose records add the day's counts of rising and falling stocks).
const char* bar_request(bool index) { return index ? "get_index_bars" : "get_security_bars"; }

long records_count(py::handle records) { return static_cast<long>(py::len(records)); }

// The day of a bar record as the number yyyymmdd: from its year, month and
// day fields, else from the date its `datetime` text begins with; 0 when it
// has neither.
long record_day(py::handle record) {
    long fields[3];
    const char* const names[] = {"year", "month", "day"};
    bool whole = PyDict_Check(record.ptr());
    for (int i = 0; whole && i < 3; ++i) {
        PyObject* value = PyDict_GetItemString(record.ptr(), names[i]);
        whole = value && PyLong_Check(value);
        if (whole) fields[i] = PyLong_AsLong(value);
    }
    if (whole) return fields[0] * 10000 + fields[1] * 100 + fields[2];
    py::object text = rt::getattr_opt(record, TK_NAME("get"))
                          ? py::reinterpret_borrow<py::object>(record).attr("get")("datetime")
                          : py::object(py::none());
    if (!PyUnicode_Check(text.ptr()) || py::len(text) < 10) return 0;
    std::string day = text.cast<std::string>().substr(0, 10);
    long year = 0, month = 0, dd = 0;
    if (std::sscanf(day.c_str(), "%ld-%ld-%ld", &year, &month, &dd) != 3) return 0;
    return year * 10000 + month * 100 + dd;
}

// The oldest day of the bars read (pages newest first, each oldest first);
// 0 before any.
long oldest_day(const std::vector<py::object>& pages) {
    return pages.empty() ? 0 : record_day(pages.back()[py::int_(0)]);
}

// yyyymmdd as "yyyy-mm-dd" for messages.
std::string day_text(long day) {
    // Room for any three longs, so that no optimisation level can see a
    // truncated text.
    char text[3 * 21 + 3];
    std::snprintf(text, sizeof text, "%04ld-%02ld-%02ld", day / 10000, day / 100 % 100, day % 100);
    return text;
}

// The server `client` is on, as its pool names servers: (host, port).
py::object server_of(py::handle client) {
    py::object server = rt::getattr_opt(client, TK_NAME("server"));
    if (server && (PyTuple_Check(server.ptr()) || PyList_Check(server.ptr())) &&
        py::len(server) >= 2)
        return py::make_tuple(server[py::int_(0)], server[py::int_(1)]);
    py::object manager = rt::getattr_opt(client, TK_NAME("manager"));
    py::object current = manager ? rt::getattr_opt(manager, TK_NAME("current")) : py::object();
    if (current && (PyTuple_Check(current.ptr()) || PyList_Check(current.ptr())) &&
        py::len(current) >= 2)
        return py::make_tuple(current[py::int_(0)], current[py::int_(1)]);
    return py::none();
}

// What another server answered where the one on hand answers nothing.
struct Opinion {
    enum Kind { Holds, HoldsNone, NoAnswer, Unjoinable } kind;
    py::object older;  // Holds: its bars older than those read, oldest first
    long next = 0;     // Holds: its count back from its newest of the bar before them
};

// Daily bars of one instrument read back from the newest, a request at a time,
// from the server `client` is on, and, where that server withholds bars
// another server of its pool holds, from that one, joined to the bars read
// by their dates: every server counts bars back from its own newest.
class BarPager {
  public:
    BarPager(const rt::Call& c, py::handle client, bool index, py::handle market, py::handle symbol)
        : c_(c),
          client_(py::reinterpret_borrow<py::object>(client)),
          index_(index),
          market_(py::reinterpret_borrow<py::object>(market)),
          symbol_(py::reinterpret_borrow<py::object>(symbol)),
          daily_(c.g(TK_NAME("KLINE_DAILY"))),
          // The client's own requests pass its pacing themselves.
          request_(client.attr(TK_NAME("client")).attr(bar_request(index))),
          server_(server_of(client)) {
        // The pacing every request of the client passes, which the requests
        // to other servers pass too.
        py::object limiter = rt::getattr_opt(client.attr(TK_NAME("client")), TK_NAME("_limiter"));
        if (limiter && !limiter.is_none()) pacing_ = limiter;
    }

    // `count` bars ending `start` back from the newest: the protocol's
    // records (a list, empty when there are none), anything else for no answer.
    py::object ask(long start, long count) const {
        if (own_) return ask_of(own_, start, count);
        return request_(daily_, market_, symbol_, start, count);
    }

    // ask(), where no answer fails the request, naming it.
    py::object answered(long start, long count) const {
        py::object records = ask(start, count);
        if (!PyList_Check(records.ptr())) unanswered_page(symbol_, start, count);
        return records;
    }

    // The bars older than `pages` hold (pages newest first), asked of other
    // servers of the client's pool where the server on hand answers none
    // from `start` back: at most kOtherServers, best ranked first, each within
    // the client's time-out. The first that holds them is read on from then;
    // its records are appended to `pages` and the count back from its newest
    // of the next bar to ask is returned. Nothing when one answers that it
    // holds none, or the pool has no other server. A server that gives no
    // answer is no evidence: when none of those asked answered, or the bars
    // one holds cannot be joined to those read by date, the read fails.
    std::optional<long> second_opinion(long start, std::vector<py::object>& pages) {
        py::object manager = rt::getattr_opt(client_, TK_NAME("manager"));
        py::object candidates =
            manager ? rt::getattr_opt(manager, TK_NAME("candidates")) : py::object();
        if (!candidates || candidates.is_none()) return std::nullopt;
        py::object timeout = rt::getattr_opt(client_, TK_NAME("timeout"));
        if (!timeout || timeout.is_none()) timeout = py::float_(3.0);
        const auto budget = std::chrono::duration<double>(kOtherServers * rt::as_double(timeout));
        const long seam = oldest_day(pages);
        py::list silent;
        for (py::handle candidate : py::iter(candidates)) {
            if (py::len(candidate) < 2) continue;
            py::object server = py::make_tuple(candidate[py::int_(0)], candidate[py::int_(1)]);
            if (rt::compare(server, server_, Py_EQ) || rt::contains(asked_, server)) continue;
            if (py::len(asked_) >= static_cast<size_t>(kOtherServers)) break;
            const auto now = std::chrono::steady_clock::now();
            if (!py::len(asked_))
                first_asked_ = now;
            else if (now - first_asked_ >= budget)
                break;
            asked_.append(server);
            py::object api = rt::import_from("mootdx2.tdx.compat", TK_NAME("NativeTdxHqAPI"))();
            Opinion opinion{Opinion::NoAnswer, py::object()};
            try {
                if (rt::truth(api.attr("connect")(server[py::int_(0)], server[py::int_(1)],
                                                  py::arg("time_out") = timeout)))
                    opinion = ask_other(api, start, seam);
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) {
                    close(api);
                    throw;
                }
            }
            if (opinion.kind == Opinion::NoAnswer) {
                close(api);
                silent.append(server_text(server));
                continue;
            }
            if (opinion.kind == Opinion::HoldsNone) {
                close(api);
                return std::nullopt;
            }
            if (opinion.kind == Opinion::Unjoinable) {
                close(api);
                rt::raise(
                    PyExc_RuntimeError,
                    rt::fstr("mootdx daily bars of ", symbol_, ": ", server_text(server_),
                             " answers none before ", day_text(seam).c_str(), ", and the bars ",
                             server_text(server), " holds there do not include that day"));
            }
            rt::log(c_, TK_NAME("warning"),
                    "mootdx daily bars of %s from bar %s back: %s answers none, %s holds them and "
                    "is read on",
                    symbol_, start, server_text(server_), server_text(server));
            close(own_);
            own_ = api;
            server_ = server;
            pages.push_back(opinion.older);
            return opinion.next;
        }
        if (silent.empty()) return std::nullopt;
        rt::raise(PyExc_RuntimeError,
                  rt::fstr("mootdx daily-bar request for ", symbol_, " (bars from ", start,
                           " back from the newest): ", server_text(server_),
                           " answers none, and no other server asked answered (",
                           py::str(", ").attr("join")(silent), ")"));
    }

    py::handle symbol() const { return symbol_; }

    // Closes the connection of its own the pager made, if any.
    void close() {
        close(own_);
        own_ = py::object();
    }

  private:
    static void close(py::handle api) {
        if (!api) return;
        try {
            api.attr("disconnect")();
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
        }
    }

    // One request to another server, paced as the client's own are.
    py::object ask_of(py::handle api, long start, long count) const {
        if (pacing_) {
            try {
                pacing_.attr("acquire")();
            } catch (py::error_already_set& e) {
                // As the client's own requests: a refused token only delays.
                if (!rt::is_exception(e)) throw;
            }
        }
        return api.attr(bar_request(index_))(daily_, market_, symbol_, start, count);
    }

    // What the server `api` is connected to holds before the day `seam` (the
    // oldest read; 0: none read, its newest bar is asked). Asked for the
    // bars around where `seam` lies on a server up to kSeamSessions behind
    // or ahead, and placed by that day.
    Opinion ask_other(py::handle api, long start, long seam) const {
        if (seam == 0) {
            py::object records = ask_of(api, 0, 1);
            if (!PyList_Check(records.ptr())) return {Opinion::NoAnswer, py::object()};
            if (records_count(records) == 0) return {Opinion::HoldsNone, py::object()};
            return {Opinion::Holds, records, 1};
        }
        const long from = std::max(0L, start - 1 - kSeamSessions);
        const long count = start + kSeamSessions + 1 - from;
        py::object records = ask_of(api, from, count);
        if (!PyList_Check(records.ptr())) return {Opinion::NoAnswer, py::object()};
        const long n = records_count(records);
        if (n == 0) return {Opinion::HoldsNone, py::object()};
        long at = -1;
        for (long i = n - 1; i >= 0 && at < 0; --i)
            if (record_day(records[py::int_(i)]) == seam) at = i;
        if (at < 0) {
            // A short answer all after the day: a history that starts after it.
            if (n < count && record_day(records[py::int_(0)]) > seam)
                return {Opinion::HoldsNone, py::object()};
            return {Opinion::Unjoinable, py::object()};
        }
        const long seam_back = from + (n - 1 - at);
        if (at > 0) return {Opinion::Holds, records[py::slice(0, at, 1)], seam_back + 1 + at};
        py::object before = ask_of(api, seam_back + 1, 1);
        if (!PyList_Check(before.ptr())) return {Opinion::NoAnswer, py::object()};
        if (records_count(before) == 0) return {Opinion::HoldsNone, py::object()};
        return {Opinion::Holds, before, seam_back + 2};
    }

    const rt::Call& c_;
    py::object client_;
    bool index_;
    py::object market_, symbol_, daily_, request_, server_, own_, pacing_;
    py::list asked_;  // the other servers asked, each at most once a read
    std::chrono::steady_clock::time_point first_asked_;
};

// What an empty answer to `asked` bars from `start` hid: the count back of
// the next bar to ask (on the server then on hand), and whether the history
// starts there; or, for the newest bars, that asking one of them got no
// answer.
struct PastEmpty {
    long next;
    bool start_found;
    bool unanswered = false;
};

// An empty page is the start of the history, a server that answers nothing to
// a request reaching back past what it holds (where another would answer the
// bars it has), or an answer lost for a passing reason. One bar at the page's
// start tells them apart on the same server: none there, the start stands
// only once another server of the pool holds none either. A bar there, the
// rest of the page is asked again (a passing empty answers it whole), then in
// halving counts down to the last bar the server holds, where another server
// is asked.
PastEmpty bars_past_empty(BarPager& pager, std::vector<py::object>& pages, long start, long asked) {
    py::object first = start == 0 ? pager.ask(0, 1) : pager.answered(start, 1);
    if (!PyList_Check(first.ptr())) return {start, true, true};
    if (records_count(first) == 0) {
        std::optional<long> other = pager.second_opinion(start, pages);
        if (!other) return {start, true};
        return {*other, false};
    }
    pages.push_back(first);
    // Bars [start, lo) read; by its empty page the server holds none from
    // hi on.
    long lo = start + 1, hi = start + asked - 1;
    bool whole_rest = true;
    while (lo < hi) {
        const long n = whole_rest ? hi - lo + 1 : (hi - lo + 1) / 2;
        py::object page = pager.answered(lo, n);
        const long got = records_count(page);
        if (got > 0) pages.push_back(page);
        lo += got;
        if (got == n && whole_rest) return {lo, false};  // the empty page passed
        whole_rest = false;
        if (got == n) continue;
        if (got > 0) break;  // a short answer: the server holds none from lo
        hi = lo + n - 1;
    }
    if (lo >= start + asked) return {lo, false};
    std::optional<long> other = pager.second_opinion(lo, pages);
    if (!other) return {lo, true};
    return {*other, false};
}

// The daily bars of an instrument ending `first` bars back from the newest, as
// the protocol's records oldest first, asked a page of at most 800 bars at a
// time (the most a server sends at once): `count` of them, or, with `since`
// (yyyymmdd), back to that day whatever the count, which then only sizes the
// first page. mootdx2's client pages a longer request itself, but ends it
// silently at a page that failed, came back empty or came back short, and
// answers the pages before it as if the history began there. Here the newest
// page of the history getting no answer gives None, and any other request
// getting none fails the request, naming it. A page shorter than asked, where
// the bars read do not reach `since`, is confirmed by one bar asked right after
// it: none there, the history starts with it. An empty page, the newest one
// included, is asked on in smaller requests, and of other servers of the pool,
// before the history is taken to start there (bars_past_empty). A session that
// opens between two pages shifts the later page by one bar: a day that comes
// twice is kept once (bar_frame).
py::object read_bar_records(BarPager& pager, long first, long count, long since) {
    std::vector<py::object> pages;  // newest first
    long held = 0;                  // bars read
    long start = first;
    auto done = [&] {
        if (since == 0) return held >= count;
        return !pages.empty() && oldest_day(pages) <= since;
    };
    auto keep = [&](py::object page) {
        held += records_count(page);
        pages.push_back(std::move(page));
    };
    while (!done()) {
        const long asked = held < count ? std::min(kPageBars, count - held) : kPageBars;
        py::object page = pager.ask(start, asked);
        if (!PyList_Check(page.ptr())) {
            if (start == 0) return py::none();
            unanswered_page(pager.symbol(), start, asked);
        }
        const long got = records_count(page);
        if (got > 0) keep(page);
        start += got;
        if (got == asked || done()) continue;
        if (got > 0) {
            py::object next = pager.answered(start, 1);
            if (records_count(next) == 0) break;
            keep(next);
            start += 1;
            continue;
        }
        const std::size_t before = pages.size();
        PastEmpty past = bars_past_empty(pager, pages, start, asked);
        if (past.unanswered) return py::none();
        for (std::size_t i = before; i < pages.size(); ++i) held += records_count(pages[i]);
        start = past.next;
        if (past.start_found) break;
    }
    if (pages.empty()) return py::list();
    if (pages.size() == 1) return pages.front();
    py::list records;
    for (auto page = pages.rbegin(); page != pages.rend(); ++page)
        for (py::handle record : *page) records.append(record);
    return records;
}

py::object paged_bar_records(const rt::Call& c, py::handle client, bool index, py::handle market,
                             py::handle symbol, long first, long count, long since) {
    BarPager pager(c, client, index, market, symbol);
    try {
        py::object records = read_bar_records(pager, first, count, since);
        pager.close();
        return records;
    } catch (py::error_already_set&) {
        pager.close();
        throw;
    }
}

// The protocol's bar records as mootdx2's client shapes them for its callers
// (the records dated 1990 to 2100, the bar time as the index), here with the
// index at midnight of the bar's day, as ex-rights events are dated, each day
// once, and the volume under the protocol's own name `vol` alone. Read from the records'
// columns at once: without the client's pass over each record and its guess
// at the time's format, which cost a download of 5,000 bars a third more than
// the rest of its work.
py::object bar_frame(const rt::Call& c, py::handle records) {
    py::object pd = c.g(TK_NAME("pd"));
    py::object frame = pd.attr(TK_NAME("DataFrame"))(records);
    rt::FrameColumns cells(frame);
    if (cells.contains("year")) {
        py::object years =
            pd.attr("to_numeric")(cells.values(py::str("year")), py::arg("errors") = "coerce");
        py::object dated =
            rt::steal(PyNumber_And(rt::rich_compare(years, py::int_(1990), Py_GE).ptr(),
                                   rt::rich_compare(years, py::int_(2100), Py_LE).ptr()));
        if (!rt::truth(dated.attr("all")())) {
            frame = rt::item(frame.attr("loc"), dated);
            cells = rt::FrameColumns(frame);
        }
    }
    py::object days = rt::to_datetime_mixed(pd, cells.values(py::str("datetime")), true);
    py::object timed = days.attr("notna")();
    if (!rt::truth(timed.attr("all")())) {
        frame = rt::item(frame.attr("loc"), timed);
        days = rt::item(days, timed);
    }
    // Midnight of each day as normalize() sets it, without the frequency
    // normalize() then infers from them all.
    py::object midnight;
    if (py::object moments = rt::naive_moments(days.attr("to_numpy")()))
        if (py::object read = rt::at_midnight(pd, moments))
            midnight = pd.attr(TK_NAME("DatetimeIndex"))(read);
    frame.attr("index") = midnight ? midnight : days.attr("normalize")();
    py::object repeated = frame.attr("index").attr("duplicated")(py::arg("keep") = "last");
    if (rt::truth(repeated.attr("any")()))
        frame = rt::item(frame.attr("loc"), rt::steal(PyNumber_Invert(repeated.ptr())));
    return frame;
}

// `count` daily bars of an instrument ending `first` bars back from the
// newest, or with `since` (yyyymmdd) those back to that day
// (paged_bar_records), one row a day as bar_frame shapes them, oldest first.
// None when the newest page got no answer; an empty table when the server
// holds none, or none dated within the protocol's years.
py::object daily_bars(const rt::Call& c, py::handle client, py::handle market, py::handle symbol,
                      long count, bool index = false, long first = 0, long since = 0) {
    py::object records = paged_bar_records(c, client, index, market, symbol, first, count, since);
    if (records.is_none()) return records;
    py::object empty = c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"));
    if (py::len(records) == 0) return empty();
    py::object bars = bar_frame(c, records);
    if (rt::no_rows(bars)) return empty();
    if (!rt::truth(bars.attr("index").attr("is_monotonic_increasing")))
        bars = bars.attr("sort_index")(py::arg("kind") = "stable");
    return bars;
}

// The day of a window's start as yyyymmdd; 0 for none (None or empty) and
// for what reads as no day, which the cut to the window then refuses.
long day_number(const rt::Call& c, py::handle start_date) {
    if (start_date.is_none() || !rt::truth(start_date)) return 0;
    try {
        py::object day = rt::to_timestamp(c.g(TK_NAME("pd")), start_date);
        return day.attr("year").cast<long>() * 10000 + day.attr("month").cast<long>() * 100 +
               day.attr("day").cast<long>();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return 0;
    }
}

py::object _mootdx_daily_bars(rt::Call& c) {
    return daily_bars(c, c[0], c[1], c[2], c[3].cast<long>());
}

// An index is asked of the market mootdx2's quote client asks it of:
// Shanghai for a code beginning 00, 88 or 99, Shenzhen for any other.
py::object _mootdx_index_bars(rt::Call& c) {
    py::handle client = c[0], symbol = c[1];
    py::object head = symbol[py::slice(0, 2, 1)];
    bool shanghai = false;
    for (const char* prefix : {"00", "88", "99"})
        shanghai = shanghai || rt::compare(head, py::str(prefix), Py_EQ);
    py::object market =
        rt::import_from("mootdx2.consts", shanghai ? TK_NAME("MARKET_SH") : TK_NAME("MARKET_SZ"));
    return daily_bars(c, client, market, symbol, c[2].cast<long>(), true, c[3].cast<long>(),
                      day_number(c, c[4]));
}

// Without a dividend, bonus or rights issue or a split (the only events
// reversion prices in) the bars are their own forward adjustment. An error of
// the ex-rights request or of the adjustment reaches the caller: unadjusted
// bars are no answer to a forward-adjusted request.
py::object _mootdx_forward_adjust(rt::Call& c) {
    py::handle client = c[0], market = c[1], symbol = c[2], bars = c[3];
    py::object events = c.g(TK_NAME("_mootdx_xdxr"))(client, market, symbol);
    if (!has_price_events(events)) return py::reinterpret_borrow<py::object>(bars);
    return c.g(TK_NAME("reversion"))(py::arg("symbol") = symbol, py::arg("stock_data") = bars,
                                     py::arg("xdxr") = events, py::arg("type_") = "qfq");
}

// The newest `offset` bars, adjusted as of today (an ex-date after the
// window's end still moves the prices inside it), then cut to the days from
// `start_date` (none or empty: from the oldest bar) through `end_date` (none
// or empty: through the newest bar).
py::object _mootdx_qfq_daily(rt::Call& c) {
    py::handle client = c[0], market = c[1], symbol = c[2];
    py::handle start_date = c[3], end_date = c[4], offset = c[5];
    py::object pd = c.g(TK_NAME("pd"));
    const long count = offset.cast<long>();
    // Read back to the window's start whatever the count: it is estimated on
    // the host's clock, which may be behind.
    py::object bars =
        daily_bars(c, client, market, symbol, count, false, 0, day_number(c, start_date));
    if (bars.is_none()) unanswered_page(symbol, 0, std::min(kPageBars, count));
    if (rt::no_rows(bars)) return bars;
    py::object traded = bars;
    bars = c.g(TK_NAME("_mootdx_forward_adjust"))(client, market, symbol, bars);
    // The turnover goes no further than the shaping's hundred-share repair.
    bars = amount_at_adjusted_prices(c, bars, traded);
    // Bars are dated at midnight: a day's bar lies within the window of its day.
    // Without a bound, the first or last midnight pandas holds, which every
    // unit of a date index holds exactly (pandas' own bounds are nanoseconds).
    py::object timestamp = pd.attr("Timestamp");
    py::object first = rt::truth(start_date) ? rt::to_timestamp(pd, start_date).attr("normalize")()
                                             : timestamp.attr("min").attr("ceil")("D");
    py::object last = rt::truth(end_date) ? rt::to_timestamp(pd, end_date).attr("normalize")()
                                          : timestamp.attr("max").attr("floor")("D");
    return rt::rows_between(bars, first, last);
}

}  // namespace

void register_daily_bars(rt::ModuleInit& s) {
    s.def(rt::Def("_mootdx_security", _mootdx_security)
              .arg("code", rt::Check::Str)
              .ann("str")
              .returns("tuple[int, str]")
              .doc("The TDX market number and six-digit code of an instrument code: the exchange "
                   "its prefix names, else the one its digits give."));
    s.def(rt::Def("_mootdx_xdxr", _mootdx_xdxr)
              .arg("client")
              .arg("market", rt::Check::Int)
              .ann("int")
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .returns("pd.DataFrame")
              .doc("The instrument's ex-rights table, asked of the quote client now; raises "
                   "RuntimeError when the request gets no answer."));
    s.def(rt::Def("_mootdx_daily_bars", _mootdx_daily_bars)
              .arg("client")
              .arg("market", rt::Check::Int)
              .ann("int")
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .arg("count", rt::Check::Int)
              .ann("int")
              .returns("Optional[pd.DataFrame]")
              .doc("The newest count daily bars of one stock or fund, asked of the quote client "
                   "now a page at a time, oldest first and each day once, indexed by the day; "
                   "None when the first request gets no answer, RuntimeError naming a later "
                   "page that gets none."));
    s.def(rt::Def("_mootdx_index_bars", _mootdx_index_bars)
              .arg("client")
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .arg("count", rt::Check::Int)
              .ann("int")
              .arg("start", py::int_(0), rt::Check::Int)
              .ann("int")
              .arg("since", py::none())
              .ann("Optional[str]")
              .returns("Optional[pd.DataFrame]")
              .doc("count daily bars of one index ending start bars back from the newest (with "
                   "since, a date, those back to that day whatever the count), asked of the "
                   "quote client now a page at a time, oldest first and each day once, indexed "
                   "by the day; None when the newest bars' request gets no answer, RuntimeError "
                   "naming any other page that gets none."));
    s.def(rt::Def("_mootdx_forward_adjust", _mootdx_forward_adjust)
              .arg("client")
              .arg("market", rt::Check::Int)
              .ann("int")
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .arg("bars")
              .ann("pd.DataFrame")
              .returns("pd.DataFrame")
              .doc("The bars forward-adjusted by the ex-rights table asked of the quote client "
                   "now."));
    s.def(rt::Def("_mootdx_qfq_daily", _mootdx_qfq_daily)
              .arg("client")
              .arg("market", rt::Check::Int)
              .ann("int")
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .arg("start_date")
              .ann("str")
              .arg("end_date")
              .ann("Optional[str]")
              .arg("offset", rt::Check::Int)
              .ann("int")
              .returns("pd.DataFrame")
              .doc("The forward-adjusted daily bars of one stock or fund from start_date through "
                   "end_date, asked of the quote client now; an empty table when the server has "
                   "none, RuntimeError when a request gets no answer."));
}

}  // namespace tavik::markets::tdx
