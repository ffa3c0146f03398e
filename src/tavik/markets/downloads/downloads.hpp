// The K-line download engine of the four markets (A-share, Hong Kong, US,
// ETF): the download manager's failure cache, its named and automatic
// dispatch, and the steps the market classes share, written once and driven by
// a table per market of what differs between them.
//
// How a market plugs in:
// - Its folder keeps its source routines, its standardisation, whatever only
//   it does, and one `constexpr downloads::Market` table: the failure cache's
//   file name and directory rule, its JSON routines, the cooling-off rule,
//   whether the priority order holds DownloadProvider members or their
//   values, the sources and the priority order, how a source is called and
//   what counts as an answer, and the texts of its log lines and errors (a
//   line whose text is null is not logged).
// - Its register function builds the manager class from the engine's members,
//   add_manager_init<T>, add_failure_cache_methods<T> and
//   add_dispatch_methods<T>, placed among its source routines in the member
//   order the class shows, and its market class from market_init_def<T> and the
//   shared steps below (chosen_provider, normalized_end_date, by_period,
//   dated_index, ...).
// - Everything else is reached as the market code reaches it: through the
//   manager's attributes and the module's late-bound names, so that replacing
//   a routine on an instance or a name of the module changes what the engine
//   does. The engine names no market; runtime/ stays free of market rules.
#pragma once

#include <span>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::downloads {

// ---------------------------------------------------------------------------
// The table

enum class Level : unsigned char { Debug, Info, Warning, Error };

// One log line: its level and its text, whose placeholders ("{p}", "{code}",
// ...) are filled as f-string parts are ({code} with the code's repr); no
// line when the text is null.
struct Line {
    Level level = Level::Debug;
    const char* text = nullptr;
};

// Where the failure cache lives when no directory is given.
enum class Dir : unsigned char {
    Center,   // the environment variable TAVIK_CENTER when set and not empty, else "/tmp"
    DataDir,  // the core's get_data_dir()
};

// How the failure-cache file is read and written.
enum class Json : unsigned char {
    Core,   // the core's load_json_robust and save_json_atomic
    Plain,  // json.load (a missing or unreadable file reads as {}) and a whole-file replace
};

// How long a failed source cools off.
enum class Cooling : unsigned char {
    Base,      // the core's time-out for the provider, however often it failed
    Doubling,  // 30 s per failure below three, then the time-out doubled per further failure, at
               // most a day
};

// What the priority order and the source map hold.
enum class Keys : unsigned char {
    Values,   // provider values ("mootdx"): the failure cache's keys themselves
    Members,  // DownloadProvider members; the failure cache is keyed by their values
};

// What a source's table must be to be handed back.
enum class Accept : unsigned char {
    Rows,       // None or an empty table is no data; the next source is tried
    TableRows,  // a table whose `empty` is false (None fails as a source error)
    Frame,      // any DataFrame, an empty one too; anything else fails the source
};

// What a named source's error becomes.
enum class NamedError : unsigned char {
    Reraise,      // the same error
    Wrap,         // RuntimeError(named_error) raised while handling it
    WrapChained,  // RuntimeError(named_error) from it, logged with its traceback; RuntimeError
                  // passes as it is
};

// A source of the manager: the DownloadProvider member and the manager's routine.
struct Source {
    const char* member;
    const char* routine;
};

struct Market {
    const char* manager_class = nullptr;  // the manager's class, as the module names it

    // -- manager construction
    const char* manager_doc_init = nullptr;  // __init__'s docstring
    bool init_checks_dir = false;            // cache_dir must be text or None
    Dir dir = Dir::Center;
    const char* cache_file = nullptr;      // file name in cache_dir
    const char* functions_attr = nullptr;  // "download_functions" or "provider_map"
    Keys keys = Keys::Values;
    std::span<const Source> sources;
    std::span<const char* const> priority;  // DownloadProvider member names
    // Attributes of the market's own, set before and after priority_order.
    void (*init_before_order)(const rt::Call& c, py::handle self) = nullptr;
    void (*init_after_order)(const rt::Call& c, py::handle self) = nullptr;

    // -- failure cache
    Json json = Json::Plain;
    Cooling cooling = Cooling::Base;
    int exponent_cap = 0;           // Doubling: largest exponent used (0: none)
    const char* bypass = nullptr;   // environment switch making every source available
    const char* dict_ann = "Dict";  // annotation of the cache object
    bool annotates_none = false;    // -> None on the methods that answer nothing
    const char* doc_load = nullptr;
    const char* doc_save = nullptr;
    const char* doc_record = nullptr;
    const char* doc_clear = nullptr;
    const char* doc_available = nullptr;
    Line recorded = {};     // {p} {stamp}
    Line cleared = {};      // {p}
    Line cooling_off = {};  // {p} {elapsed} {count} {timeout}
    Line check_error = {};  // {error}

    // -- dispatch
    const char* download_doc = nullptr;
    const char* download_returns = "Tuple[pd.DataFrame, str]";
    bool auto_method = false;          // automatic mode is the manager's own `_download_auto`
    bool paced = true;                 // every source call inside global_pacer.limit(p)
    const char* answer_name = "data";  // the local a swallowing pacer leaves unbound
    // The source call, given the code as the sources are given it (below);
    // null: source(code, start_date, end_date).
    py::object (*call)(const rt::Call& c, py::handle source, py::handle p,
                       py::handle code) = nullptr;
    bool source_answers_pair = false;  // a source answers (table, provider tag)
    Accept accept = Accept::Rows;
    bool success_clears_all = false;  // a success clears every source of the priority order
    bool named_clears_first = false;  // named mode clears before it reads the answer
    NamedError named = NamedError::Reraise;
    // Refusals beyond the shared ones, before anything is logged.
    void (*check_arguments)(const rt::Call& c) = nullptr;
    // The code as every source is given it, read once from the caller's
    // after the shared refusals and before anything else (a code that cannot
    // be the market's raises); null: the caller's code as it is.
    py::object (*source_code)(const rt::Call& c, py::handle stock_code) = nullptr;
    bool status_by_cooling = false;       // blocked status: its own cooling-off and count
    const char* status_separator = ", ";  // between the blocked statuses
    const char* blocked = nullptr;        // RuntimeError: {status}
    const char* failed = nullptr;         // RuntimeError: {code} {notes} {last_error}
    const char* named_error = nullptr;    // RuntimeError: {code} {p} {type} {error}
    Line error = {};                      // {message}: errors raised in the manager's own name
    Line started = {};                    // {code} {start} {end} {provider}
    Line manual = {};                     // {p}
    Line forced = {};                     // {p}
    Line named_calling = {};              // {p}, inside the pacing context
    Line named_checking = {};             // {p}
    Line named_done = {};                 // {code} {p} {rows}
    Line named_no_data = {};              // {p} {error}
    Line auto_started = {};               //
    Line auto_available = {};             // {available}
    Line attempt = {};                    // {p} {code}
    Line paced_attempt = {};              // {p} {i} {n}, inside the pacing context
    Line auto_done = {};                  // {code} {p} {rows}
    Line auto_no_data = {};               // {p} {code}
    Line source_failed = {};              // {p} {code} {i} {n} {type} {error}
    Line source_empty = {};               // {p} {code}
};

// ---------------------------------------------------------------------------
// The manager's members (downloads/failure_cache.cpp, dispatch.cpp)

// A market class's construction: the argument stored as `download_provider`,
// and a new manager of the market (its class looked up late) as
// `download_manager`. (downloads/market.cpp)
void init_market(const rt::Call& c, const Market& m);

namespace detail {

py::object manager_init(rt::Call& c, const Market& m);
py::object load_failure_cache(rt::Call& c, const Market& m);
py::object save_failure_cache(rt::Call& c, const Market& m);
py::object record_failure(rt::Call& c, const Market& m);
py::object clear_failure(rt::Call& c, const Market& m);
py::object is_provider_available(rt::Call& c, const Market& m);
py::object download(rt::Call& c, const Market& m);
py::object download_auto(rt::Call& c, const Market& m);

// `log.<level>(text.format_map(values))`, unless the line has no text.
void say(const rt::Call& c, const Line& line, const py::dict& values, bool exc_info = false);

// The failure count by which a provider's record cools off: its count when
// that is a whole number, else 1 (a damaged count, or none).
py::object cooling_count(py::handle record);

// The cooling-off period of a provider's record as a timedelta: `count`
// recorded failures, `base` the core's time-out for it.
py::object cooling_off(const rt::Call& c, const Market& m, py::handle count, py::handle base);

// The failure cache's key of an entry of the priority order.
inline py::object cache_key(const Market& m, py::handle entry) {
    return m.keys == Keys::Members ? py::object(entry.attr("value")) : rt::as_py(entry);
}

struct Bodies {
    rt::Body init, load, save, record, clear, available, download, download_auto, market_init;
};

template <const Market& M>
constexpr Bodies bodies{
    [](rt::Call& c) { return manager_init(c, M); },
    [](rt::Call& c) { return load_failure_cache(c, M); },
    [](rt::Call& c) { return save_failure_cache(c, M); },
    [](rt::Call& c) { return record_failure(c, M); },
    [](rt::Call& c) { return clear_failure(c, M); },
    [](rt::Call& c) { return is_provider_available(c, M); },
    [](rt::Call& c) { return download(c, M); },
    [](rt::Call& c) { return download_auto(c, M); },
    [](rt::Call& c) -> py::object {
        init_market(c, M);
        return py::none();
    },
};

void add_manager_init(rt::ClassDef& cls, const Market& m, const Bodies& b);
void add_failure_cache_methods(rt::ClassDef& cls, const Market& m, const Bodies& b);
void add_dispatch_methods(rt::ClassDef& cls, rt::ModuleInit& s, const Market& m, const Bodies& b);

}  // namespace detail

// `__init__(self, cache_dir=None)`
template <const Market& M>
void add_manager_init(rt::ClassDef& cls) {
    detail::add_manager_init(cls, M, detail::bodies<M>);
}

// `_load_failure_cache`, `_save_failure_cache`, `_record_failure`,
// `_clear_failure`, `_is_provider_available`
template <const Market& M>
void add_failure_cache_methods(rt::ClassDef& cls) {
    detail::add_failure_cache_methods(cls, M, detail::bodies<M>);
}

// `download(self, stock_code, start_date, end_date, provider=AUTO)`, and
// `_download_auto` where automatic mode is a method of its own.
template <const Market& M>
void add_dispatch_methods(rt::ClassDef& cls, rt::ModuleInit& s) {
    detail::add_dispatch_methods(cls, s, M, detail::bodies<M>);
}

// A manager method over one window: (self, stock_code: str, start_date: str,
// end_date: str), as `download` and the source routines take it.
rt::Def window_method(const char* name, rt::Body body);

// ---------------------------------------------------------------------------
// The market classes' shared steps (downloads/market.cpp)

// `__init__(self, download_provider=DownloadProvider.AUTO)` with `body`.
rt::Def market_init_def(rt::ModuleInit& s, rt::Body body, const char* doc);
template <const Market& M>
rt::Def market_init_def(rt::ModuleInit& s, const char* doc) {
    return market_init_def(s, detail::bodies<M>.market_init, doc);
}

// `rename(name)`, static: the name itself.
rt::Def rename_def();

// `get_k_data(self, stock_code, start_date, end_date, period=Period.DAILY,
// download_provider=None, storage_symbol=...)`: storage_symbol "" and checked
// as text when `storage_is_text`, else None ("Optional[str]").
rt::Def get_k_data_def(rt::ModuleInit& s, rt::Body body, bool storage_is_text, const char* doc);

// The call's `download_provider`, else the instance's: when it is not None
// (`none_only`), or when it is true.
py::object chosen_provider(py::handle self, py::handle argument, bool none_only);

// normalize_market_end_date(end_date, zone), which must stay text (or None):
// TypeError "Expected str, got <type>" with the type's `__name__`, or its full
// C name when `full_type_name`.
py::object require_text(py::object value, bool full_type_name = false);
py::object normalized_end_date(const rt::Call& c, py::handle end_date, const char* zone,
                               bool full_type_name = false);

// The table of self.download_manager.download(...), the first of its pair;
// the window and the provider as keywords when `keywords`.
py::object manager_table(py::handle self, py::handle code, py::handle start, py::handle end,
                         py::handle provider, bool keywords = false);

// Daily bars from `daily()`, weekly bars made by generate_weekly_tavik from
// self.get_k_data(code, start, end, Period.DAILY, provider), any other period
// refused with NotImplementedError.
py::object by_period(const rt::Call& c, py::handle self, py::handle period, py::handle code,
                     py::handle start, py::handle end, py::handle provider,
                     const std::function<py::object()>& daily);

// The OHLCV frame's index as dates (an index that will not parse stays as it
// is), named "Date": in place, or on a renamed copy when `copy`.
py::object dated_index(const rt::Call& c, py::object df, bool copy = false);

// `body()`; its RuntimeError logged as "Failed to download <market> data for
// <code's repr>: <error>" and raised again.
py::object logging_download_errors(const rt::Call& c, const char* market, py::handle code,
                                   const std::function<py::object()>& body);

}  // namespace tavik::markets::downloads
