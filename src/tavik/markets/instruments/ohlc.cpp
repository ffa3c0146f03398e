// The public OHLC entry points. They only check and normalise their arguments;
// the bars themselves come from tavik.core (its get_index_ohlc for indices,
// get_stock_ohlc for stocks and funds), whose answer is returned unchanged.
#include "tavik/markets/instruments/instruments.hpp"

namespace tavik::markets {

namespace {

using namespace instruments;

enum class Member { None, Own, LookAlike };

// A member of this module's MarketIndex, or one that looks like a member of an
// enumeration of the same name (a second copy of the module's tables, say).
Member market_index_member(const rt::Call& c, py::handle value) {
    int own = PyObject_IsInstance(value.ptr(), c.g(TK_NAME("MarketIndex")).ptr());
    if (own < 0) throw py::error_already_set();
    if (own) return Member::Own;
    if (!rt::hasattr(value, TK_NAME("name")) || !rt::hasattr(value, TK_NAME("value")))
        return Member::None;
    py::object type_name = rt::type_name(value);
    return rt::compare(type_name, py::str("MarketIndex"), Py_EQ) ? Member::LookAlike : Member::None;
}

// Where a code goes: an index road reads digits written without their
// exchange as an index code (000001 the Shanghai composite), the stock and
// fund road as every download does (000001 平安银行).
enum class Road : bool { Stock, Index };

// A code meant for the Shanghai, Shenzhen or Beijing exchange in the one form
// every road gives the core ("sh.000001", whichever listed form the caller
// wrote), read by the one reader of codes; ValueError naming `argument`, and
// saying why, for such a code that is none or an empty one, before the core
// is asked. Empty for any other code (hk.HSI, us.SPY), which the core reads
// itself.
py::object exchange_form(const rt::Call& c, py::handle value, const char* argument, Road road) {
    // An empty code is refused by the reader too, which says so.
    py::object text = code_text(value);
    py::object stripped = text.attr(TK_NAME("strip"))();
    if (truth(stripped) && !names_cn_exchange(stripped)) return py::object();
    auto [exchange, digits] = rt::unpack_pair(c.g(TK_NAME("_cn_security_code"))(
        text, py::str(argument), py::arg("index") = road == Road::Index));
    return rt::fstr(exchange, ".", digits);
}

// `validate(value)`, the core's check of a code. A text meant for the three
// exchanges is read first and the core checks the form read: every form the
// reader takes (blanks inside, sh 600000, 600000 . SH) is taken here as on
// every other road, and one it refuses is refused saying why. Answers that
// form, or empty for any other value, which the core checks as it is.
py::object checked(const rt::Call& c, py::handle validate, py::handle value, const char* argument,
                   Road road) {
    py::object code;
    if (PyUnicode_Check(value.ptr())) code = exchange_form(c, value, argument, road);
    validate(code ? py::handle(code) : value);
    return code;
}

// The code handed on for a value the core's validator passed: the form read,
// else its text without the blanks around it, read when that text is meant
// for the three exchanges.
py::object handed_code(const rt::Call& c, py::object read, py::handle value, const char* argument,
                       Road road) {
    if (read) return read;
    py::object text = stripped_text(value);
    py::object code = exchange_form(c, text, argument, road);
    return code ? code : text;
}

// get_index_ohlc(index, start_date=None, end_date=None, period=Period.DAILY,
//                download_provider=None, raw_input=None, *, skip_central_http=False,
//                prefer_local=None)
py::object get_index_ohlc(rt::Call& c) {
    py::handle index = c[0], start_date = c[1], end_date = c[2], period = c[3];
    py::handle download_provider = c[4], skip_central_http = c[6], prefer_local = c[7];
    py::object raw_input = rt::as_py(c[5]);

    py::object core_get_index_ohlc = import_from("tavik.core", TK_NAME("get_index_ohlc"));
    py::object code;
    Member kind = market_index_member(c, index);
    if (kind != Member::None) {
        py::object member = py::reinterpret_borrow<py::object>(index);
        if (kind == Member::LookAlike) {
            py::object name = py::reinterpret_borrow<py::object>(index).attr(TK_NAME("name"));
            member = rt::item(c.g(TK_NAME("MarketIndex")), name);
        }
        code = rt::item(c.g(TK_NAME("_MARKET_INDEX_CODE")), member);
    } else {
        py::object validate = import_from("tavik.core", TK_NAME("validate_ohlc_symbol"));
        py::object read = checked(c, validate, index, "index", Road::Index);
        if (!raw_input.is_none() && truth(stripped_text(raw_input))) {
            py::object raw_read = checked(c, validate, raw_input, "raw_input", Road::Index);
            // The code itself, which the core takes from raw_input: it gets
            // the same form.
            code = handed_code(c, raw_read, raw_input, "raw_input", Road::Index);
            raw_input = code;
        }
        if (!code) code = handed_code(c, read, index, "index", Road::Index);
    }

    // After the code, so that a bad code is reported before a bad provider.
    py::object providers = c.g(TK_NAME("DownloadProvider"));
    py::object provider;
    int is_member = PyObject_IsInstance(download_provider.ptr(), providers.ptr());
    if (is_member < 0) throw py::error_already_set();
    if (is_member)
        provider = py::reinterpret_borrow<py::object>(download_provider);
    else if (truth(download_provider))
        provider = providers(download_provider);
    else
        provider = providers.attr(TK_NAME("AUTO"));

    return core_get_index_ohlc(
        code, py::arg("start_date") = start_date, py::arg("end_date") = end_date,
        py::arg("period") = period, py::arg("download_provider") = provider,
        py::arg("raw_input") = raw_input, py::arg("skip_central_http") = skip_central_http,
        py::arg("prefer_local") = prefer_local);
}

// fn(code, start_date=..., end_date=..., period=..., **klt)
py::object call_with_dates(py::handle fn, py::handle code, py::handle start_date,
                           py::handle end_date, py::handle period, py::handle klt) {
    py::dict kwargs;
    kwargs["start_date"] = start_date;
    kwargs["end_date"] = end_date;
    kwargs["period"] = period;
    if (PyDict_Update(kwargs.ptr(), klt.ptr()) < 0) throw py::error_already_set();
    py::tuple args = py::make_tuple(py::reinterpret_borrow<py::object>(code));
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// get_any_ohlc(symbol, start_date=None, end_date=None, period=Period.DAILY, **klt)
py::object get_any_ohlc(rt::Call& c) {
    py::handle symbol = c[0], start_date = c[1], end_date = c[2], klt = c[4];

    py::object core = steal(PyImport_ImportModuleLevel(
        "tavik.core", nullptr, nullptr,
        py::make_tuple("is_index_symbol", "_get_any_ohlc_impl", "validate_ohlc_symbol",
                       "validate_ohlc_period", "validate_ohlc_date")
            .ptr(),
        0));
    py::object is_index_symbol = rt::import_name(core, TK_NAME("is_index_symbol"));
    rt::import_name(core, TK_NAME("_get_any_ohlc_impl"));
    py::object validate_symbol = rt::import_name(core, TK_NAME("validate_ohlc_symbol"));
    py::object validate_period = rt::import_name(core, TK_NAME("validate_ohlc_period"));
    py::object validate_date = rt::import_name(core, TK_NAME("validate_ohlc_date"));
    py::object param_error = import_from("tavik.exceptions", TK_NAME("TavikParamError"));

    py::object symbol_read = checked(c, validate_symbol, symbol, "symbol", Road::Stock);
    py::object period = validate_period(c[3]);
    py::object start, end;
    if (!start_date.is_none())
        start = validate_date(start_date, py::arg("name") = "起始日期 (start_date)");
    if (!end_date.is_none()) end = validate_date(end_date, py::arg("name") = "结束日期 (end_date)");
    if (start && end && truth(start) && truth(end)) {
        if (rt::compare(start, end, Py_GT)) {
            py::str message("起始日期 {} 不能晚于结束日期 {}");
            rt::raise(param_error.ptr(), message.format(text_of(start), text_of(end)));
        }
    }

    if (market_index_member(c, symbol) != Member::None)
        return call_with_dates(c.g(TK_NAME("get_index_ohlc")), symbol, start_date, end_date, period,
                               klt);

    py::object candidate, read = symbol_read;
    const char* argument = "symbol";
    bool by_raw_input = false;
    PyObject* raw_input = PyDict_GetItemWithError(klt.ptr(), TK_NAME("raw_input"));
    if (!raw_input && PyErr_Occurred()) throw py::error_already_set();
    if (raw_input && raw_input != Py_None) {
        py::object raw = stripped_text(raw_input);
        if (truth(raw)) {
            read = checked(c, validate_symbol, raw_input, "raw_input", Road::Stock);
            candidate = raw;
            argument = "raw_input";
            by_raw_input = true;
        }
    }
    if (!candidate) candidate = stripped_text(symbol);
    // A code of the three exchanges is the form read, which the core's
    // validator passed; any other is what the validator makes of it.
    py::object code = read;
    if (!code) {
        code = validate_symbol(candidate);
        if (PyUnicode_Check(code.ptr())) {
            py::object form = exchange_form(c, code, argument, Road::Stock);
            if (form) code = form;
        }
    }

    if (truth(is_index_symbol(code))) {
        // The index road reads a raw_input again, and would read digits
        // written alone as an index's: it is handed the code decided here.
        py::object keywords = rt::as_py(klt);
        if (by_raw_input) {
            keywords = steal(PyDict_Copy(klt.ptr()));
            if (PyDict_SetItem(keywords.ptr(), TK_NAME("raw_input"), code.ptr()) < 0)
                throw py::error_already_set();
        }
        return call_with_dates(c.g(TK_NAME("get_index_ohlc")), code, start_date, end_date, period,
                               keywords);
    }
    py::object get_stock_ohlc = import_from("tavik.core", TK_NAME("get_stock_ohlc"));
    return call_with_dates(get_stock_ohlc, code, start_date, end_date, period, klt);
}

py::object is_worth_saving(rt::Call& c) {
    try {
        py::object datetime = c.g(TK_NAME("datetime"));
        py::object start = datetime.attr(TK_NAME("strptime"))(c[0], "%Y-%m-%d");
        py::object end = datetime.attr(TK_NAME("strptime"))(c[1], "%Y-%m-%d");
        py::object days = steal(PyNumber_Subtract(end.ptr(), start.ptr())).attr(TK_NAME("days"));
        return py::bool_(rt::compare(days, py::int_(7), Py_GE));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return py::bool_(true);
    }
}

const char* const kGetIndexOhlcDoc =
    "获取指定大盘/核心指数的 OHLC 数据。\n"
    "\n"
    "Args:\n"
    "    index: :class:`MarketIndex` 成员，或指数代码字符串，如 'sh.000001'、'sh.000300'、\n"
    "        'sz.399001'、'hk.HSI'、'us.GSPC'。不带交易所的 6 位数字按指数代码读取：000 "
    "开头为上海\n"
    "        （'000001' 即上证指数），399 开头为深圳，899 开头为北京。\n"
    "    start_date: 起始日期 'YYYY-MM-DD'（或 datetime），None 表示由 tavik.core 取默认值。\n"
    "    end_date: 结束日期 'YYYY-MM-DD'（或 datetime），None 表示最近交易日。\n"
    "    period: K 线周期，默认日线。\n"
    "    download_provider: 数据源（DownloadProvider 成员或其取值），None 表示自动选择。\n"
    "    raw_input: 用户原始输入的指数代码；给出且非空白时以它为准。\n"
    "    skip_central_http: 为 True 时不先查询中心数据服务。\n"
    "    prefer_local: 是否优先使用本地数据，None 表示由 tavik.core 决定。\n"
    "\n"
    "Returns:\n"
    "    DataFrame：以交易日为索引，列为 open/high/low/close/volume；指数的 volume "
    "为全市场成交额。\n";

const char* const kGetAnyOhlcDoc =
    "自适应获取股票/ETF 或大盘指数的 OHLC K 线数据。\n"
    "\n"
    "symbol 可以是 :class:`MarketIndex` 成员、指数代码（如 'sh.000001'、'hk.HSI'）或股票/ETF 代码\n"
    "（如 'sh.600519'、'510300'）；指数交给 :func:`get_index_ohlc`，其余交给 tavik.core 的\n"
    "get_stock_ohlc。其余关键字参数（download_provider、raw_input 等）原样传递。\n"
    "\n"
    "Returns:\n"
    "    DataFrame：索引为 Date，列为 open/high/low/close/volume。volume 的含义：\n"
    "    - 股票/ETF：成交量（股、手或基金份额）；\n"
    "    - 大盘指数：全市场成交额（人民币元、港元或美元）。\n";

}  // namespace

void register_ohlc_entry_points(rt::ModuleInit& s) {
    py::object daily = s.get("Period").attr("DAILY");
    s.def(rt::Def("get_index_ohlc", get_index_ohlc)
              .arg("index")
              .ann("Union[MarketIndex, str]")
              .arg("start_date", py::none())
              .ann("Optional[Union[str, datetime]]")
              .arg("end_date", py::none())
              .ann("Optional[Union[str, datetime]]")
              .arg("period", daily)
              .ann("Period")
              .arg("download_provider", py::none())
              .ann("Optional[Union[DownloadProvider, str]]")
              .arg("raw_input", py::none())
              .ann("Optional[str]")
              .kwonly("skip_central_http", py::bool_(false), rt::Check::Bool)
              .ann("bool")
              .kwonly("prefer_local", py::none())
              .ann("Optional[bool]")
              .returns("Any")
              .doc(kGetIndexOhlcDoc));
    s.def(rt::Def("get_any_ohlc", get_any_ohlc)
              .arg("symbol")
              .ann("Union[MarketIndex, str]")
              .arg("start_date", py::none())
              .ann("Optional[Union[str, datetime]]")
              .arg("end_date", py::none())
              .ann("Optional[Union[str, datetime]]")
              .arg("period", daily)
              .ann("Period")
              .varkw("klt")
              .ann("Any")
              .returns("Any")
              .doc(kGetAnyOhlcDoc));
    s.def(
        rt::Def("is_worth_saving", is_worth_saving)
            .arg("start", rt::Check::Str)
            .ann("str")
            .arg("end", rt::Check::Str)
            .ann("str")
            .returns("bool")
            .doc("判断一个日期范围是否值得保存到缓存。如果是为了增量拼接产生的超短范围则不保存。"));
}

}  // namespace tavik::markets
