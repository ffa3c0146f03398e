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
#include <utility>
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
    rt::raise(PyExc_ValueError, rt::fstr("mootdx: exchange ", exchange, " of ", rt::shown(c[0]),
                                         " is not supported"));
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
// Other servers of the pool a read may ask, best ranked first, where the
// server on hand answers nothing; together they may take that many of the
// client's time-outs from the moment the first is started, its connection,
// its requests and the reading of the bars it holds included.
constexpr long kOtherServers = 2;
// Sessions another server may be behind or ahead of the one on hand for the
// bars it holds to be joined to theirs by date.
constexpr long kSeamSessions = 20;
// Requests a read may send beyond two for each page of its window, for each
// server it reads or asks: a short page's confirmation, the narrowing of an
// empty answer down to the last bar a server holds (12 at most), the
// request around the oldest day read and the bar before it.
constexpr long kRequestsPerServer = 24;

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

// An answer's records oldest first by their days, as a server sends them;
// sorted where one sends them in another order, so that the count back of
// each is where it lies in the answer.
py::object in_date_order(py::handle records) {
    const Py_ssize_t n = PyList_GET_SIZE(records.ptr());
    std::vector<std::pair<long, Py_ssize_t>> days;
    days.reserve(static_cast<std::size_t>(n));
    bool ordered = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const long day = record_day(PyList_GET_ITEM(records.ptr(), i));
        ordered = ordered && (days.empty() || days.back().first <= day);
        days.emplace_back(day, i);
    }
    if (ordered) return py::reinterpret_borrow<py::object>(records);
    std::stable_sort(days.begin(), days.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    py::list sorted;
    for (const auto& [day, i] : days) sorted.append(py::handle(PyList_GET_ITEM(records.ptr(), i)));
    return sorted;
}

// Adds to `pages` the bars of `page` (oldest first) older than those held;
// false when it brings none.
bool add_older(std::vector<py::object>& pages, py::handle page) {
    const long n = records_count(page);
    if (n == 0) return false;
    const long oldest = oldest_day(pages);
    long older = 0;
    while (older < n && (oldest == 0 || record_day(page[py::int_(older)]) < oldest)) ++older;
    if (older == 0) return false;
    pages.push_back(older == n ? py::reinterpret_borrow<py::object>(page)
                               : py::object(page[py::slice(0, older, 1)]));
    return true;
}

// Weekdays from the day `from` through the day `to` (yyyymmdd, both
// counted): no more sessions of an A-share market lie between them.
long weekdays_through(long from, long to) {
    using namespace std::chrono;
    auto sys = [](long d) {
        return sys_days{year{static_cast<int>(d / 10000)} /
                        month{static_cast<unsigned>(d / 100 % 100)} /
                        day{static_cast<unsigned>(d % 100)}};
    };
    const sys_days first = sys(from), last = sys(to);
    if (last < first) return 0;
    const long total = (last - first).count() + 1;
    long count = total / 7 * 5;
    const unsigned weekday_of_first = weekday{first}.c_encoding();  // 0: Sunday
    for (long i = 0; i < total % 7; ++i) {
        const unsigned wd = (weekday_of_first + static_cast<unsigned>(i)) % 7;
        count += wd != 0 && wd != 6;
    }
    return count;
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

// Where a server's answers from some count back stopped: it may hold more
// (Open), or its own answers show that it holds nothing older, by a short
// answer that one bar asked right after it confirmed (Short) or by an empty
// one (Empty), which another server may not share.
enum class End { Open, Short, Empty };

// A server a read asks: the shared client's (no `api`), or another of its
// pool, on a connection of the read's own.
struct Server {
    py::object address;  // (host, port)
    py::object api;
};

// A server's answers from one count back, newest first, each in date order.
struct Span {
    std::vector<py::object> pages;
    long next = 0;  // the count back from its newest of the next bar to ask
    End end = End::Open;
    // A request that got no answer: its count back and its bar count.
    std::optional<std::pair<long, long>> unanswered;
};

// What another server answered where the server on hand shows nothing older
// than the oldest day read.
struct Opinion {
    enum Kind {
        Holds,      // older bars, joined on that day: `older`, then `next` and `end` on it
        Agrees,     // that day and nothing older, by its own answers
        Shallower,  // nothing back to that day: no evidence either way
        NoAnswer
    } kind;
    std::vector<py::object> older{};
    long next = 0;
    End end = End::Open;
};

// The time the other servers of a read may take has passed.
struct BudgetSpent {};

// Daily bars of one instrument read back from the newest, a request at a
// time, from the server `client` is on, and, where that server answers
// nothing older while another server of its pool holds older bars, from
// that one, joined to the bars read by their dates: every server counts bars
// back from its own newest. A read ends where it is proven to: at `count`
// bars or at the day `since`, or where the server it reads shows nothing
// older (a short page confirmed; an empty answer only once another server
// holds that day and nothing older, or every other server of the pool
// answered holding nothing older). Anything else fails the read.
class BarRead {
  public:
    BarRead(const rt::Call& c, py::handle client, bool index, py::handle market, py::handle symbol,
            long count, long since)
        : c_(c),
          client_(py::reinterpret_borrow<py::object>(client)),
          index_(index),
          market_(py::reinterpret_borrow<py::object>(market)),
          symbol_(py::reinterpret_borrow<py::object>(symbol)),
          daily_(c.g(TK_NAME("KLINE_DAILY"))),
          // The client's own requests pass its pacing themselves.
          request_(client.attr(TK_NAME("client")).attr(bar_request(index))),
          count_(count),
          since_(since) {
        on_.address = server_of(client);
        // The pacing every request of the client passes, which the requests
        // to other servers pass too.
        py::object limiter = rt::getattr_opt(client.attr(TK_NAME("client")), TK_NAME("_limiter"));
        if (limiter && !limiter.is_none()) pacing_ = limiter;
        py::object timeout = rt::getattr_opt(client_, TK_NAME("timeout"));
        timeout_ = timeout && !timeout.is_none() ? rt::as_double(timeout) : 3.0;
    }

    // The records from `first` bars back from the newest, oldest first; None
    // when the newest bars' request got no answer.
    py::object run(long first) {
        try {
            if (!read(first)) return py::none();
        } catch (const BudgetSpent&) {
            rt::raise(PyExc_RuntimeError,
                      rt::fstr("mootdx daily-bar request for ", symbol_, " (bars ", last_[0],
                               " to ", last_[0] + last_[1] - 1, " back from the newest) to ",
                               server_text(on_.address), ": ", budget_text().c_str()));
        }
        if (pages_.empty()) return py::list();
        if (pages_.size() == 1) return pages_.front();
        py::list records;
        for (auto page = pages_.rbegin(); page != pages_.rend(); ++page)
            for (py::handle record : *page) records.append(record);
        return records;
    }

    // Closes the connection of its own the read made, if any.
    void close() {
        close(on_.api);
        on_.api = py::object();
    }

  private:
    bool done() const {
        if (since_ == 0) return held_ >= count_;
        return !pages_.empty() && oldest_day(pages_) <= since_;
    }

    // False when the newest bars' request got no answer.
    bool read(long start) {
        while (!done()) {
            const long asked = held_ < count_ ? std::min(kPageBars, count_ - held_) : kPageBars;
            py::object page = ask(on_, start, asked);
            if (!page) {
                if (start == 0) return false;
                unanswered_page(symbol_, start, asked);
            }
            const long got = records_count(page);
            if (got > 0) keep(page);
            start += got;
            if (got == asked || done()) continue;
            End end = End::Short;
            if (got > 0) {
                // One bar right after a short page: none there, it is the
                // server's oldest.
                py::object next = ask(on_, start, 1);
                if (!next) unanswered_page(symbol_, start, 1);
                if (records_count(next) > 0) {
                    keep(next);
                    start += 1;
                    continue;
                }
            } else {
                Span span = narrow(on_, start, asked);
                if (span.unanswered) {
                    if (span.unanswered->first == 0) return false;
                    unanswered_page(symbol_, span.unanswered->first, span.unanswered->second);
                }
                for (py::object& part : span.pages) keep(part);
                start = span.next;
                end = span.end;
            }
            while (end == End::Empty && !done()) {
                std::optional<Opinion> joined = probe(start);
                if (!joined) break;
                start = joined->next;
                end = joined->end;
            }
            if (end != End::Open) break;
        }
        return true;
    }

    // Adds the bars of `page` to those read; an answer that brings none older
    // than those fails the read: asked on, such a server would answer the
    // same again.
    void keep(py::handle page) {
        const long before = oldest_day(pages_);
        if (!add_older(pages_, page))
            rt::raise(PyExc_RuntimeError,
                      rt::fstr("mootdx daily-bar request for ", symbol_, " (bars ", last_[0],
                               " to ", last_[0] + last_[1] - 1, " back from the newest) to ",
                               server_text(on_.address), " brings no bar older than ",
                               day_text(before).c_str(), ", the oldest read"));
        held_ += records_count(pages_.back());
        if (newest_ == 0) newest_ = record_day(pages_.front()[py::int_(-1)]);
    }

    // The requests a read may send: two for each page of its window (`count`
    // bars, or the weekdays from `since` through the newest bar read), and
    // kRequestsPerServer for each server read or asked.
    long request_limit() const {
        const long window =
            since_ != 0 && newest_ != 0 ? weekdays_through(since_, newest_) : count_;
        const long pages = 1 + (std::max(0L, window) + kPageBars - 1) / kPageBars;
        return 2 * pages + kRequestsPerServer * (1 + static_cast<long>(py::len(asked_)));
    }

    double now() const { return rt::as_double(c_.g(TK_NAME("time")).attr(TK_NAME("monotonic"))()); }

    // Seconds left of the time the other servers of the read may take.
    double left() const {
        if (!deadline_) return kOtherServers * timeout_;
        return *deadline_ - now();
    }

    std::string budget_text() const {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the %g s the other servers of a read may take (%ld time-outs) are spent",
                      kOtherServers * timeout_, kOtherServers);
        return text;
    }

    // `count` bars ending `start` back from the newest, asked of `server`:
    // the protocol's records in date order (a list, empty when there are
    // none); an empty object for no answer. Another server's request is
    // paced as the client's own and waits no longer than the time the read
    // has left for other servers.
    py::object ask(const Server& server, long start, long count) {
        if (++requests_ > request_limit())
            rt::raise(
                PyExc_RuntimeError,
                rt::fstr("mootdx daily bars of ", symbol_, ": ", requests_ - 1,
                         " requests read them back only to ", day_text(oldest_day(pages_)).c_str(),
                         ", as many as a read of that window may send"));
        last_[0] = start;
        last_[1] = count;
        py::object records;
        if (!server.api) {
            records = request_(daily_, market_, symbol_, start, count);
        } else {
            pace();
            const double wait = left();
            if (wait <= 0) throw BudgetSpent{};
            wait_no_longer(server.api, std::min(timeout_, wait));
            records = server.api.attr(bar_request(index_))(daily_, market_, symbol_, start, count);
            if (!PyList_Check(records.ptr()) && left() <= 0) throw BudgetSpent{};
        }
        if (!PyList_Check(records.ptr())) return py::object();
        return in_date_order(records);
    }

    void pace() const {
        if (!pacing_) return;
        try {
            pacing_.attr("acquire")();
        } catch (py::error_already_set& e) {
            // As the client's own requests: a refused token only delays.
            if (!rt::is_exception(e)) throw;
        }
    }

    // mootdx2's connection waits for each answer as long as the socket's
    // time-out it was made with: set for each request.
    static void wait_no_longer(py::handle api, double seconds) {
        py::object connection = rt::getattr_opt(api, TK_NAME("_connection"));
        py::object sock = connection && !connection.is_none()
                              ? rt::getattr_opt(connection, TK_NAME("_sock"))
                              : py::object();
        py::object set =
            sock && !sock.is_none() ? rt::getattr_opt(sock, TK_NAME("settimeout")) : py::object();
        if (set) set(seconds);
    }

    // Connects `server` to another server of the pool within the time left;
    // false when it did not connect. mootdx2's connect exchanges its two
    // greetings under the same socket time-out: half the time left bounds
    // all of it.
    bool connect(Server& server) {
        const double wait = left();
        if (wait <= 0) throw BudgetSpent{};
        if (!deadline_) deadline_ = now() + wait;
        py::object api = rt::import_from("mootdx2.tdx.compat", TK_NAME("NativeTdxHqAPI"))();
        bool connected = false;
        try {
            connected = rt::truth(
                api.attr("connect")(server.address[py::int_(0)], server.address[py::int_(1)],
                                    py::arg("time_out") = std::min(timeout_, wait / 2)));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) {
                close(api);
                throw;
            }
        }
        if (!connected) {
            close(api);
            return false;
        }
        server.api = api;
        return true;
    }

    static void close(py::handle api) {
        if (!api) return;
        try {
            api.attr("disconnect")();
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
        }
    }

    // An empty answer to `asked` bars from `start`: the server holds nothing
    // there, answers nothing to a request reaching back past what it holds
    // (where another would answer the bars it has), or the answer was lost
    // for a passing reason. One bar at `start` tells them apart: none there,
    // it holds nothing from there (Empty). A bar there, the rest is asked
    // again (a passing empty answers it whole: Open), then in halving counts
    // down to the last bar the server holds (Empty), or to a short answer.
    Span narrow(const Server& server, long start, long asked) {
        Span span;
        span.next = start;
        span.end = End::Empty;
        if (asked == 1) return span;
        py::object first = ask(server, start, 1);
        if (!first) {
            span.unanswered = {{start, 1}};
            return span;
        }
        if (records_count(first) == 0) return span;
        span.pages.push_back(first);
        // Bars [start, lo) read; by its empty answer the server holds none
        // from hi on.
        long lo = start + records_count(first), hi = start + asked - 1;
        bool whole_rest = true;
        while (lo < hi) {
            const long n = whole_rest ? hi - lo + 1 : (hi - lo + 1) / 2;
            py::object page = ask(server, lo, n);
            if (!page) {
                span.unanswered = {{lo, n}};
                return span;
            }
            const long got = records_count(page);
            if (got > 0) span.pages.push_back(page);
            lo += got;
            if (got == n && whole_rest) break;  // the empty answer passed
            whole_rest = false;
            if (got == n) continue;
            if (got > 0) break;  // a short answer: the server holds none from lo
            hi = lo + n - 1;
        }
        span.next = lo;
        span.end = lo >= start + asked ? End::Open : End::Empty;
        return span;
    }

    // `count` bars from `start` back on another server: a short answer
    // confirmed by one bar right after it, an empty one narrowed.
    Span span_of(const Server& server, long start, long count) {
        Span span;
        py::object page = ask(server, start, count);
        if (!page) {
            span.unanswered = {{start, count}};
            return span;
        }
        const long got = records_count(page);
        if (got == 0) return narrow(server, start, count);
        span.pages.push_back(page);
        span.next = start + got;
        if (got == count) return span;
        py::object next = ask(server, span.next, 1);
        if (!next) {
            span.unanswered = {{span.next, 1}};
            return span;
        }
        if (records_count(next) == 0) {
            span.end = End::Short;
            return span;
        }
        span.pages.push_back(next);
        span.next += 1;
        return span;
    }

    // A server's pages in one list oldest first, each bringing older bars
    // than the page before it.
    py::list oldest_first(const Server& server, const Span& span, long start) {
        std::vector<py::object> pages;
        for (const py::object& page : span.pages)
            if (!add_older(pages, page))
                rt::raise(PyExc_RuntimeError,
                          rt::fstr("mootdx daily bars of ", symbol_, ": ",
                                   server_text(server.address), " answers the bars from ", start,
                                   " back from its newest with none older than those before"));
        py::list records;
        for (auto page = pages.rbegin(); page != pages.rend(); ++page)
            for (py::handle record : *page) records.append(record);
        return records;
    }

    // What `server` holds before the day `seam`, the oldest read (0: none
    // read, its newest bar is asked), where the server on hand shows
    // nothing from `start` back. Asked for the bars around where `seam`
    // lies on a server up to kSeamSessions behind or ahead, and placed by
    // that day.
    Opinion ask_other(const Server& server, long start, long seam) {
        if (seam == 0) {
            py::object newest = ask(server, 0, 1);
            if (!newest) return {Opinion::NoAnswer};
            if (records_count(newest) == 0) return {Opinion::Agrees};
            return {Opinion::Holds, {newest}, 1};
        }
        const long from = std::max(0L, start - 1 - kSeamSessions);
        Span span = span_of(server, from, start + kSeamSessions + 1 - from);
        if (span.unanswered) return {Opinion::NoAnswer};
        py::list records = oldest_first(server, span, from);
        const long n = static_cast<long>(py::len(records));
        long at = -1;
        for (long i = n - 1; i >= 0 && at < 0; --i)
            if (record_day(records[py::int_(i)]) == seam) at = i;
        if (at > 0)
            return {
                Opinion::Holds, {py::object(records[py::slice(0, at, 1)])}, span.next, span.end};
        if (at == 0) {
            if (span.end != End::Open) return {Opinion::Agrees};
            py::object before = ask(server, span.next, 1);
            if (!before) return {Opinion::NoAnswer};
            if (records_count(before) == 0) return {Opinion::Agrees};
            return {Opinion::Holds, {before}, span.next + 1};
        }
        // None of its bars there on that day: a history that starts after it,
        // or bars that cannot be joined by date.
        if (span.end != End::Open && (n == 0 || record_day(records[py::int_(0)]) > seam))
            return {Opinion::Shallower};
        rt::raise(PyExc_RuntimeError,
                  rt::fstr("mootdx daily bars of ", symbol_, ": ", server_text(on_.address),
                           " answers none before ", day_text(seam).c_str(), ", and the bars ",
                           server_text(server.address), " holds there do not include that day"));
    }

    // The bars before those read, where the server on hand shows nothing
    // from `start` back, asked of other servers of the client's pool not yet
    // asked, best ranked first, at most kOtherServers a read. The first
    // that holds them is read on from then: its bars are joined and where
    // its answers stopped is returned. Nothing when one of them holds that
    // day and nothing older, or every other server of the pool answered
    // holding none back to it. Spent time or servers, or a server that gave
    // no answer, prove nothing: the read fails, saying which.
    std::optional<Opinion> probe(long start) {
        py::object manager = rt::getattr_opt(client_, TK_NAME("manager"));
        py::object candidates =
            manager ? rt::getattr_opt(manager, TK_NAME("candidates")) : py::object();
        if (!candidates || candidates.is_none()) return std::nullopt;
        const long seam = oldest_day(pages_);
        if (!rt::contains(passed_, on_.address)) passed_.append(on_.address);
        std::string bound;
        try {
            for (py::handle candidate : py::iter(candidates)) {
                if (py::len(candidate) < 2) continue;
                Server other{py::make_tuple(candidate[py::int_(0)], candidate[py::int_(1)]),
                             py::object()};
                if (rt::contains(passed_, other.address) || rt::contains(asked_, other.address))
                    continue;
                if (py::len(asked_) >= static_cast<size_t>(kOtherServers)) {
                    bound = rt::fstr("the cap of ", kOtherServers,
                                     " other servers a read asks is reached")
                                .cast<std::string>();
                    break;
                }
                asked_.append(other.address);
                Opinion opinion{Opinion::NoAnswer};
                try {
                    if (connect(other)) opinion = ask_other(other, start, seam);
                } catch (py::error_already_set&) {
                    close(other.api);
                    throw;
                } catch (const BudgetSpent&) {
                    close(other.api);
                    throw;
                }
                if (opinion.kind == Opinion::Holds) {
                    join(other, opinion, start);
                    return opinion;
                }
                close(other.api);
                if (opinion.kind == Opinion::Agrees) return std::nullopt;
                if (opinion.kind == Opinion::Shallower) {
                    passed_.append(other.address);
                    notes_.append(rt::fstr(server_text(other.address), " holds none back to ",
                                           day_text(seam).c_str()));
                } else {
                    silent_.append(other.address);
                    notes_.append(rt::fstr(server_text(other.address), " gave no answer"));
                }
            }
        } catch (const BudgetSpent&) {
            bound = budget_text();
        }
        std::string why;
        if (py::len(silent_) > 0)
            why = py::len(silent_) == py::len(asked_) ? "no other server asked answered"
                                                      : "a server asked gave no answer";
        if (!bound.empty()) why += (why.empty() ? "" : "; ") + bound;
        // Every other server of the pool answered, none holding older bars.
        if (why.empty()) return std::nullopt;
        py::object asked = py::len(notes_) ? py::str("; ").attr("join")(notes_) : py::str("none");
        rt::raise(PyExc_RuntimeError,
                  rt::fstr("mootdx daily-bar request for ", symbol_, " (bars from ", start,
                           " back from the newest): ", server_text(on_.address), " answers none",
                           seam ? rt::fstr(" before ", day_text(seam).c_str()) : py::str(""),
                           ", and ", why.c_str(), " (", asked, ")"));
    }

    // Reads on from `other`, whose bars older than those read were found.
    void join(Server& other, const Opinion& opinion, long start) {
        rt::log(c_, TK_NAME("warning"),
                "mootdx daily bars of %s from bar %s back: %s answers none, %s holds them and is "
                "read on",
                symbol_, start, server_text(on_.address), server_text(other.address));
        close();
        on_ = other;
        for (const py::object& page : opinion.older) keep(page);
    }

    const rt::Call& c_;
    py::object client_;
    bool index_;
    py::object market_, symbol_, daily_, request_, pacing_;
    double timeout_ = 3.0;
    long count_, since_;
    Server on_;                       // the server read
    std::vector<py::object> pages_;   // newest first, each oldest first
    long held_ = 0;                   // bars read
    long newest_ = 0;                 // the newest day read
    long requests_ = 0;               // requests sent
    long last_[2] = {0, 0};           // the last request's count back and bar count
    py::list asked_;                  // other servers asked, each once a read
    py::list passed_;                 // servers that hold nothing older than read
    py::list silent_;                 // other servers asked that gave no answer
    py::list notes_;                  // what each other server asked answered
    std::optional<double> deadline_;  // when the time of other servers ends
};

// The daily bars of an instrument ending `first` bars back from the newest, as
// the protocol's records oldest first, asked a page of at most 800 bars at a
// time (the most a server sends at once): `count` of them, or, with `since`
// (yyyymmdd), back to that day whatever the count, which then only sizes the
// first page. mootdx2's client pages a longer request itself, but ends it
// silently at a page that failed, came back empty or came back short, and
// answers the pages before it as if the history began there. Here the newest
// page of the history getting no answer gives None, and any other request
// getting none fails the request, naming it (BarRead).
py::object paged_bar_records(const rt::Call& c, py::handle client, bool index, py::handle market,
                             py::handle symbol, long first, long count, long since) {
    BarRead read(c, client, index, market, symbol, count, since);
    try {
        py::object records = read.run(first);
        read.close();
        return records;
    } catch (py::error_already_set&) {
        read.close();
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
                   "page that gets none or where the history's start is not shown."));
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
                   "naming any other page that gets none or where the history's start is not "
                   "shown."));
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
                   "none, RuntimeError when a request gets no answer or where the history's "
                   "start is not shown."));
}

}  // namespace tavik::markets::tdx
