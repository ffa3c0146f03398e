// Codes of the Shanghai, Shenzhen and Beijing exchanges, read once for every
// road, and index codes between sources.
//
// _cn_security_code is the one reader of an A-share, fund or index code: the
// forms callers write (sh.600000, SH600000, sh600000, 600000.SH, 600000, with
// blanks around it or its parts, in any case) become the exchange and six ASCII digits,
// from which each source makes its own spelling (TDX market and digits,
// baostock sh.600000, EastMoney's market number, Sina sh600000). Anything
// else is refused before a source is asked: sent as it came, a sign or
// another script's digits would go out on the wire as six bytes of text, a
// longer code as its first six digits, another instrument. Digits written
// without their exchange take the stock's exchange (000001 平安银行 in
// Shenzhen), or on an index road the index's (000001 the Shanghai
// composite), as the index table and the TDX index requests read them.
//
// The A-share download tells an index from a stock by one question: does the
// code name a main A-share index? TDX asks for index bars by the bare
// six-digit code, akshare by prefix and number glued together ("sh000300").
// Both answers come from CN_INDICES, read at every call, with prefix rules for
// the index ranges outside the table.
#include <cctype>
#include <string>
#include <string_view>

#include "native/exchange_codes.hpp"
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

// --- the reader --------------------------------------------------------------

enum Exchange : int { kShanghai, kShenzhen, kBeijing, kNone = -1 };
static_assert(kShanghai == static_cast<int>(native::Exchange::Shanghai) &&
              kShenzhen == static_cast<int>(native::Exchange::Shenzhen) &&
              kBeijing == static_cast<int>(native::Exchange::Beijing));

struct ExchangeName {
    const char* prefix;
    const char* name;
};
constexpr ExchangeName kExchanges[] = {{"sh", "Shanghai"}, {"sz", "Shenzhen"}, {"bj", "Beijing"}};

bool ascii_blank(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && ascii_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The exchange a prefix or suffix names: sh, sz or bj in any case.
Exchange exchange_named(std::string_view text) {
    if (text.size() != 2) return kNone;
    const char lower[2] = {static_cast<char>(text[0] | 0x20), static_cast<char>(text[1] | 0x20)};
    for (int e = kShanghai; e <= kBeijing; ++e)
        if (std::string_view(lower, 2) == kExchanges[e].prefix) return static_cast<Exchange>(e);
    return kNone;
}

bool begins(std::string_view digits, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
        if (digits.substr(0, prefix.size()) == prefix) return true;
    return false;
}

using native::beijing_digits;

// The exchange of a code written without one: by its digits, the ranges
// mootdx2 gives each exchange, with Beijing's 920 range (which mootdx2 sends
// to Shanghai) and the whole 3 range to Shenzhen.
Exchange exchange_of_digits(std::string_view digits) {
    if (begins(digits, {"920"})) return kBeijing;
    if (begins(digits, {"50", "51", "60", "68", "90", "110", "113", "132", "204"}))
        return kShanghai;
    if (begins(digits, {"00", "12", "13", "15", "16", "18", "20", "3", "115"})) return kShenzhen;
    if (beijing_digits(digits)) return kBeijing;
    return kShanghai;
}

// The exchange of an index code written without one: the ranges of the
// index table's rows and of the index-code rules, Shanghai's (and the China
// Securities indices') 000, Shenzhen's 399 and Beijing's 899; any other
// digits as a stock's.
Exchange exchange_of_index_digits(std::string_view digits) {
    if (begins(digits, {"000"})) return kShanghai;
    if (begins(digits, {"399"})) return kShenzhen;
    if (begins(digits, {"899"})) return kBeijing;
    return exchange_of_digits(digits);
}

// Empty when the exchange lists codes of these digits, else which exchanges
// list them (native/exchange_codes.hpp).
const char* listed_by(Exchange exchange, std::string_view digits) {
    return native::listing_refusal(static_cast<native::Exchange>(exchange), digits);
}

const char* const kCodeForms =
    "a code of the Shanghai, Shenzhen or Beijing exchange is one to six digits 0-9, written "
    "alone or as sh.600000, SH600000, sh600000 or 600000.SH";
const char* const kEmpty = "the code is empty";
const char* const kMoreThanSix =
    "more than six digits: a code of the Shanghai, Shenzhen or Beijing exchange has six, such "
    "as 600000 or sh.600000";

struct Reading {
    Exchange exchange = kNone;
    std::string digits;
    std::string refusal;  // why the code is none, empty when it was read
};

// `text`: the code without the blanks around it; `index`: digits written
// alone name an index.
Reading read_code(std::string_view text, bool index) {
    Reading r;
    if (text.empty()) {
        r.refusal = kEmpty;
        return r;
    }
    std::string_view prefix, digits = text;
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        if (text.size() > 2 && exchange_named(text.substr(0, 2)) != kNone) {
            prefix = text.substr(0, 2);
            digits = trimmed(text.substr(2));
        }
    } else {
        std::string_view left = trimmed(text.substr(0, dot)), right = trimmed(text.substr(dot + 1));
        if (right.find('.') != std::string_view::npos) {
            r.refusal = kCodeForms;
            return r;
        }
        if (exchange_named(left) != kNone) {
            prefix = left;
            digits = right;
        } else if (exchange_named(right) != kNone) {
            prefix = right;
            digits = left;
        } else {
            r.refusal = kCodeForms;
            return r;
        }
    }
    bool number = !digits.empty();
    for (char ch : digits) number = number && ch >= '0' && ch <= '9';
    if (!number) {
        r.refusal = kCodeForms;
        return r;
    }
    if (digits.size() > 6) {
        r.refusal = kMoreThanSix;
        return r;
    }
    r.digits.assign(6 - digits.size(), '0');
    r.digits += digits;
    if (!prefix.empty())
        r.exchange = exchange_named(prefix);
    else
        r.exchange = index ? exchange_of_index_digits(r.digits) : exchange_of_digits(r.digits);
    if (const char* owners = listed_by(r.exchange, r.digits); *owners)
        r.refusal =
            r.digits + " is no code of the " + kExchanges[r.exchange].name + " exchange: " + owners;
    return r;
}

// The code without the blanks around it, read. Every Unicode blank (the
// ideographic space a Chinese input method types, a no-break space) is read
// as a space, around the code and between its parts alike; a code of other
// characters than ASCII (another script's digits, a full-width letter, a lone
// surrogate) is none.
Reading read_code(py::handle code, bool index) {
    std::optional<std::string> text = rt::ascii_with_blanks(stripped_text(code));
    if (!text) return {kNone, "", kCodeForms};
    return read_code(std::string_view(*text), index);
}

// _cn_security_code(code, argument="code", *, index=False)
py::object _cn_security_code(rt::Call& c) {
    Reading r = read_code(c[0], truth(c[2]));
    if (!r.refusal.empty())
        rt::raise(PyExc_ValueError,
                  rt::fstr("Invalid ", c[1], ": ", rt::shown(c[0]), " (", r.refusal.c_str(), ")"));
    return py::make_tuple(py::str(kExchanges[r.exchange].prefix), py::str(r.digits));
}

// The six digits by which mootdx2's own calls (its local reader, its quote
// client's finance and ex-rights requests) ask for an instrument: they take
// the exchange from the digits themselves, so a code of another exchange than
// theirs cannot be asked of them.
py::object _mootdx_symbol(rt::Call& c) {
    auto [exchange, digits] = rt::unpack_pair(c.g(TK_NAME("_cn_security_code"))(c[0], c[1]));
    py::object theirs =
        import_from("mootdx2.utils", TK_NAME("get_stock_market"))(digits, py::arg("string") = true);
    if (!rt::compare(theirs, exchange, Py_EQ))
        rt::raise(PyExc_ValueError,
                  rt::fstr(rt::shown(c[0]), " is not supported by mootdx2, which reads ", digits,
                           " as ", theirs, ".", digits));
    return digits;
}

// --- index codes -------------------------------------------------------------

// The exchange and digits of a code, or false for one that is no code of the
// three exchanges, which names no index.
bool index_code(const rt::Call& c, py::handle code, py::object& prefix, py::object& number) {
    try {
        std::tie(prefix, number) = rt::unpack_pair(c.g(TK_NAME("_cn_security_code"))(code));
        return true;
    } catch (py::error_already_set& e) {
        if (!matches(e, PyExc_ValueError)) throw;
        return false;
    }
}

py::object mootdx_cn_index_symbol(rt::Call& c) {
    py::object prefix, number;
    if (!index_code(c, c[0], prefix, number)) return py::none();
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
    if (!index_code(c, c[0], prefix, number)) return py::none();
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

bool instruments::names_cn_exchange(py::handle text) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(text.ptr(), i); };
    auto ascii_letter = [](Py_UCS4 ch) { return ch < 0x80 && std::isalpha(static_cast<int>(ch)); };
    auto exchange_at = [&](Py_ssize_t i) {
        const Py_UCS4 a = at(i), b = at(i + 1);
        if (a >= 0x80 || b >= 0x80) return false;
        const char pair[2] = {static_cast<char>(a), static_cast<char>(b)};
        return exchange_named(std::string_view(pair, 2)) != kNone;
    };
    // sh.600000, SH600000, sh 600000, sh-1: a prefix followed by anything but
    // a letter (SHOP stays a ticker).
    if (size > 2 && exchange_at(0) && !ascii_letter(at(2))) return true;
    // 600000.SH, 600000 . SH: a suffix after a dot, blanks between them allowed.
    if (size > 3 && exchange_at(size - 2)) {
        Py_ssize_t i = size - 3;
        while (i > 0 && Py_UNICODE_ISSPACE(at(i))) --i;
        if (at(i) == '.') return true;
    }
    // Six characters or more of digits of any script, a sign in front allowed.
    Py_ssize_t first = size > 0 && (at(0) == '+' || at(0) == '-') ? 1 : 0;
    if (size < 6 || first == size) return false;
    for (Py_ssize_t i = first; i < size; ++i)
        if (!Py_UNICODE_ISDIGIT(at(i))) return false;
    return true;
}

void register_instrument_codes(rt::ModuleInit& s) {
    s.def(rt::Def("_cn_security_code", _cn_security_code)
              .arg("code", rt::Check::Str)
              .ann("str")
              .arg("argument", py::str("code"), rt::Check::Str)
              .ann("str")
              .kwonly("index", py::bool_(false), rt::Check::Bool)
              .ann("bool")
              .returns("tuple[str, str]")
              .doc("The exchange (sh, sz or bj) and six digits of a code of the Shanghai, "
                   "Shenzhen or Beijing exchange, written sh.600000, SH600000, sh600000, "
                   "600000.SH or 600000 (a code without an exchange takes the one its digits "
                   "give a stock, or with `index` an index: 000 Shanghai, 399 Shenzhen, 899 "
                   "Beijing); ValueError naming the argument and showing the code with repr "
                   "for any other code."));
    s.def(rt::Def("_mootdx_symbol", _mootdx_symbol)
              .arg("code", rt::Check::Str)
              .ann("str")
              .arg("argument", py::str("code"), rt::Check::Str)
              .ann("str")
              .returns("str")
              .doc("The six digits by which mootdx2's own calls ask for the instrument of a "
                   "code; ValueError when they would take the digits for another exchange's."));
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
