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

// The most daily bars a server sends for one request.
constexpr long kPageBars = 800;
// Other servers of the pool a read may ask, best ranked first, where the
// server on hand answers nothing in sequence or shows its oldest bar before
// the window's start or count; together they may take that many of the
// client's time-outs from the moment the first is started, its connection
// and requests included.
constexpr long kOtherServers = 2;
// Requests a read may send beyond two for each page of its window, for each
// server it reads or asks: placing it on the bars read, asking a page again,
// in halves after an empty answer, the bar after a short page, and reading it
// again from its newest bar.
constexpr long kRequestsPerServer = 24;
// Bars a server that answered its newest page with none is asked for: two,
// so that the page after them reaches into a settled bar, whose values a
// running session does not move.
constexpr long kProbeBars = 2;
// Newest bars another server is asked for to place it on the bars read by
// their days: a server a few sessions behind or ahead (a running session's
// bar, one settled since the read began) still shows one of them.
constexpr long kPlaceBars = 5;
// Answers at one place that fail their check before the server is left, and
// reads of one server begun again after a session opened.
constexpr int kStrikes = 2;

[[noreturn]] void unanswered_page(py::handle symbol, long start, long asked) {
    rt::raise(PyExc_RuntimeError,
              rt::fstr("mootdx daily-bar request for ", symbol, " (bars ", start, " to ",
                       start + asked - 1, " back from the newest) got no answer"));
}

// The protocol request of daily bars of a stock or fund, or of an index
// (whose records add the day's counts of rising and falling stocks).
const char* bar_request(bool index) { return index ? "get_index_bars" : "get_security_bars"; }

long records_count(py::handle records) { return static_cast<long>(py::len(records)); }

// A field of a bar record, a dict as the protocol layer gives them;
// nullptr when it has none.
PyObject* field(py::handle record, PyObject* name) {
    return PyDict_Check(record.ptr()) ? PyDict_GetItem(record.ptr(), name) : nullptr;
}

// The day of a bar record as the number yyyymmdd: the date its `datetime`
// text begins with ("yyyy-mm-dd", as the day of its row is read); 0 when it
// has none.
long record_day(py::handle record) {
    PyObject* text = field(record, TK_NAME("datetime"));
    if (!text || !PyUnicode_Check(text) || !PyUnicode_IS_ASCII(text) ||
        PyUnicode_GET_LENGTH(text) < 10)
        return 0;
    const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    long day = 0;
    for (int i = 0; i < 10; ++i) {
        if (i == 4 || i == 7) {
            if (s[i] != '-') return 0;
        } else if (s[i] < '0' || s[i] > '9') {
            return 0;
        } else {
            day = day * 10 + (s[i] - '0');
        }
    }
    return day;
}

// yyyymmdd as "yyyy-mm-dd" for messages.
std::string day_text(long day) {
    // Room for any three longs, so that no optimisation level can see a
    // truncated text.
    char text[3 * 21 + 3];
    std::snprintf(text, sizeof text, "%04ld-%02ld-%02ld", day / 10000, day / 100 % 100, day % 100);
    return text;
}

// Whether two bar records are one session's bar: the same day and, with
// `values`, the same prices, volume and turnover (a bar of another
// instrument on that day has others). The records carry no code: agreement
// with a bar already read is all that ties an answer to its instrument.
bool same_bar(py::handle a, py::handle b, bool values) {
    if (record_day(a) != record_day(b)) return false;
    if (!values) return true;
    for (PyObject* name : {TK_NAME("open"), TK_NAME("close"), TK_NAME("high"), TK_NAME("low"),
                           TK_NAME("vol"), TK_NAME("amount")}) {
        PyObject *x = field(a, name), *y = field(b, name);
        // A field neither record has tells nothing; one alone has it, another bar.
        if (!x || !y) {
            if (x || y) return false;
            continue;
        }
        const int equal = PyObject_RichCompareBool(x, y, Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (!equal) return false;
    }
    return true;
}

// An answer's records oldest first, as a server sends them (reversed where
// it lists them newest first); an empty object when it holds more than
// `most`, a day twice, days out of order or a record without a day.
py::object in_order(py::handle records, long most) {
    PyObject* list = records.ptr();
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n > most) return py::object();
    int direction = 0;
    long before = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const long day = record_day(PyList_GET_ITEM(list, i));
        if (day == 0) return py::object();
        if (i > 0) {
            const int step = day > before ? 1 : day < before ? -1 : 0;
            if (step == 0 || (direction != 0 && step != direction)) return py::object();
            direction = step;
        }
        before = day;
    }
    if (direction >= 0) return py::reinterpret_borrow<py::object>(records);
    py::object reversed = rt::steal(PyList_GetSlice(list, 0, n));
    if (PyList_Reverse(reversed.ptr()) < 0) throw py::error_already_set();
    return reversed;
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

}  // namespace

void wait_no_longer(py::handle api, double seconds) {
    py::object connection = rt::getattr_opt(api, TK_NAME("_connection"));
    py::object sock = connection && !connection.is_none()
                          ? rt::getattr_opt(connection, TK_NAME("_sock"))
                          : py::object();
    py::object set =
        sock && !sock.is_none() ? rt::getattr_opt(sock, TK_NAME("settimeout")) : py::object();
    if (set) set(seconds);
}

namespace {

double monotonic(const rt::Call& c) {
    return rt::as_double(c.g(TK_NAME("time")).attr(TK_NAME("monotonic"))());
}

// The download's deadline has passed.
bool deadline_passed(const rt::Call& c) {
    std::optional<double> left = rt::seconds_left(c);
    return left && *left <= 0;
}

// Attempts mootdx2's quote client makes at one request before it answers
// none: between two it moves to another server of its pool, connecting anew.
constexpr int kClientAttempts = 3;

// A request of the shared client (`transport`, mootdx2's client that tries
// each request again on other servers) within the download's deadline, if
// any: each wait of its attempts, for an answer or a connection, cut so
// that all of them end within the time left. The client's own lock keeps
// its other callers out meanwhile; the client waits as before afterwards.
template <class Send>
py::object within_deadline(const rt::Call& c, py::handle transport, Send&& send) {
    std::optional<double> time_left = rt::seconds_left(c);
    py::object timeout = rt::getattr_opt(transport, TK_NAME("_timeout"));
    py::object lock = rt::getattr_opt(transport, TK_NAME("_lock"));
    if (!time_left || !timeout || !lock || timeout.is_none() || lock.is_none()) return send();
    const double left = *time_left;
    if (left <= 0) return py::none();
    const double full = rt::as_double(timeout);
    const double wait = std::min(full, left / (2 * kClientAttempts - 1));
    py::object answer;
    rt::with(lock, [&](py::handle) {
        auto restore = [&] {
            transport.attr(TK_NAME("_timeout")) = timeout;
            if (py::object api = rt::getattr_opt(transport, TK_NAME("_api")))
                wait_no_longer(api, full);
        };
        transport.attr(TK_NAME("_timeout")) = py::float_(wait);
        if (py::object api = rt::getattr_opt(transport, TK_NAME("_api"))) wait_no_longer(api, wait);
        try {
            answer = send();
        } catch (py::error_already_set&) {
            restore();
            throw;
        }
        restore();
    });
    return answer;
}

// The adjustment must not go on with an ex-rights table that never came, nor
// with one of another instrument: each record names the market and code it
// is of (a connection whose answers crossed another request's gives them).
py::object _mootdx_xdxr(rt::Call& c) {
    py::handle client = c[0], market = c[1], symbol = c[2];
    py::object transport = client.attr(TK_NAME("client"));
    py::object records = answered_records(
        within_deadline(c, transport,
                        [&] { return transport.attr("get_xdxr_info")(market, symbol); }),
        "ex-rights", symbol);
    for (py::handle record : records) {
        PyObject* code = field(record, TK_NAME("code"));
        PyObject* of = field(record, TK_NAME("market"));
        if (!code || !of || !rt::compare(code, symbol, Py_EQ) || !rt::compare(of, market, Py_EQ))
            rt::raise(
                PyExc_RuntimeError,
                rt::fstr("mootdx ex-rights request for ", symbol, " of market ", market,
                         " answered a record of ", code ? rt::shown(code) : py::str("no code"),
                         " of market ", of ? py::str(of) : py::str("none")));
    }
    py::object normalize = c.g(TK_NAME("_normalize_xdxr_df"));
    // An instrument without events: mootdx2's shaping of no records is no table.
    if (py::len(records) == 0) return normalize(py::none());
    py::object to_data = rt::import_from("mootdx2.utils", TK_NAME("to_data"));
    return normalize(to_data(records, py::arg("symbol") = symbol));
}

// A server a read asks: the shared client's (no `api`), or another of its
// pool, on a connection of the read's own.
struct Server {
    py::object address;  // (host, port)
    py::object api;
    long page = kPageBars;  // bars it is asked at once, halved at each empty answer
    // Its count back from its own newest bar of a bar read, less that bar's
    // count back from the newest bar read: 0 for the server read from its
    // newest bar, one session less for a server a session behind.
    long shift = 0;
    bool joined = false;      // placed on bars another server gave
    int placing = 0;          // 1: its newest bars asked to place it; 2: the bars
                              // read up to the oldest and one before it; 3: those
                              // bars alone
    long join_held = 0;       // bars read when it was placed
    size_t join_pages = 0;    // pages read then
    int strikes = 0;          // answers at the place asked that failed their check
    py::object fit;           // one that fitted after them, asked once more
    int restarts = 0;         // reads of it begun again from its newest bar
    bool short_page = false;  // its last page held fewer bars than asked
    bool cuts = false;        // it answered a page short and then bars before it
    bool narrowed = false;    // it answered none a bar before the oldest read
};

// The time the other servers of a read, or the download, may take has passed.
struct TimeSpent {};

// Daily bars of one instrument read back from the newest, a page at a time:
// each server counts bars back from its own newest, so every page after the
// newest is asked to reach one bar into those read. An answer is taken only
// when it holds no more bars than asked, each day once and in order, and its
// newest bar is the oldest one read, the same day at the same values (the
// records carry no code: agreement with the bars read is all that ties an
// answer to the instrument). Its older bars then continue those read, and the
// next request, asked where the count of bars read puts it, checks the page
// before at its other end: a page that left a session out or gave one twice
// puts it a bar off. Every read ends by asking its oldest bar alone where the
// pages put it. An answer reaching one bar further into those read than asked
// shows a session opened on the server since the read began (or a page
// before that left one out): the server is read again from its newest bar
// (from where it was placed, below). One that fits right after one that did
// not is asked once more and taken only if the two answers are the same.
//
// A read ends at `count` bars, or at the day `since`. A server shows its
// oldest bar by a short page and then a whole page reaching two bars into
// those read answered with those two alone, or by empty answers asked again
// in half the bars down to one and then the oldest bar read alone answered.
// A server that answered a page short and then bars before it proves no
// oldest bar by a small answer. A server's oldest bar is the history's first
// session only when every server the read may ask (the one read and up to
// kOtherServers others of the pool, best ranked first) shows that same bar as
// its oldest and none shows one before it: each of the others is placed on
// the bars read by the day of its own newest bars (a server a session behind
// or ahead counts its bars from another newest one), then asked for the two
// oldest bars read and the one before them. One that holds bars before them
// carries the read on from there. A server left for an answer out of
// sequence or none is followed the same way by the next one, placed on the
// bars read. Where the servers asked do not agree on the first session the
// read fails with UnprovenHistoryStartError, a condition of the instrument
// asked, not a failure of the source. When no server is left to ask
// otherwise, the read fails, saying what each answered and which bound was
// met. A server that answers the newest page with nothing, and its two newest
// bars with nothing, holds no bars of the instrument once a second server of
// the pool answers the same, or the pool has no other.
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
          transport_(client.attr(TK_NAME("client"))),
          // The client's own requests pass its pacing themselves.
          request_(transport_.attr(bar_request(index))),
          count_(count),
          since_(since) {
        on_.address = server_of(client);
        on_.page = newest_page();
        tried_.append(on_.address);
        // The pacing every request of the client passes, which the requests
        // to other servers pass too.
        py::object limiter = rt::getattr_opt(transport_, TK_NAME("_limiter"));
        if (limiter && !limiter.is_none()) pacing_ = limiter;
        py::object timeout = rt::getattr_opt(client_, TK_NAME("timeout"));
        timeout_ = timeout && !timeout.is_none() ? rt::as_double(timeout) : 3.0;
    }

    // The records, oldest first; None when the shared server gave no answer
    // to the newest bars.
    py::object run() {
        if (since_ == 0 && count_ <= 0) return py::list();
        try {
            while (!covered() || !checked_) {
                const Step step = on_.placing ? place() : held_ == 0 ? newest() : older();
                if (step == Step::Unanswered) return py::none();
                if (step == Step::Bare) return py::list();
                if (step == Step::Edge) {
                    const long first = record_day(oldest_);
                    shown_.emplace_back(on_.address, first);
                    note(on_.address, rt::fstr("holds none before ", day_text(first).c_str()));
                    at_edge_ = true;
                    if (next_server()) continue;
                    if (agreed()) break;
                    unproven();
                }
                if (step == Step::Leave && !next_server()) {
                    // Every server asked holds no bars, and none is left to ask.
                    if (newest_day_ == 0 && bound_.empty() && bare_ == asked_ + 1)
                        return py::list();
                    if (at_edge_) unproven();
                    fail(bound_.empty() ? "no other server of the pool is left" : bound_);
                }
            }
        } catch (const TimeSpent&) {
            note(on_.address, py::str("gave no answer in the time left"));
            if (at_edge_) unproven();
            fail(time_text());
        }
        return records();
    }

    // Closes the connection of its own the read made, if any.
    void close() {
        close(on_.api);
        on_.api = py::object();
    }

  private:
    enum class Step { Next, Again, Edge, Leave, Bare, Unanswered };

    long newest_page() const {
        return since_ != 0 && count_ <= 0 ? kPageBars : std::min(kPageBars, count_);
    }

    // The window is read: `count` bars, or back to the day `since`.
    bool covered() const {
        if (held_ == 0) return false;
        return since_ == 0 ? held_ >= count_ : record_day(oldest_) <= since_;
    }

    // The newest bars of the server on hand.
    Step newest() {
        Server& s = on_;
        const long asked = s.page;
        py::object page = ask(s, 0, asked);
        if (!page) return s.api ? leave("gave no answer") : Step::Unanswered;
        const long got = records_count(page);
        if (got == 0) {
            // Asked again for its two newest bars: none, it holds no bars.
            if (asked > kProbeBars) {
                s.page = kProbeBars;
                return Step::Again;
            }
            if (newest_day_ != 0) return leave("answers none of its newest bars");
            ++bare_;
            leave("holds no bars");
            return bare_ > 1 ? Step::Bare : Step::Leave;
        }
        py::object bars = in_order(page, asked);
        if (!bars) return strike("answers its newest bars out of order or more than asked");
        const long newest = record_day(PyList_GET_ITEM(bars.ptr(), got - 1));
        if (newest < newest_day_)
            return leave(rt::fstr("holds no bar after ", day_text(newest).c_str(), ", before ",
                                  day_text(newest_day_).c_str()));
        newest_day_ = newest;
        take(bars);
        s.page = kPageBars;
        s.short_page = got < asked;
        return Step::Next;
    }

    // The bars before those read, from the server on hand: a page reaching
    // one bar into those read; with the window read, that bar alone. After
    // a short page, a whole page reaching two bars in: a server that holds
    // none older answers those two alone, where one that cut the page short
    // answers more. (With one bar read, a page reaching into it, then one
    // bar right after it, answered with none.) Empty answers are asked again
    // in half the bars; empty down to one bar, the oldest bar read alone.
    Step older() {
        Server& s = on_;
        const long oldest_day = record_day(oldest_);
        const bool closing = covered();
        const bool confirming = s.short_page && !s.cuts && !closing;
        if (after_one_ && !closing) {
            py::object next = ask(s, 1 + s.shift, 1);
            if (!next) return leave("gave no answer");
            if (records_count(next) == 0) return taken(s, next) ? Step::Edge : Step::Again;
            return strike(rt::fstr("answers no bar before ", day_text(oldest_day).c_str(),
                                   " and yet one right after it"));
        }
        // Two bars in, the newest read kept out of it: its request would be
        // the newest page's again.
        const long overlap = confirming ? std::clamp(held_ - 1, 1L, 2L) : 1;
        const long want = closing || s.narrowed
                              ? 0
                              : std::max(1L, std::min((confirming ? kPageBars : s.page) - overlap,
                                                      since_ != 0 ? kPageBars : count_ - held_));
        py::object page = ask(s, held_ - overlap + s.shift, want + overlap);
        if (!page) return leave("gave no answer");
        const long got = records_count(page);
        if (got == 0) {
            if (want > 1 && !confirming) {
                s.page = want / 2 + overlap;
                return Step::Again;
            }
            // The server answers bars up to the oldest read and none a bar
            // before it: asked for that bar alone, it shows it as its oldest.
            // A server that cuts pages short shows nothing by an empty answer.
            if (want == 1 && !confirming && !s.cuts) {
                s.narrowed = true;
                return Step::Again;
            }
            return leave(rt::fstr(
                s.cuts ? "cuts pages short, and answers none before " : "answers none before ",
                day_text(oldest_day).c_str()));
        }
        py::object bars = in_order(page, want + overlap);
        if (!bars) return strike("answers bars out of order or more than asked");
        const long older = got - overlap;  // bars before the oldest read
        if (older >= 0 && continues(bars, older)) {
            if (!taken(s, bars)) return Step::Again;
            doubtful_ = false;
            if (s.narrowed && !closing) return Step::Edge;
            if (older > 0) {
                take(rt::steal(PyList_GetSlice(bars.ptr(), 0, older)));
                // A page it answered short was not its last.
                if (confirming) s.cuts = true;
            }
            if (closing) checked_ = true;
            if (confirming && older == 0) {
                if (held_ > 1) return Step::Edge;
                after_one_ = true;
            }
            // A server shown to cut pages answers another short one: it
            // shows nothing before the oldest bar read.
            if (!closing && s.cuts && older == 0)
                return leave(rt::fstr("cuts pages short, and answers none before ",
                                      day_text(oldest_day).c_str()));
            s.short_page = !closing && !after_one_ && older < want;
            return Step::Next;
        }
        // One bar further in: the server counts one session more than when
        // the read began, or a page before left one out.
        if (older >= 1 && continues(bars, older - 1) && s.restarts < kStrikes) {
            ++s.restarts;
            restart();
            return Step::Again;
        }
        // The page read last is checked at its oldest bar by this answer
        // alone: left for it, the server leaves that page in doubt.
        doubtful_ = true;
        return strike(rt::fstr("answers bars that do not continue those read before ",
                               day_text(oldest_day).c_str()));
    }

    // Places another server on the bars read: its newest bars, one of them
    // found among those read by its day, give its count back of each; then the
    // two oldest bars read (one where one was read) and the one before them
    // are asked. Answered with the one before them, it carries the read on;
    // with those two alone, or with none and then (asked alone) with those
    // two, it shows the oldest read as its own oldest bar.
    Step place() {
        Server& s = on_;
        if (s.placing == 1) {
            py::object page = ask(s, 0, kPlaceBars);
            if (!page) return leave("gave no answer");
            if (records_count(page) == 0) return leave("answers none of its newest bars");
            py::object bars = in_order(page, kPlaceBars);
            if (!bars) return strike("answers its newest bars out of order or more than asked");
            std::optional<long> shift = shift_of(bars);
            if (!shift)
                return leave(rt::fstr(
                    "holds none of the sessions read up to its newest bar, ",
                    day_text(record_day(PyList_GET_ITEM(bars.ptr(), records_count(bars) - 1)))
                        .c_str()));
            s.shift = *shift;
            // With the window read, only its oldest bar is left to check.
            s.placing = covered() ? 0 : 2;
            return Step::Again;
        }
        const long oldest_day = record_day(oldest_);
        const long overlap = std::min(held_, 2L);
        const long asked = s.placing == 3 ? overlap : overlap + 1;
        py::object page = ask(s, held_ - overlap + s.shift, asked);
        if (!page) return leave("gave no answer");
        const long got = records_count(page);
        if (got == 0) {
            if (s.placing == 3)
                return leave(
                    rt::fstr("answers none of the bars read up to ", day_text(oldest_day).c_str()));
            s.placing = 3;
            return Step::Again;
        }
        py::object bars = in_order(page, asked);
        if (!bars) return strike("answers bars out of order or more than asked");
        const long older = got - overlap;
        if (older >= 0 && continues(bars, older)) {
            if (!taken(s, bars)) return Step::Again;
            doubtful_ = false;
            s.placing = 0;
            if (older == 0) return Step::Edge;
            take(rt::steal(PyList_GetSlice(bars.ptr(), 0, older)));
            at_edge_ = false;
            return Step::Next;
        }
        // Placed a session off: a session opened on it since.
        if (s.restarts < kStrikes) {
            ++s.restarts;
            s.placing = 1;
            return Step::Again;
        }
        doubtful_ = true;
        return strike(rt::fstr("answers bars that do not continue those read before ",
                               day_text(oldest_day).c_str()));
    }

    // The shift of a server whose newest bars (oldest first) are `bars`: the
    // count back of one of them less that of the bar read on its day; empty
    // when none of them is a day read, or they skip a session read.
    std::optional<long> shift_of(py::handle bars) const {
        const long n = records_count(bars);
        for (long p = 0; p < n; ++p) {
            const long day = record_day(PyList_GET_ITEM(bars.ptr(), n - 1 - p));
            for (long back = 0; back < held_; ++back) {
                const long read = record_day(held_at(back));
                if (read < day) break;
                if (read != day) continue;
                // Its other bars are the sessions read next to it.
                for (long q = 0; q < n; ++q) {
                    const long at = back + q - p;
                    if (at >= 0 && at < held_ &&
                        record_day(held_at(at)) !=
                            record_day(PyList_GET_ITEM(bars.ptr(), n - 1 - q)))
                        return std::nullopt;
                }
                return p - back;
            }
        }
        return std::nullopt;
    }

    // Whether the bars of an answer from `at` on are the oldest bars read
    // and those after it: each the same day at the same values (the newest
    // read may be a session's running bar, whose values move until it
    // closes).
    bool continues(py::handle bars, long at) const {
        const long n = records_count(bars);
        if (n - at > held_) return false;
        for (long back = held_ - 1; at < n; ++at, --back)
            if (!same_bar(PyList_GET_ITEM(bars.ptr(), at), held_at(back), back > 0)) return false;
        return true;
    }

    // Whether an answer that fits may be taken: at once, unless it comes
    // right after one that did not at the place asked; then it is asked once
    // more, and taken only when the second answer is the first again. A
    // second answer that differs counts against the server.
    bool taken(Server& s, py::handle bars) {
        if (s.strikes == 0) return true;
        if (!s.fit) {
            s.fit = py::reinterpret_borrow<py::object>(bars);
            return false;
        }
        const bool same = same_records(s.fit, bars);
        s.fit = py::object();
        if (!same) {
            ++s.strikes;
            return false;
        }
        s.strikes = 0;
        return true;
    }

    static bool same_records(py::handle a, py::handle b) {
        const long n = records_count(a);
        if (records_count(b) != n) return false;
        for (long i = 0; i < n; ++i)
            if (!same_bar(PyList_GET_ITEM(a.ptr(), i), PyList_GET_ITEM(b.ptr(), i), true))
                return false;
        return true;
    }

    Step strike(py::handle why) {
        on_.fit = py::object();
        if (++on_.strikes < kStrikes) return Step::Again;
        return leave(why);
    }
    Step strike(const char* why) { return strike(py::str(why)); }

    Step leave(py::handle why) {
        note(on_.address, why);
        return Step::Leave;
    }
    Step leave(const char* why) { return leave(py::str(why)); }

    void note(py::handle address, py::handle why) {
        notes_.append(rt::fstr(server_text(address), " ", why));
    }

    // Adds a page (oldest first) before the bars read.
    void take(py::object page) {
        held_ += records_count(page);
        oldest_ = page[py::int_(0)];
        reached_ = record_day(oldest_);
        pages_.push_back(std::move(page));
        ++taken_;
    }

    // The bar read `back` bars before the newest.
    py::handle held_at(long back) const {
        for (const py::object& page : pages_) {
            const long n = records_count(page);
            if (back < n) return PyList_GET_ITEM(page.ptr(), n - 1 - back);
            back -= n;
        }
        return py::handle();
    }

    // Reads the server on hand again: from its newest bar, or, placed on
    // bars another server gave, from there, placed anew.
    void restart() {
        if (on_.joined) {
            pages_.resize(on_.join_pages);
            held_ = on_.join_held;
            taken_ = static_cast<long>(pages_.size());
            oldest_ = py::reinterpret_borrow<py::object>(held_at(held_ - 1));
            on_.placing = 1;
        } else {
            pages_.clear();
            held_ = taken_ = 0;
            oldest_ = py::object();
            after_one_ = false;
            on_.page = newest_page();
        }
        checked_ = false;
        on_.short_page = on_.narrowed = false;
        on_.strikes = 0;
        on_.fit = py::object();
    }

    // Whether every server the read asked shows the oldest bar read as its
    // own oldest.
    bool agreed() const {
        const long first = record_day(oldest_);
        for (py::handle address : tried_) {
            bool shown = false;
            for (const auto& [server, day] : shown_)
                shown = shown || (day == first && rt::compare(server, address, Py_EQ));
            if (!shown) return false;
        }
        return true;
    }

    // Puts the read on the next server of the client's pool not yet asked,
    // best ranked first, at most kOtherServers a read, connected: placed on
    // the bars read, or read from its newest bar where none are. False when
    // none is left, with `bound_` naming the bound met (empty for a pool
    // without another server).
    bool next_server() {
        close();
        // A page in doubt is read again from the next server.
        if (doubtful_ && !checked_ && !pages_.empty()) {
            held_ -= records_count(pages_.back());
            pages_.pop_back();
            taken_ = static_cast<long>(pages_.size());
            oldest_ =
                held_ > 0 ? py::reinterpret_borrow<py::object>(held_at(held_ - 1)) : py::object();
            after_one_ = false;
        }
        doubtful_ = false;
        py::object manager = rt::getattr_opt(client_, TK_NAME("manager"));
        py::object candidates =
            manager ? rt::getattr_opt(manager, TK_NAME("candidates")) : py::object();
        if (!candidates || candidates.is_none()) return false;
        for (py::handle candidate : py::iter(candidates)) {
            if (py::len(candidate) < 2) continue;
            Server other;
            other.address = py::make_tuple(candidate[py::int_(0)], candidate[py::int_(1)]);
            if (rt::contains(tried_, other.address)) continue;
            if (asked_ >= kOtherServers) {
                bound_ =
                    rt::fstr("the cap of ", kOtherServers, " other servers a read asks is reached")
                        .cast<std::string>();
                return false;
            }
            ++asked_;
            tried_.append(other.address);
            on_ = other;
            if (!connect(on_)) {
                note(on_.address, py::str("did not connect"));
                continue;
            }
            if (held_ > 0 && !at_edge_)
                rt::log(c_, TK_NAME("warning"), "mootdx daily bars of %s: %s, %s is read instead",
                        symbol_, py::str("; ").attr("join")(notes_), server_text(on_.address));
            if (held_ > 0) {
                on_.joined = true;
                on_.placing = 1;
                on_.join_held = held_;
                on_.join_pages = pages_.size();
                checked_ = false;
                return true;
            }
            const bool bare = bare_ > 0 && newest_day_ == 0;
            restart();
            // Where a server held no bars, the next is asked for its newest two.
            if (bare) on_.page = std::min(kProbeBars, on_.page);
            return true;
        }
        return false;
    }

    [[noreturn]] void fail(const std::string& bound) {
        // Where a page in doubt was left out, the oldest bar the read reached.
        const long reached = held_ > 0 ? record_day(oldest_) : reached_;
        py::object what = reached != 0 ? rt::fstr("the bars before ", day_text(reached).c_str())
                                       : py::str("its newest bars");
        rt::raise(
            PyExc_RuntimeError,
            rt::fstr("mootdx daily bars of ", symbol_, ": no server answers ", what,
                     " in sequence (", py::str("; ").attr("join")(notes_), "); ", bound.c_str()));
    }

    // The servers asked do not show alike where the history starts.
    [[noreturn]] void unproven() {
        rt::raise(c_.g(TK_NAME("UnprovenHistoryStartError")).ptr(),
                  rt::fstr("mootdx daily bars of ", symbol_,
                           ": the servers a read may ask do not show alike that its history "
                           "starts on ",
                           day_text(record_day(oldest_)).c_str(), " (",
                           py::str("; ").attr("join")(notes_), ")"));
    }

    // The pages read in one list, oldest first.
    py::object records() const {
        if (pages_.empty()) return py::list();
        if (pages_.size() == 1) return pages_.front();
        py::object records = rt::steal(PyList_New(held_));
        Py_ssize_t i = 0;
        for (auto page = pages_.rbegin(); page != pages_.rend(); ++page)
            for (Py_ssize_t j = 0, n = PyList_GET_SIZE(page->ptr()); j < n; ++j) {
                PyObject* record = PyList_GET_ITEM(page->ptr(), j);
                Py_INCREF(record);
                PyList_SET_ITEM(records.ptr(), i++, record);
            }
        return records;
    }

    // The requests a read may send: two for each page of its window (`count`
    // bars, or the weekdays from `since` through the newest bar read), and
    // kRequestsPerServer for each server read or asked.
    long request_limit() const {
        const long window =
            since_ != 0 && newest_day_ ? weekdays_through(since_, newest_day_) : count_;
        const long pages = 1 + (std::max(0L, window) + kPageBars - 1) / kPageBars;
        return 2 * pages + kRequestsPerServer * (1 + asked_);
    }

    double now() const { return monotonic(c_); }

    // Seconds left of the time the other servers of the read may take, and
    // of the download's.
    double left() const {
        double left = deadline_ ? *deadline_ - now() : kOtherServers * timeout_;
        if (std::optional<double> download = rt::seconds_left(c_)) left = std::min(left, *download);
        return left;
    }

    std::string time_text() const {
        if (deadline_passed(c_)) return "the time of the download is spent";
        char text[96];
        std::snprintf(text, sizeof text,
                      "the %g s the other servers of a read may take (%ld time-outs) are spent",
                      kOtherServers * timeout_, kOtherServers);
        return text;
    }

    // `count` bars ending `start` back from the newest, asked of `server`:
    // the protocol's records as it sends them (a list, empty when there are
    // none); an empty object for no answer. Another server's request is
    // paced as the client's own and waits no longer than the time the read
    // has left for other servers.
    py::object ask(const Server& server, long start, long count) {
        if (++requests_ > request_limit())
            rt::raise(PyExc_RuntimeError,
                      rt::fstr("mootdx daily bars of ", symbol_, ": ", requests_ - 1,
                               " requests read them back only to ",
                               day_text(held_ > 0 ? record_day(oldest_) : 0).c_str(),
                               ", as many as a read of that window may send"));
        py::object records;
        if (!server.api) {
            records = within_deadline(
                c_, transport_, [&] { return request_(daily_, market_, symbol_, start, count); });
            if (!PyList_Check(records.ptr()) && deadline_passed(c_)) throw TimeSpent{};
        } else {
            pace();
            const double wait = left();
            if (wait <= 0) throw TimeSpent{};
            wait_no_longer(server.api, std::min(timeout_, wait));
            records = server.api.attr(bar_request(index_))(daily_, market_, symbol_, start, count);
            if (!PyList_Check(records.ptr()) && left() <= 0) throw TimeSpent{};
        }
        if (!PyList_Check(records.ptr())) return py::object();
        return records;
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

    // Connects `server` to another server of the pool within the time left;
    // false when it did not connect. mootdx2's connect exchanges its two
    // greetings under the same socket time-out: half the time left bounds
    // all of it.
    bool connect(Server& server) {
        const double wait = left();
        if (wait <= 0) throw TimeSpent{};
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

    const rt::Call& c_;
    py::object client_;
    bool index_;
    py::object market_, symbol_, daily_, transport_, request_, pacing_;
    double timeout_ = 3.0;
    long count_, since_;
    Server on_;                      // the server read
    std::vector<py::object> pages_;  // newest first, each oldest first
    long held_ = 0;                  // bars read
    long taken_ = 0;                 // pages read
    py::object oldest_;              // the oldest bar read
    long newest_day_ = 0;            // the newest day any server showed
    bool after_one_ = false;         // one bar read, and none before it shown
    bool checked_ = false;           // the last page checked at its oldest bar
    bool at_edge_ = false;           // a server showed its oldest bar, none after it more
    bool doubtful_ = false;          // the page read last did not fit the answer after it
    long reached_ = 0;               // the day of the oldest bar taken last
    long requests_ = 0;              // requests sent
    long asked_ = 0;                 // other servers asked
    long bare_ = 0;                  // servers that hold no bars
    py::list tried_;                 // servers read or asked, each once a read
    py::list notes_;                 // what each server asked showed, or why it was left
    std::vector<std::pair<py::object, long>> shown_;  // servers and the oldest bar each showed
    std::string bound_;                               // why no other server is asked
    std::optional<double> deadline_;                  // when the time of other servers ends
};

// The daily bars of an instrument, as the protocol's records oldest first,
// asked a page of at most 800 bars at a time (the most a server sends at
// once): the newest `count` of them, or, with `since` (yyyymmdd), back to
// that day whatever the count, which then only sizes the first page.
// mootdx2's client pages a longer request itself, but ends it silently at a
// page that failed, came back empty or came back short, and answers the
// pages before it as if the history began there. Here the newest page
// getting no answer gives None, and anything else a read cannot show whole
// fails the request, naming it (BarRead).
py::object paged_bar_records(const rt::Call& c, py::handle client, bool index, py::handle market,
                             py::handle symbol, long count, long since) {
    BarRead read(c, client, index, market, symbol, count, since);
    try {
        py::object records = read.run();
        read.close();
        return records;
    } catch (py::error_already_set&) {
        read.close();
        throw;
    }
}

// The protocol's bar records as mootdx2's client shapes them for its callers
// (the records dated 1990 to 2100, the bar time as the index), here with the
// index at midnight of the bar's day, as ex-rights events are dated, and the
// volume under the protocol's own name `vol` alone. The records come each day
// once and in order (BarRead checks every answer for that). Read from the
// records' columns at once: without the client's pass over each record and
// its guess at the time's format, which cost a download of 5,000 bars a
// third more than the rest of its work.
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
    return frame;
}

// The newest `count` daily bars of an instrument, or with `since` (yyyymmdd)
// those back to that day (paged_bar_records), one row a day as bar_frame
// shapes them, oldest first. None when the newest page got no answer; an
// empty table when the servers hold none, or none dated within the
// protocol's years.
py::object daily_bars(const rt::Call& c, py::handle client, py::handle market, py::handle symbol,
                      long count, bool index = false, long since = 0) {
    py::object records = paged_bar_records(c, client, index, market, symbol, count, since);
    if (records.is_none()) return records;
    py::object empty = c.g(TK_NAME("pd")).attr(TK_NAME("DataFrame"));
    if (py::len(records) == 0) return empty();
    py::object bars = bar_frame(c, records);
    if (rt::no_rows(bars)) return empty();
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
    return daily_bars(c, client, market, symbol, c[2].cast<long>(), true, day_number(c, c[3]));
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
        daily_bars(c, client, market, symbol, count, false, day_number(c, start_date));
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
    s.cls(rt::ClassDef("UnprovenHistoryStartError")
              .base(PyExc_RuntimeError)
              .doc("A TDX read of daily bars that reached a server's oldest bar before its "
                   "window's start or count, where the servers it may ask do not show alike "
                   "that the instrument's history starts there: a condition of that "
                   "instrument's read, not a failure of the source, which stays in use for "
                   "other instruments."));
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
                   "now a page at a time, each page checked against the bars before it, oldest "
                   "first and each day once, indexed by the day; None when the first request "
                   "gets no answer, RuntimeError where no server answers in sequence or the "
                   "history's start is not shown."));
    s.def(rt::Def("_mootdx_index_bars", _mootdx_index_bars)
              .arg("client")
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .arg("count", rt::Check::Int)
              .ann("int")
              .arg("since", py::none())
              .ann("Optional[str]")
              .returns("Optional[pd.DataFrame]")
              .doc("The newest count daily bars of one index (with since, a date, those back to "
                   "that day whatever the count), asked of the quote client now a page at a "
                   "time, each page checked against the bars before it, oldest first and each "
                   "day once, indexed by the day; None when the newest bars' request gets no "
                   "answer, RuntimeError where no server answers in sequence or the history's "
                   "start is not shown."));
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
                   "end_date, asked of the quote client now; an empty table when the servers "
                   "hold none, RuntimeError when the newest bars get no answer, where no server "
                   "answers in sequence or the history's start is not shown."));
}

}  // namespace tavik::markets::tdx
