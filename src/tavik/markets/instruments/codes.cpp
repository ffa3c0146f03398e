// Index codes between sources, and the rows of the index tables.
//
// The A-share download tells an index from a stock by one question: does the
// exchange-prefixed code ("sh.000300") name a main A-share index? TDX asks for
// index bars by the bare six-digit code, akshare by prefix and number glued
// together ("sh000300"). Both answers come from CN_INDICES, read at every
// call, with prefix rules for the index ranges outside the table.
#include "tavik/markets/instruments/instruments.hpp"

namespace tavik::markets {

namespace {

// Six-character codes starting with these are funds (ETFs, LOFs), not indices.
constexpr const char* kFundPrefixes[] = {"51", "15", "58", "56"};

using namespace instruments;

bool starts_with(const py::object& text, const char* prefix) {
    return truth(text.attr(TK_NAME("startswith"))(py::str(prefix)));
}

bool equals(const py::object& text, const char* literal) {
    return rt::compare(text, py::str(literal), Py_EQ);
}

// "SH. 300 " -> ("sh", "000300"); false for an empty code, one without "."
// or one whose number is longer than six characters, which names no index.
// The prefix is lower-cased but not trimmed, the number trimmed and
// zero-padded to six characters (a sign stays in front of the zeros).
bool normalise_code(py::handle code, py::object& prefix, py::object& number) {
    if (PyUnicode_GET_LENGTH(code.ptr()) == 0) return false;
    int has_dot = PyUnicode_Contains(code.ptr(), py::str(".").ptr());
    if (has_dot < 0) throw py::error_already_set();
    if (!has_dot) return false;
    py::object parts = py::reinterpret_borrow<py::object>(code).attr(TK_NAME("split"))(".", 1);
    prefix = parts[py::int_(0)].attr(TK_NAME("lower"))();
    number = parts[py::int_(1)].attr(TK_NAME("strip"))().attr(TK_NAME("zfill"))(6);
    return PyUnicode_GET_LENGTH(number.ptr()) == 6;
}

py::object mootdx_cn_index_symbol(rt::Call& c) {
    py::object prefix, number;
    if (!normalise_code(c[0], prefix, number)) return py::none();
    const bool sh = equals(prefix, "sh");
    const bool sz = equals(prefix, "sz");
    py::object parts_of = c.g(TK_NAME("_instrument_parts"));
    for (py::handle row : c.g(TK_NAME("CN_INDICES"))) {
        py::object parts = parts_of(row);
        py::object symbol = parts[py::int_(0)];
        if (!rt::compare(symbol, number, Py_EQ)) continue;
        py::object market = parts[py::int_(1)];
        if (sh && rt::compare(market, py::int_(1), Py_EQ)) return symbol;
        if (sz && rt::compare(market, py::int_(0), Py_EQ)) return symbol;
    }
    if (sh && starts_with(number, "000")) return number;
    if (sz && starts_with(number, "399")) return number;
    if (equals(prefix, "bj") && starts_with(number, "899")) return number;
    return py::none();
}

py::object akshare_cn_index_em_symbol(rt::Call& c) {
    py::object prefix, number;
    if (!normalise_code(c[0], prefix, number)) return py::none();
    py::object joined = prefix + py::str(".") + number;
    if (c.g(TK_NAME("mootdx_cn_index_symbol"))(joined).is_none()) return py::none();
    return prefix + number;
}

py::object _instrument_parts(rt::Call& c) {
    py::handle row = c[0];
    auto as_int = [](const py::object& v) { return steal(PyNumber_Long(v.ptr())); };
    if (PyTuple_GET_SIZE(row.ptr()) >= 4) {
        py::object symbol = text_of(rt::item(row, 0));
        py::object market = as_int(rt::item(row, 1));
        py::object name = text_of(rt::item(row, 2));
        return py::make_tuple(symbol, market, name, py::bool_(truth(rt::item(row, 3))));
    }
    py::object first = rt::item(row, 0), second = rt::item(row, 1), third = rt::item(row, 2);
    py::object symbol = text_of(first);
    bool is_fund = false;
    if (PyUnicode_GET_LENGTH(symbol.ptr()) == 6)
        for (const char* p : kFundPrefixes) is_fund = is_fund || starts_with(symbol, p);
    py::object market = as_int(second);
    py::object name = text_of(third);
    return py::make_tuple(symbol, market, name, py::bool_(!is_fund));
}

}  // namespace

void register_instrument_codes(rt::ModuleInit& s) {
    s.def(rt::Def("mootdx_cn_index_symbol", mootdx_cn_index_symbol)
              .arg("code", rt::Check::Str)
              .doc("若为 A 股主要指数（与 :data:`CN_INDICES` 一致），返回 mootdx ``index_bars`` "
                   "用的 6 位代码；"
                   "否则 ``None``（走证券 ``bars``）。"));
    s.def(rt::Def("akshare_cn_index_em_symbol", akshare_cn_index_em_symbol)
              .arg("baostock_code", rt::Check::Str)
              .doc("若为主要 A 股指数（与 :data:`CN_INDICES` 一致），返回 "
                   "``ak.stock_zh_index_daily_em`` 的 symbol"
                   "（如 ``sh000688``）。"));
    s.def(rt::Def("_instrument_parts", _instrument_parts)
              .arg("row", rt::Check::Tuple)
              .doc("解析 (symbol, market, name) 或 (symbol, market, name, is_index)"));
}

}  // namespace tavik::markets
