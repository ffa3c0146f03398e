// Daily bars of one instrument from a TDX quote client, and the small readers
// of bar rows and index-history rows that the snapshot and history providers
// and the as-of tables share.
#include <cmath>

#include "tavik/markets/instruments/instruments.hpp"

namespace tavik::markets {

namespace {

using namespace instruments;

// _mootdx_daily_ohlc(client, symbol, *, is_index, offset)
py::object _mootdx_daily_ohlc(rt::Call& c) {
    py::handle client = c[0], symbol = c[1], is_index = c[2], offset = c[3];
    // A window longer than a server sends at once comes back whole or fails
    // naming the page that got no answer; None when the first got none. The
    // symbol is read by the module's one reader of codes before any request.
    auto [exchange, digits] =
        rt::unpack_pair(c.g(TK_NAME("_cn_security_code"))(symbol, py::str("symbol")));
    py::object market;
    py::object df;
    if (truth(is_index)) {
        // Index bars are asked by six digits alone, of the exchange the
        // digits give: a code naming an exchange itself could be asked of
        // another.
        if (!truth(stripped_text(symbol).attr(TK_NAME("isdigit"))()))
            rt::raise(PyExc_ValueError,
                      rt::fstr("mootdx: index ", rt::shown(symbol),
                               " is not supported: index bars are asked by six digits alone"));
        df = c.g(TK_NAME("_mootdx_index_bars"))(client, digits, offset);
    } else {
        market = rt::item(c.g(TK_NAME("_mootdx_security"))(rt::fstr(exchange, ".", digits)), 0);
        df = c.g(TK_NAME("_mootdx_daily_bars"))(client, market, digits, offset);
    }
    if (rt::no_rows(df)) return df;
    // The volume under both names, as mootdx2's client hands it out.
    if (rt::has_column(df, "vol")) rt::set_item(df, "volume", rt::item(df, "vol"));
    // Index bars are never adjusted.
    if (truth(is_index)) return df;

    // Forward-adjusted by the ex-rights table the server holds now, asked of
    // the exchange the bars came from. A failed ex-rights request or
    // adjustment fails the call: unadjusted bars are no forward-adjusted
    // answer.
    rt::set_item(df, "code", digits);
    return c.g(TK_NAME("_mootdx_forward_adjust"))(client, market, digits, df);
}

// A bar without a date: None in an object column, NaN in a `str` column.
py::object row_datetime(py::handle row) {
    py::object dt = row.attr(TK_NAME("get"))("datetime");
    if (PyFloat_Check(dt.ptr()) && std::isnan(PyFloat_AS_DOUBLE(dt.ptr()))) return py::none();
    return dt;
}

py::object _mootdx_row_date(rt::Call& c) {
    py::object dt = row_datetime(c[0]);
    if (dt.is_none()) return py::str("");
    PyObject* strftime = PyObject_GetAttr(dt.ptr(), TK_NAME("strftime"));
    if (strftime) {
        try {
            return steal(strftime).operator()("%Y-%m-%d");
        } catch (py::error_already_set& e) {
            // NaT has strftime but refuses to format; the text form below names it.
            if (!rt::is_exception(e)) throw;
        }
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw py::error_already_set();
    }
    py::object pd = c.g(TK_NAME("pd"));
    py::object ts = pd.attr(TK_NAME("to_datetime"))(dt, py::arg("errors") = "coerce");
    if (!ts.is(pd.attr(TK_NAME("NaT"))))
        return pd.attr(TK_NAME("Timestamp"))(ts).attr(TK_NAME("strftime"))("%Y-%m-%d");
    py::object text = text_of(dt);
    if (PyUnicode_GET_LENGTH(text.ptr()) >= 10 && PyUnicode_READ_CHAR(text.ptr(), 4) == '-')
        return steal(PyUnicode_Substring(text.ptr(), 0, 10));
    return text;
}

py::object _mootdx_row_time(rt::Call& c) {
    py::object dt = row_datetime(c[0]);
    if (dt.is_none())
        return c.g(TK_NAME("datetime"))
            .attr(TK_NAME("now"))()
            .attr(TK_NAME("strftime"))("%H:%M:%S");
    // "YYYY-MM-DD HH:MM..." -> "HH:MM:00"; a bare date is taken as the close.
    py::object text = text_of(dt);
    if (PyUnicode_GET_LENGTH(text.ptr()) > 15)
        return steal(PyUnicode_Concat(steal(PyUnicode_Substring(text.ptr(), 11, 16)).ptr(),
                                      py::str(":00").ptr()));
    return py::str("15:00:00");
}

// (open, high, low) of an index-history row; the close three times over when
// the provider gave no such columns or they hold no numbers.
py::object _ohlc_from_hist_row(rt::Call& c) {
    py::handle cur = c[0], close = c[1];
    py::object labels = py::reinterpret_borrow<py::object>(cur).attr(TK_NAME("index"));
    const char* const columns[] = {"开盘", "最高", "最低"};
    bool all_there = true;
    for (const char* column : columns) {
        if (!rt::contains(labels, column)) {
            all_there = false;
            break;
        }
    }
    if (all_there) {
        try {
            py::object values[3];
            for (int i = 0; i < 3; ++i) {
                py::object cell = rt::item(cur, columns[i]);
                values[i] = rt::as_float(cell);
            }
            return py::make_tuple(values[0], values[1], values[2]);
        } catch (py::error_already_set& e) {
            if (!matches(e, PyExc_TypeError) && !matches(e, PyExc_ValueError)) throw;
        }
    }
    return py::make_tuple(close, close, close);
}

const char* const kDailyOhlcDoc =
    "日 K：指数用 index_bars，证券用 bars。\n"
    "\n"
    "在线 mootdx 源对并发与背靠背请求非常敏感，空表很常见：调用方须像 A 股下载一样，\n"
    "在 tavik.core 的 \"mootdx\" 节流（global_pacer.limit / "
    "rate_limited_provider_call）之内调用；\n"
    "本函数自身不做任何节流。\n";

}  // namespace

void register_tdx_bar_helpers(rt::ModuleInit& s) {
    s.def(rt::Def("_mootdx_daily_ohlc", _mootdx_daily_ohlc)
              .arg("client")
              .arg("symbol", rt::Check::Str)
              .ann("str")
              .kwonly("is_index", rt::Check::Bool)
              .ann("bool")
              .kwonly("offset", rt::Check::Int)
              .ann("int")
              .doc(kDailyOhlcDoc));
    s.def(rt::Def("_mootdx_row_date", _mootdx_row_date)
              .arg("row")
              .doc("从 mootdx bars 行解析交易日 YYYY-MM-DD"));
    s.def(rt::Def("_mootdx_row_time", _mootdx_row_time)
              .arg("row")
              .doc("从 mootdx bars 行解析交易时间 HH:MM:SS"));
    s.def(rt::Def("_ohlc_from_hist_row", _ohlc_from_hist_row)
              .arg("cur")
              .ann("'pd.Series'")
              .arg("close", rt::Check::Float)
              .ann("float")
              .returns("tuple[float, float, float]")
              .doc("从指数历史 DataFrame 行取开盘/最高/最低；无分价列时退化为收盘价。"));
}

}  // namespace tavik::markets
