// The akshare stock_us_hist source, reached only when named: the ticker is
// mapped to akshare's full code ("105.AAPL") through the spot list
// stock_us_spot_em.csv in the cache directory, read once per manager, with
// the market number 105 as the guess for a ticker the list lacks.
#include "tavik/markets/usa/usa.hpp"

namespace tavik::markets::usa {

namespace {

// Each non-missing 代码 cell is keyed by the text after its last dot: "105.AAPL" is stored under
// "AAPL". A cell without a dot maps to itself. If a ticker appears twice, the later row wins. If
// the column is missing, an empty dict is memoised instead.
py::object build_map(rt::Call& c, py::handle self, py::handle mapping_file) {
    py::object table = c.g(TK_NAME("pd")).attr("read_csv")(mapping_file);
    if (!has_column(table, "代码")) {
        log_text(c, TK_NAME("error"),
                 fstr("Column '代码' not found in ", mapping_file,
                      ". Available columns: ", column_list(table)));
        self.attr("_symbol_map") = py::dict();
        return self.attr("_symbol_map");
    }
    py::dict mapping;
    for (py::handle cell : py::iter(table[py::str("代码")].attr("dropna")())) {
        py::str text(cell);
        if (rt::contains(text, py::str("."))) {
            mapping[text.attr("rsplit")(".", 1)[py::int_(1)]] = text;
        } else {
            mapping[text] = text;
        }
    }
    self.attr("_symbol_map") = mapping;
    log_text(c, TK_NAME("info"),
             fstr("Loaded ", py::len(mapping), " US symbol mappings from ", mapping_file));
    return self.attr("_symbol_map");
}

// _symbol_map starts as None and is filled on the first call. A missing file, a read error or a
// missing column each memoise an empty dict. After that the file is not read again for this
// manager, even if it appears later.
py::object _get_us_symbol_map(rt::Call& c) {
    py::handle self = c[0];
    py::object memo = self.attr("_symbol_map");
    if (!memo.is_none()) return memo;
    py::object cache_dir = self.attr("cache_dir");
    py::object path = c.g(TK_NAME("os")).attr("path");
    py::object mapping_file = path.attr("join")(cache_dir, "stock_us_spot_em.csv");
    if (!truth(path.attr("exists")(mapping_file))) {
        log_text(c, TK_NAME("warning"),
                 fstr("Mapping file ", mapping_file, " not found in ", cache_dir, "."));
        self.attr("_symbol_map") = py::dict();
        return self.attr("_symbol_map");
    }
    try {
        return build_map(c, self, mapping_file);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        log_text(c, TK_NAME("error"),
                 fstr("Failed to load symbol mapping from ", mapping_file, ": ", e.value()));
        self.attr("_symbol_map") = py::dict();
        return self.attr("_symbol_map");
    }
}

py::object fetch(rt::Call& c, py::handle full_code, py::handle start_ak, py::handle end_ak) {
    // The dates arrive as YYYYMMDD, the form akshare takes.
    py::object data =
        c.g(TK_NAME("ak"))
            .attr("stock_us_hist")(**kw("symbol", full_code, "period", "daily", "start_date",
                                        start_ak, "end_date", end_ak, "adjust", "qfq"));
    if (no_rows(data)) {
        py::object error_msg = fstr("stock_us_hist returned no data for ", rt::shown(full_code));
        log_text(c, TK_NAME("warning"), fstr("[stock_us_hist] ", error_msg));
        rt::raise(PyExc_RuntimeError, error_msg);
    }
    log_text(c, TK_NAME("info"),
             fstr("[stock_us_hist] Received ", py::len(data), " rows for ", rt::shown(full_code)));

    const char* const mapping[][2] = {{"日期", "date"}, {"开盘", "open"},  {"最高", "high"},
                                      {"最低", "low"},  {"收盘", "close"}, {"成交量", "volume"}};
    py::dict renames;
    // Only the columns present are renamed. The check below then names any of the six that are
    // still missing.
    for (const auto& pair : mapping)
        if (has_column(data, pair[0])) renames[py::str(pair[0])] = py::str(pair[1]);
    data = data.attr("rename")(py::arg("columns") = renames);

    py::list required = text_list({"date", "open", "high", "low", "close", "volume"});
    py::list missing;
    for (py::handle name : required)
        if (!rt::contains(data.attr("columns"), name)) missing.append(name);
    if (py::len(missing) > 0) {
        py::object error_msg = fstr("stock_us_hist data missing columns: ", py::str(missing));
        log_text(c, TK_NAME("error"), fstr("[stock_us_hist] ", error_msg));
        rt::raise(PyExc_RuntimeError, error_msg);
    }
    // The result keeps just the six columns, in the order of required. assign returns a new frame
    // with the date column parsed.
    py::object table = data[required];
    return table.attr("assign")(
        **kw("date", rt::to_datetime_mixed(c.g(TK_NAME("pd")), table[py::str("date")])));
}

py::object _download_with_stock_us_hist(rt::Call& c) {
    py::handle self = c[0];
    py::handle stock_code = c[1];
    py::handle start_date = c[2];
    py::handle end_date = c[3];
    py::object symbol_map = self.attr("_get_us_symbol_map")();
    py::object full_code = symbol_map.attr("get")(stock_code);
    // A lookup that gives None or an empty string falls back to market number 105. For example, an
    // unmapped "TSLA" becomes "105.TSLA".
    if (full_code.is_none() || !truth(full_code)) {
        log_text(c, TK_NAME("warning"),
                 fstr("[stock_us_hist] Symbol ", rt::shown(stock_code),
                      " not found in spot map, trying common prefix 105."));
        full_code = fstr("105.", stock_code);
    }
    log_text(c, TK_NAME("info"),
             fstr("[stock_us_hist] Starting download for ", rt::shown(full_code), " (original: ",
                  rt::shown(stock_code), "), range: ", start_date, " to ", end_date));
    // The dashes are removed: "2024-01-05" becomes "20240105".
    py::object start_ak = start_date.attr("replace")("-", "");
    py::object end_ak = end_date.attr("replace")("-", "");
    try {
        // Every error from fetch, including its own RuntimeErrors for no data or missing columns,
        // is rewrapped as a RuntimeError chained from it. Only what rt::is_exception rejects
        // passes through unchanged.
        return fetch(c, full_code, start_ak, end_ak);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        py::object error_msg = fstr("stock_us_hist download failed for ", rt::shown(full_code),
                                    ": ", rt::shown_within(e.value(), {full_code}));
        log_text(c, TK_NAME("error"), fstr("[stock_us_hist] ", error_msg));
        rt::raise_from(PyExc_RuntimeError, error_msg, e);
    }
}

}  // namespace

void add_stock_us_hist_source(rt::ClassDef& cls) {
    // _download_with_stock_us_hist reaches the map through this method on self, so the memo lives
    // on the manager instance.
    cls.method(rt::Def("_get_us_symbol_map", _get_us_symbol_map)
                   .arg("self")
                   .returns("Dict[str, str]")
                   .doc("从 stock_us_spot_em.csv 加载代码映射"));
    cls.method(window_method("_download_with_stock_us_hist", _download_with_stock_us_hist)
                   .returns("pd.DataFrame")
                   .doc("使用 akshare.stock_us_hist 下载美股数据"));
}

}  // namespace tavik::markets::usa
