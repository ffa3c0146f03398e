// Thin adapter between pandas columns and the native hundred-share repair:
// pandas reads the numbers, the pass over the rows runs without the GIL.
#include "tavik/markets/tdx/volume_columns.hpp"

#include <pybind11/numpy.h>

#include "native/volume_repair.hpp"

namespace tavik::markets::tdx {

namespace {

using Buffer = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A column as float64 values, NaN where pandas could not read a number.
Buffer float_values(const rt::Call& c, py::handle series) {
    return Buffer(rt::float_values(c.g(TK_NAME("pd")), series));
}

}  // namespace

py::object numeric_or_zero(const rt::Call& c, const rt::FrameColumns& columns, const char* name) {
    py::str label(name);
    py::object pd = c.g(TK_NAME("pd"));
    py::object numbers = columns.numbers(label);
    // Floats stay floats: only the missing ones change. Other numbers keep
    // their type through pandas' steps.
    if (py::isinstance<py::array>(numbers) &&
        py::reinterpret_borrow<py::array>(numbers).dtype().equal(py::dtype::of<double>()))
        return rt::scaled_numbers(pd, numbers, 1.0);
    if (py::isinstance<py::array>(numbers)) numbers = columns.series(label);
    return pd.attr(TK_NAME("to_numeric"))(numbers, py::arg("errors") = "coerce")
        .attr(TK_NAME("fillna"))(0.0);
}

py::object column_cells(py::object values) {
    if (py::isinstance<py::array>(values)) return values;
    return values.attr(TK_NAME("array"));
}

py::object repaired_lot_volumes(const rt::Call& c, py::handle volume, py::handle amount,
                                py::handle close, double low, double high) {
    Buffer vol = float_values(c, volume);
    Buffer amt = float_values(c, amount);
    Buffer px = float_values(c, close);
    const auto n = static_cast<std::size_t>(vol.size());
    if (static_cast<std::size_t>(amt.size()) != n || static_cast<std::size_t>(px.size()) != n)
        rt::raise(PyExc_ValueError, "volume, amount and close columns differ in length");
    Buffer out(static_cast<py::ssize_t>(n));
    std::size_t repaired;
    {
        const double* v = vol.data();
        const double* a = amt.data();
        const double* p = px.data();
        double* o = out.mutable_data();
        py::gil_scoped_release released;
        repaired = native::repair_lot_volumes(v, a, p, n, {low, high}, o);
    }
    if (!repaired) return py::object();
    return out;
}

}  // namespace tavik::markets::tdx
