// Steps of Python's libraries that several subsystems take: date parsing
// through pandas and the escaping of text written into a URL.
#include <pybind11/numpy.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

namespace {

// The characters of a zone-free ISO date or date-time, by kind.
enum : unsigned char { kDigit = 1, kDash = 2, kSeparator = 4, kTimeMark = 8 };

struct IsoCharacters {
    unsigned char kind[256] = {};
    constexpr IsoCharacters() {
        for (int ch = '0'; ch <= '9'; ++ch) kind[ch] = kDigit;
        kind[static_cast<unsigned char>('-')] = kDash;
        kind[static_cast<unsigned char>(' ')] = kSeparator;
        kind[static_cast<unsigned char>('T')] = kSeparator;
        kind[static_cast<unsigned char>(':')] = kTimeMark;
        kind[static_cast<unsigned char>('.')] = kTimeMark;
    }
};
constexpr IsoCharacters kIso;

// What may stand at each position: YYYY-MM-DD, then the separator, then the time.
constexpr unsigned char allowed_at(Py_ssize_t i) {
    if (i == 4 || i == 7) return kDigit | kDash;
    if (i == 10) return kDigit | kSeparator;
    return i > 10 ? kDigit | kTimeMark : kDigit;
}

// Every byte of `word` an ASCII digit (the bytes are known to be ASCII, so
// adding to them carries into no neighbour).
constexpr bool all_digits(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    const std::uint64_t at_least_0 = word + 0x50 * ones;  // high bit: byte >= '0'
    const std::uint64_t above_9 = word + 0x46 * ones;     // high bit: byte > '9'
    return (at_least_0 & ~above_9 & high) == high;
}

// The bytes of `word` where `fixed` is set, each one of the characters
// that may stand there, and every other byte a digit.
template <class... Marks>
constexpr bool digits_around(std::uint64_t word, std::uint64_t fixed, Marks... marks) {
    if ((((word & fixed) != marks) && ...)) return false;
    constexpr std::uint64_t zeros = 0x3030303030303030ULL;
    return all_digits((word & ~fixed) | (zeros & fixed));
}

// Byte `i` of a word read from memory (little-endian).
constexpr std::uint64_t at(int i, unsigned char ch = 0xFF) { return std::uint64_t{ch} << (8 * i); }

// A date or date-time written the ISO way without a zone: digits, "-" only
// between year, month and day, a space or "T" only after the day, ":" and "."
// in the time. No offset, "Z" or zone name can hide in such a text, and the
// element-wise parse reads it with the same ISO reader (pandas tries that
// reader first on every text).
bool naive_iso_text(PyObject* value) {
    static_assert(std::endian::native == std::endian::little);
    if (Py_TYPE(value) != &PyUnicode_Type || !PyUnicode_IS_ASCII(value)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    const auto* text = static_cast<const unsigned char*>(PyUnicode_DATA(value));
    Py_ssize_t i = 0;
    std::uint64_t word;
    // The common shapes eight bytes at a time: "YYYY-MM-", then "DD HH:MM"
    // or "DDTHH:MM"; the rest, and any other shape, one byte at a time.
    if (n >= 10) {
        std::memcpy(&word, text, sizeof word);
        if (digits_around(word, at(4) | at(7), at(4, '-') | at(7, '-'))) i = 8;
    }
    if (i == 8 && n >= 16) {
        std::memcpy(&word, text + 8, sizeof word);
        if (digits_around(word, at(2) | at(5), at(2, ' ') | at(5, ':'), at(2, 'T') | at(5, ':')))
            i = 16;
    }
    bool ok = n > 0;
    for (; i < n; ++i) ok &= (kIso.kind[text[i]] & allowed_at(i)) != 0;
    return ok;
}

// A missing cell as sources leave it: None or a float NaN.
bool missing_cell(PyObject* value) {
    if (value == Py_None) return true;
    return PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value));
}

// True when `values` is a pandas Series or Index of Python objects holding at
// least one text, every text a zone-free ISO date or date-time and every other
// cell missing: values that the ISO reader gives exactly what the element-wise
// parse gives, when it reads them all.
bool all_naive_iso(py::handle pd, py::handle values) {
    if (!py::isinstance(values, pd.attr(TK_NAME("Series"))) &&
        !py::isinstance(values, pd.attr(TK_NAME("Index"))))
        return false;
    py::object dtype = values.attr(TK_NAME("dtype"));
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O')
        return false;
    py::array cells = values.attr(TK_NAME("to_numpy"))();
    if (cells.ndim() != 1) return false;
    const auto* base = static_cast<const char*>(cells.data());
    const py::ssize_t stride = cells.strides(0);
    bool any_text = false;
    for (py::ssize_t i = 0, n = cells.shape(0); i < n; ++i) {
        PyObject* cell = *reinterpret_cast<PyObject* const*>(base + i * stride);
        if (naive_iso_text(cell))
            any_text = true;
        else if (!missing_cell(cell))
            return false;
    }
    return any_text;
}

}  // namespace

py::object to_datetime_mixed(py::handle pd, py::handle values, bool coerce) {
    py::object to_datetime = pd.attr(TK_NAME("to_datetime"));
    if (all_naive_iso(pd, values)) {
        try {
            return to_datetime(values, py::arg("format") = "ISO8601");
        } catch (py::error_already_set& e) {
            // A value the ISO reader refuses (a day that does not exist, one
            // out of range): the element-wise parse decides, as it would alone.
            if (!is_exception(e)) throw;
        }
    }
    if (coerce)
        return to_datetime(values, py::arg("format") = "mixed", py::arg("errors") = "coerce");
    return to_datetime(values, py::arg("format") = "mixed");
}

py::object url_quote(py::handle text, const char* safe) {
    py::object quote = import_from("urllib.parse", TK_NAME("quote"));
    return quote(text, py::arg("safe") = safe);
}

}  // namespace tavik::rt
