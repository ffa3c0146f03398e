// Steps of Python's libraries that several subsystems take: date parsing
// through pandas and the escaping of text written into a URL.
#include <pybind11/numpy.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

namespace {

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
// A text written the one ISO way without a zone: "YYYY-MM-DD", optionally
// followed by " HH:MM" or "THH:MM", ":SS" and a fraction of 1 to 9 digits.
// No offset, "Z" or zone name can hide in it, and pandas reads it with its
// ISO reader whether it parses it alone, in a column, or element by element.
bool naive_iso_text(PyObject* value) {
    static_assert(std::endian::native == std::endian::little);
    if (Py_TYPE(value) != &PyUnicode_Type || !PyUnicode_IS_ASCII(value)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    if (n < 10) return false;
    const auto* text = static_cast<const unsigned char*>(PyUnicode_DATA(value));
    auto digit = [&](Py_ssize_t i) { return text[i] >= '0' && text[i] <= '9'; };
    // "YYYY-MM-" and then "DD HH:MM" or "DDTHH:MM", eight bytes at a time.
    std::uint64_t word;
    std::memcpy(&word, text, sizeof word);
    if (!digits_around(word, at(4) | at(7), at(4, '-') | at(7, '-'))) return false;
    if (n == 10) return digit(8) && digit(9);
    if (n < 16) return false;
    std::memcpy(&word, text + 8, sizeof word);
    if (!digits_around(word, at(2) | at(5), at(2, ' ') | at(5, ':'), at(2, 'T') | at(5, ':')))
        return false;
    if (n == 16) return true;
    if (n < 19 || text[16] != ':' || !digit(17) || !digit(18)) return false;
    if (n == 19) return true;
    if (n < 21 || n > 29 || text[19] != '.') return false;
    for (Py_ssize_t i = 20; i < n; ++i)
        if (!digit(i)) return false;
    return true;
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

py::object to_timestamp(py::handle pd, py::handle value) {
    if (naive_iso_text(value.ptr())) {
        try {
            return pd.attr(TK_NAME("Timestamp"))(value).attr(TK_NAME("as_unit"))("ns");
        } catch (py::error_already_set& e) {
            // A day that does not exist, one out of range: pandas' own
            // reading decides, with its own error.
            if (!is_exception(e)) throw;
        }
    }
    return pd.attr(TK_NAME("to_datetime"))(value);
}

std::pair<py::object, py::object> day_window(py::handle pd, py::handle start, py::handle end) {
    // Timedelta(days=1) would give the same value but warns under NumPy 2.5 (a
    // generic-unit conversion inside pandas).
    py::object timedelta = pd.attr(TK_NAME("Timedelta"));
    py::object first = to_timestamp(pd, start).attr(TK_NAME("normalize"))();
    py::object last = to_timestamp(pd, end).attr(TK_NAME("normalize"))() +
                      timedelta(1, py::arg("unit") = "D") - timedelta(1, py::arg("unit") = "s");
    return {first, last};
}

py::object rows_between(py::handle frame, py::handle first, py::handle last) {
    py::object index = frame.attr(TK_NAME("index"));
    py::object dtype = index.attr(TK_NAME("dtype"));
    if (py::isinstance<py::dtype>(dtype) &&
        py::reinterpret_borrow<py::dtype>(dtype).kind() == 'M' &&
        truth(index.attr(TK_NAME("is_monotonic_increasing")))) {
        py::object from = index.attr(TK_NAME("searchsorted"))(first, py::arg("side") = "left");
        py::object to = index.attr(TK_NAME("searchsorted"))(last, py::arg("side") = "right");
        return item(frame.attr(TK_NAME("iloc")), steal(PySlice_New(from.ptr(), to.ptr(), nullptr)));
    }
    return item(frame.attr(TK_NAME("loc")), steal(PySlice_New(first.ptr(), last.ptr(), nullptr)));
}

py::object float_values(py::handle pd, py::handle values) {
    py::object dtype = values.attr(TK_NAME("dtype"));
    const bool numbers =
        py::isinstance<py::dtype>(dtype) &&
        std::string_view("fiub").find(py::reinterpret_borrow<py::dtype>(dtype).kind()) !=
            std::string_view::npos;
    py::object read = numbers
                          ? py::reinterpret_borrow<py::object>(values)
                          : pd.attr(TK_NAME("to_numeric"))(values, py::arg("errors") = "coerce");
    return read.attr(TK_NAME("to_numpy"))(py::arg("dtype") = "float64",
                                          py::arg("na_value") = std::nan(""));
}

py::object url_quote(py::handle text, const char* safe) {
    py::object quote = import_from("urllib.parse", TK_NAME("quote"));
    return quote(text, py::arg("safe") = safe);
}

}  // namespace tavik::rt
