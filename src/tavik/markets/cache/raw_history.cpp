// The raw index history store: what an index history provider returned, kept
// as one Parquet file per (market tag, provider class, window, the market's
// own logical day), so that the as-of index tables fetch a window of daily
// bars from the network once per logical day. Only a history that is final
// for that day and holds every index asked for is kept, marked with the
// format of this version; a file without that mark is fetched again.
//
// A file is found by its name, which its key gives, so that a lookup costs
// the same whatever the folder holds. It is written with a checksum on every
// page and one of the whole file and its key, and read through one
// descriptor (one version of the file, however often it is replaced
// meanwhile) with both verified: the footer, which describes the rows, the
// indices and the types, lies outside every page, and a footer damaged in
// one byte can still read as a table, of other rows; a whole file of another
// key (another market's history, another day's) renamed in reads as a table
// too. A file that fails is a miss, and only that file is removed: another
// process may have put a good one in its place.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/iso_dates.hpp"
#include "tavik/markets/cache/cache.hpp"

namespace tavik::markets::cache {

namespace {

using rt::type_name;

// The market whose calendar a tag's history follows. Hong Kong trades through
// Chinese holidays and New York on its own clock, so each is keyed by its own
// logical day: a day of its own that the A-share day does not move past would
// otherwise be answered from an older history.
struct TagMarket {
    const char* market;
    const char* zone;
};

TagMarket market_of_tag(py::handle cache_tag) {
    if (compare(cache_tag, py::str("hk"), Py_EQ)) return {"hk", "Asia/Hong_Kong"};
    if (compare(cache_tag, py::str("global"), Py_EQ)) return {"usa", "America/New_York"};
    return {"cn", "Asia/Shanghai"};
}

// The name of the store's file for a raw-history key: the key and the
// period's letter (d).
py::object store_name(const rt::Call& c, py::handle key) {
    return rt::fstr(key, "_", c.g(TK_NAME("Period")).attr("DAILY").attr("value"), ".parquet");
}

// Only the store's own Parquet files in the market cache directory heal by
// removal: a file elsewhere belongs to whoever left it there.
bool own_store_file(const rt::Call& c, py::handle path) {
    if (!truth(py::str(path).attr(TK_NAME("endswith"))(".parquet"))) return false;
    py::object osp = os_path(c);
    py::object market_dir = osp.attr(TK_NAME("join"))(c.g(TK_NAME("get_data_dir"))(), "market");
    py::object real = osp.attr(TK_NAME("realpath"));
    return compare(real(osp.attr(TK_NAME("dirname"))(path)), real(market_dir), Py_EQ);
}

// The checksum of the whole file and of its key. The writer keeps the
// digest of the file's bytes and of the key it is stored under
// (rt::keyed_digest: the tag, the market, the provider, the window and the
// logical day), in the file's own metadata, under kChecksumKey, as
// rt::kDigestTag and 64 hex digits, taken with those digits as zeros (they
// cannot cover themselves): the file stays a Parquet file that pandas and
// pyarrow read as any other, every byte of it, the footer's included, is
// checked, and a file renamed in under another key is refused. Files of the
// previous version kept a digest of their bytes alone under another tag:
// they count as an earlier version's.
constexpr const char* kChecksumKey = "_tavik_checksum";

// The largest file read or written: a year of bars of a market's indices
// comes to about 100 kB, and 10,000 days to a few megabytes.
constexpr std::size_t kRawHistoryLimit = std::size_t{64} << 20;

std::vector<std::string> digest_key(py::handle key) {
    return {"raw index history", py::str(key).cast<std::string>()};
}

// A stored table, and whether its file carried the checksum of its bytes
// and key (verified: a file whose bytes or key differ from it raises).
struct Stored {
    py::object table;
    bool checksummed = false;
};

// The table stored under `key` in the file open as `f`, when `path` names a
// Parquet file: anything else is an earlier version's file, not read. It is
// read whole (at most kRawHistoryLimit bytes) and checked, then parsed from
// a copy in pyarrow's own memory. pyarrow's threads finish a scan after its
// result is handed over and release what the scan read wherever its last
// reference goes: read through a Python file, that is Python objects whose
// release asks for the GIL, and a thread that asks once the interpreter has
// begun to exit is ended inside a destructor, which aborts the process.
// Bytes of pyarrow's own are released without the GIL.
Stored read_stored_table(const rt::Call& c, py::handle path, py::handle key, py::handle f) {
    if (!truth(py::str(path).attr(TK_NAME("endswith"))(".parquet"))) return {};
    py::bytes content = rt::read_whole(f, kRawHistoryLimit);
    std::string_view data = content;
    Stored stored;
    // A file without the digest is parsed all the same: one that is no
    // Parquet file is damage, and one that is counts as an earlier version's.
    if (auto at = rt::digest_at(data)) {
        if (rt::keyed_digest(digest_key(key), data, *at) != data.substr(*at, rt::kDigestSize))
            rt::raise(PyExc_ValueError,
                      "the file's bytes differ from its checksum, or it was "
                      "stored under another key");
        stored.checksummed = true;
    }
    py::object pa = py::module_::import("pyarrow");
    py::object copy = pa.attr(TK_NAME("BufferOutputStream"))();
    copy.attr(TK_NAME("write"))(content);
    stored.table = c.g(TK_NAME("pd"))
                       .attr(TK_NAME("read_parquet"))(
                           pa.attr(TK_NAME("BufferReader"))(copy.attr(TK_NAME("getvalue"))()),
                           py::arg("page_checksum_verification") = true);
    return stored;
}

// table.to_parquet(file, index=False) as pandas writes it, metadata and
// attrs included, with the checksum of the file and of `key` among the
// metadata, and without the thread pool pyarrow starts to convert a table of
// more rows than a hundred per column. A file larger than a reader takes is
// not written.
void write_parquet(const rt::Call& c, py::handle key, py::handle table, py::handle file) {
    py::object pa = py::module_::import("pyarrow");
    py::object arrow = pa.attr(TK_NAME("Table"))
                           .attr(TK_NAME("from_pandas"))(table, py::arg("preserve_index") = false,
                                                         py::arg("nthreads") = 1);
    py::dict metadata(arrow.attr(TK_NAME("schema")).attr(TK_NAME("metadata")));
    py::object attrs = table.attr(TK_NAME("attrs"));
    if (truth(attrs)) metadata["PANDAS_ATTRS"] = c.g(TK_NAME("json")).attr(TK_NAME("dumps"))(attrs);
    metadata[kChecksumKey] =
        py::str(std::string(rt::kDigestTag) + std::string(rt::kDigestSize, '0'));
    arrow = arrow.attr(TK_NAME("replace_schema_metadata"))(metadata);
    py::object sink = pa.attr(TK_NAME("BufferOutputStream"))();
    py::module_::import("pyarrow.parquet")
        .attr(TK_NAME("write_table"))(arrow, sink, py::arg("compression") = "snappy",
                                      py::arg("write_page_checksum") = true);
    py::buffer_info written = py::buffer(sink.attr(TK_NAME("getvalue"))()).request();
    std::string data(static_cast<const char*>(written.ptr), static_cast<std::size_t>(written.size));
    auto at = rt::digest_at(data);
    if (!at) rt::raise(PyExc_RuntimeError, "the Parquet writer left out the file's checksum");
    data.replace(*at, rt::kDigestSize, rt::keyed_digest(digest_key(key), data, *at));
    if (data.size() > kRawHistoryLimit)
        rt::raise(PyExc_ValueError,
                  rt::fstr("the file would hold ", py::int_(data.size()), " bytes, more than the ",
                           py::int_(kRawHistoryLimit), " a raw history may hold"));
    file.attr(TK_NAME("write"))(py::memoryview::from_memory(data.data(), data.size()));
}

// The mark of a stored table: this version's format, pages written with
// checksums, and the columns written.
py::dict mark_of(py::handle table) {
    py::dict mark;
    mark["format"] = py::int_(kCacheFormat);
    mark["page_checksums"] = py::bool_(true);
    mark["columns"] = py::list(table.attr(TK_NAME("columns")));
    return mark;
}

// A stored history is trusted only when this version wrote it (its format
// in the table's `attrs`, with checksums on its pages and of the whole
// file): an earlier one kept histories that lacked the day's bar or held a
// running session, or could not tell a damaged page or footer. Columns other
// than those the mark lists are damage: an error, as for a page that fails
// its checksum.
bool written_by_this_version(const Stored& stored) {
    if (!stored.checksummed || !stored.table) return false;
    py::handle table = stored.table;
    py::object mark = table.attr(TK_NAME("attrs")).attr(TK_NAME("get"))(kCacheMark);
    if (!PyDict_Check(mark.ptr())) return false;
    py::object format = mark.attr(TK_NAME("get"))("format");
    if (!PyLong_Check(format.ptr()) || !compare(format, py::int_(kCacheFormat), Py_EQ) ||
        !mark.attr(TK_NAME("get"))("page_checksums").is(py::bool_(true)))
        return false;
    py::object columns = py::list(table.attr(TK_NAME("columns")));
    if (!compare(mark.attr(TK_NAME("get"))("columns"), columns, Py_EQ))
        rt::raise(PyExc_ValueError, rt::fstr("columns ", columns, " are not those written, ",
                                             mark.attr(TK_NAME("get"))("columns")));
    return true;
}

py::object _load_or_fetch_raw_index_history(rt::Call& c) {
    py::handle hist_provider = c[0], days_fetch = c[1], cache_tag = c[2];
    bool refresh_cache = c[3].ptr() == Py_True;

    const TagMarket tagged = market_of_tag(cache_tag);
    const char* market = tagged.market;
    py::object logical_day = c.g(TK_NAME("get_logical_date"))(market);
    py::object key = rt::fstr("tavik_hist_", cache_tag, "_", type_name(hist_provider), "_d",
                              days_fetch, "_ld", logical_day);

    // The moment the build begins, against which the bars are judged final.
    py::object started = now(c);
    // The window of a stored file ends with the market's today.
    py::object today = rt::now_in(c, tagged.zone);
    py::object end = today.attr(TK_NAME("strftime"))("%Y-%m-%d");
    py::object window = c.g(TK_NAME("timedelta"))(
        py::arg("days") = py::reinterpret_borrow<py::object>(days_fetch) + py::int_(90));
    py::object start = (today - window).attr(TK_NAME("strftime"))("%Y-%m-%d");

    if (!refresh_cache) {
        py::object path = c.g(TK_NAME("_find_hist_raw_csv_by_symbol"))(key);
        bool from_store_lookup = truth(path);
        if (!from_store_lookup) {
            path = c.g(TK_NAME("find_cached_file_containing_range"))(
                key, start, end, c.g(TK_NAME("Period")).attr("DAILY"));
        }
        if (truth(path)) {
            // A file that cannot be read or converted is a miss, healed by
            // removing it (`held`: the file it was read through, still open)
            // when it is the store's own and still in place. A failed
            // removal is logged; any other error of the heal reaches the
            // caller.
            bool judged = false;
            auto failed = [&](py::error_already_set& e, py::handle held) {
                judged = true;
                rt::Handling handling(e);
                rt::log(
                    c, TK_NAME("warning"),
                    "hist_raw read failed for %s: %s. Removing corrupted cache for auto-healing.",
                    path, e.value());
                if (!held || !from_store_lookup || !own_store_file(c, path)) return;
                try {
                    rt::remove_if_same(c, path, held);
                } catch (py::error_already_set& removal) {
                    if (!removal.matches(PyExc_OSError)) throw;
                    rt::log(c, TK_NAME("error"), "Failed to remove corrupted cache file %s: %s",
                            path, removal.value());
                }
            };
            py::object stored;
            try {
                rt::OwnFile own = rt::open_own_file(c, path, true);
                // The file stays open until the heal has decided: its inode
                // cannot pass to a file another process writes meanwhile.
                if (own)
                    rt::with(own.file, [&](py::object f) {
                        try {
                            Stored read = read_stored_table(c, path, key, f);
                            if (written_by_this_version(read)) {
                                // The mark is the store's own: the frames come
                                // back with the attrs they were fetched with.
                                read.table.attr(TK_NAME("attrs")).attr(TK_NAME("pop"))(kCacheMark);
                                stored = c.g(TK_NAME("_long_df_to_hist_dict"))(read.table);
                            } else {
                                rt::log(c, TK_NAME("debug"), "hist_raw %s: 由旧版本写入，重新获取",
                                        path);
                            }
                        } catch (py::error_already_set& e) {
                            if (!rt::is_exception(e)) throw;
                            failed(e, f);
                        }
                    });
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e) || judged) throw;
                failed(e, py::handle());
            }
            if (stored) return stored;
        }
    }

    py::object hist = hist_provider.attr(TK_NAME("get_history"))(days_fetch);
    if (!truth(hist)) return py::dict();
    // The answer must be a dict whose days read as dates: anything else
    // reaches the caller rather than the store.
    c.g(TK_NAME("_hist_dict_date_bounds"))(hist);
    // A history without a bar stacks into no table: nothing to store.
    bool any_bars = false;
    for_items(hist, [&](py::handle, py::handle df) { any_bars = any_bars || !rt::no_rows(df); });
    if (!any_bars) return hist;
    // The window ends with the logical day: it is final once that day's
    // session has settled and every index holds its bar, and whole when no
    // index was left out. Only then is it stacked into its table.
    if (!truth(c.g(TK_NAME("_may_store_in_cache"))(key, hist, market, started,
                                                   py::arg("asked") = hist_provider,
                                                   py::arg("day") = logical_day)))
        return hist;
    py::object table = c.g(TK_NAME("_hist_dict_to_long_df"))(hist);
    if (truth(table.attr(TK_NAME("empty")))) return hist;

    py::object path = os_path(c).attr(TK_NAME("join"))(c.g(TK_NAME("_get_market_cache_dir"))(),
                                                       store_name(c, key));
    try {
        // Written beside the target and renamed in: a concurrent reader sees
        // the old file or the new one whole, and a writer killed halfway
        // leaves the old one.
        table.attr(TK_NAME("attrs"))[py::str(kCacheMark)] = mark_of(table);
        rt::replace_binary_file(c, path, [&](py::handle f) { write_parquet(c, key, table, f); });
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::log(c, TK_NAME("warning"), "hist_raw Parquet save %s: %s", path, e.value());
    }
    return hist;
}

// The path of the store's file for `symbol` (a raw-history key) when
// something stands there, else None: "<key>_<period>.parquet" in the market
// cache directory, found by its name, never by listing a folder.
py::object _find_hist_raw_csv_by_symbol(rt::Call& c) {
    py::object osp = os_path(c);
    py::object path = osp.attr(TK_NAME("join"))(
        osp.attr(TK_NAME("join"))(c.g(TK_NAME("get_data_dir"))(), "market"), store_name(c, c[0]));
    return truth(osp.attr(TK_NAME("lexists"))(path)) ? path : py::none();
}

// The first and last moment of the bars of every frame, when each frame's
// days are ISO texts, dates or zone-free timestamps and each has a day:
// read in one pass over each date column. Nothing otherwise: pandas reads them.
std::optional<std::pair<std::int64_t, std::int64_t>> native_bounds(
    const std::vector<py::object>& columns) {
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (const py::object& column : columns) {
        std::optional<std::vector<std::int64_t>> nanos = rt::moment_nanos(column);
        if (!nanos) return std::nullopt;
        bool dated = false;
        for (std::int64_t moment : *nanos) {
            if (moment == std::numeric_limits<std::int64_t>::min()) continue;  // not a time
            dated = true;
            first = std::min(first, moment);
            last = std::max(last, moment);
        }
        if (!dated) return std::nullopt;
    }
    return std::make_pair(first, last);
}

py::object day_text(std::int64_t moment) {
    char text[10];
    native::write_day(moment, text);
    return py::str(text, sizeof text);
}

py::object _hist_dict_date_bounds(rt::Call& c) {
    py::object pd = c.g(TK_NAME("pd"));
    py::str date_column("日期");
    std::vector<py::object> frames;
    for (py::handle df : py::iter(c[0].attr(TK_NAME("values"))())) {
        if (rt::no_rows(df) || !rt::has_column(df, date_column)) continue;
        frames.push_back(py::reinterpret_borrow<py::object>(df));
    }
    if (frames.empty()) {
        py::object today = now(c).attr(TK_NAME("strftime"))("%Y-%m-%d");
        return py::make_tuple(today, today);
    }
    std::vector<py::object> columns;
    for (const py::object& df : frames) columns.push_back(rt::FrameColumns(df).values(date_column));
    if (auto bounds = native_bounds(columns))
        return py::make_tuple(day_text(bounds->first), day_text(bounds->second));
    py::list mins, maxs;
    for (const py::object& df : frames) {
        py::object dates = rt::to_datetime_mixed(pd, df[date_column]);
        mins.append(dates.attr(TK_NAME("min"))());
        maxs.append(dates.attr(TK_NAME("max"))());
    }
    py::object first = c.g(TK_NAME("min"))(mins).attr(TK_NAME("strftime"))("%Y-%m-%d");
    py::object last = c.g(TK_NAME("max"))(maxs).attr(TK_NAME("strftime"))("%Y-%m-%d");
    return py::make_tuple(first, last);
}

}  // namespace

void register_raw_index_history(rt::ModuleInit& s) {
    s.def(rt::Def("_find_hist_raw_csv_by_symbol", _find_hist_raw_csv_by_symbol)
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .returns("Optional[str]"));
    s.def(rt::Def("_hist_dict_date_bounds", _hist_dict_date_bounds)
              .arg("hist", rt::Check::Dict)
              .ann("dict")
              .returns("Tuple[str, str]"));
    s.def(rt::Def("_load_or_fetch_raw_index_history", _load_or_fetch_raw_index_history)
              .arg("hist_provider")
              .ann("IndexHistoryProvider")
              .arg("days_fetch", rt::Check::Int)
              .ann("int")
              .kwonly("cache_tag", rt::Check::Str)
              .ann("str")
              .kwonly("refresh_cache", py::bool_(false), rt::Check::Bool)
              .ann("bool")
              .returns("dict"));
}

}  // namespace tavik::markets::cache
