// K-line text lines into frame columns. Lines in plain ASCII (what the
// service sends) are split and read by the native routines into column
// buffers; any other line, and any field that is not a plain decimal, goes
// through the host's str.split and float(), which also raise the errors.
#include "tavik/markets/instruments/kline_columns.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <vector>

#include "native/kline_text.hpp"

namespace tavik::markets::instruments {

namespace {

// The numeric columns, in the frame's order, with the field each is read from
// and the decimals it is rounded to.
struct NumericColumn {
    const char* name;
    int field;
    int ndigits;
};

constexpr NumericColumn kColumns[] = {
    {"开盘", 1, 2},   {"最高", 3, 2},    {"最低", 4, 2},
    {"收盘价", 2, 2}, {"涨跌幅%", 8, 2}, {"成交额", 6, 0},
};
constexpr int kNumeric = std::size(kColumns);
// Field 8 is the highest read: a line needs more than 8 fields.
constexpr std::size_t kFieldsRead = 9;

// round(value, ndigits); NaN and the infinities round to themselves.
double rounded(double value, int ndigits) {
    return std::isfinite(value) ? native::round_decimal(value, ndigits) : value;
}

// float(text) of the host, for a field the plain reader declined.
double host_float(py::handle text) {
    return PyFloat_AS_DOUBLE(rt::steal(PyFloat_FromString(text.ptr())).ptr());
}

struct Columns {
    py::list dates;
    std::vector<double> values[kNumeric];

    void add(py::object date, const double (&row)[kNumeric]) {
        dates.append(std::move(date));
        for (int i = 0; i < kNumeric; ++i) values[i].push_back(row[i]);
    }
};

// A line that is pure ASCII: split and read natively. False when the line
// is skipped (8 fields or fewer).
bool read_ascii_line(PyObject* line, Columns& out) {
    std::string_view text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(line)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(line)));
    std::string_view fields[kFieldsRead];
    if (native::split_fields(text, fields, kFieldsRead) <= 8) return false;
    double row[kNumeric];
    for (int i = 0; i < kNumeric; ++i) {
        std::string_view field = fields[kColumns[i].field];
        double value;
        if (!native::parse_plain_decimal(field, value))
            value = host_float(steal(
                PyUnicode_FromStringAndSize(field.data(), static_cast<Py_ssize_t>(field.size()))));
        row[i] = rounded(value, kColumns[i].ndigits);
    }
    out.add(steal(PyUnicode_FromStringAndSize(fields[0].data(),
                                              static_cast<Py_ssize_t>(fields[0].size()))),
            row);
    return true;
}

// Any other text line: the host's split and float().
bool read_line(PyObject* line, Columns& out) {
    py::object parts = steal(PyUnicode_Split(line, py::str(",").ptr(), -1));
    if (PyList_GET_SIZE(parts.ptr()) <= 8) return false;
    double row[kNumeric];
    for (int i = 0; i < kNumeric; ++i)
        row[i] = rounded(host_float(PyList_GET_ITEM(parts.ptr(), kColumns[i].field)),
                         kColumns[i].ndigits);
    out.add(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parts.ptr(), 0)), row);
    return true;
}

}  // namespace

py::object klines_frame(const py::object& pd, py::handle klines) {
    Columns columns;
    // The list is walked as a for-loop walks it: its length is read at each step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(klines.ptr()); ++i) {
        py::object line = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(klines.ptr(), i));
        if (line.is_none()) line.attr(TK_NAME("split"))(",");  // AttributeError, as for any None
        if (!PyUnicode_Check(line.ptr()))
            rt::raise(PyExc_TypeError,
                      py::str("Expected str, got {}").format(Py_TYPE(line.ptr())->tp_name));
        if (PyUnicode_IS_ASCII(line.ptr()))
            read_ascii_line(line.ptr(), columns);
        else
            read_line(line.ptr(), columns);
    }
    if (PyList_GET_SIZE(columns.dates.ptr()) == 0) return pd.attr(TK_NAME("DataFrame"))(py::list());

    // Texts as one array of objects, numbers as float arrays: the frame takes
    // them as its blocks, without the constructor's pass over each column.
    py::dict data;
    data["日期"] = rt::text_column(columns.dates);
    for (int i = 0; i < kNumeric; ++i) {
        const std::vector<double>& v = columns.values[i];
        data[kColumns[i].name] = py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
    }
    return rt::frame_of_columns(pd, data);
}

}  // namespace tavik::markets::instruments
