// Steps of Python's libraries that several subsystems take: date parsing
// through pandas, numbers read from frames and reply rows, the escaping of
// text written into a URL; and a thread's deadline.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/iso_dates.hpp"
#include "native/kline_text.hpp"
#include "tavik/markets/runtime/runtime.hpp"

// After Python.h, which the toolkit header brings in.
#include <datetime.h>

namespace tavik::rt {

char numpy_kind(py::handle values) {
    py::object dtype = values.attr(TK_NAME("dtype"));
    return py::isinstance<py::dtype>(dtype) ? py::reinterpret_borrow<py::dtype>(dtype).kind() : 0;
}

int pandas_major(py::handle pd) {
    py::str version(pd.attr(TK_NAME("__version__")));
    int major = 0;
    for (char digit : version.cast<std::string>()) {
        if (digit < '0' || digit > '9') break;
        major = major * 10 + (digit - '0');
    }
    return major;
}

namespace {

// pandas names its `str` dtype so alone, whatever stores the texts; its
// sibling with pd.NA for missing cells is "string".
bool str_dtype(py::handle dtype) {
    if (py::isinstance<py::dtype>(dtype)) return false;
    return PyUnicode_CompareWithASCIIString(py::str(dtype).ptr(), "str") == 0;
}

}  // namespace

bool holds_str(py::handle values) {
    py::object dtype = getattr_opt(values, TK_NAME("dtype"));
    return dtype && str_dtype(dtype);
}

const char* date_unit(py::handle pd) { return pandas_major(pd) >= 3 ? "us" : "ns"; }

py::object in_date_unit(py::handle pd, py::handle moments) {
    py::object same = py::reinterpret_borrow<py::object>(moments);
    if (std::string_view(date_unit(pd)) == "ns") return same;
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> nanos(
        moments.attr(TK_NAME("view"))("i8"));
    const std::int64_t* t = nanos.data();
    for (py::ssize_t i = 0, n = nanos.size(); i < n; ++i)
        if (t[i] != std::numeric_limits<std::int64_t>::min() && t[i] % 1000 != 0) return same;
    return moments.attr(TK_NAME("astype"))("M8[us]");
}

py::object object_cells(py::handle values) {
    const char kind = numpy_kind(values);
    if (kind != 'O' && !(kind == 0 && holds_str(values))) return {};
    if (py::isinstance<py::array>(values)) return py::reinterpret_borrow<py::object>(values);
    return values.attr(TK_NAME("to_numpy"))();
}

namespace {

// A NumPy dtype of numbers (floats, integers, truth values).
bool numbers_kind(char kind) {
    return kind != 0 && std::string_view("fiub").find(kind) != std::string_view::npos;
}

// The text of an exact str whose characters are all ASCII, else empty.
std::string_view ascii_text(PyObject* value) {
    if (Py_TYPE(value) != &PyUnicode_Type || !PyUnicode_IS_ASCII(value)) return {};
    return {static_cast<const char*>(PyUnicode_DATA(value)),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(value))};
}

// A missing cell as sources leave it: None or a float NaN.
bool missing_cell(PyObject* value) {
    if (value == Py_None) return true;
    return PyFloat_Check(value) && std::isnan(PyFloat_AS_DOUBLE(value));
}

// The moment of a cell that is a zone-free ISO text or a plain
// datetime.date (not a datetime), when it exists within pandas' range.
bool read_moment(PyObject* cell, std::int64_t& nanos) {
    if (PyDate_CheckExact(cell))
        return native::read_day(PyDateTime_GET_YEAR(cell), PyDateTime_GET_MONTH(cell),
                                PyDateTime_GET_DAY(cell), nanos);
    return native::read_naive_iso(ascii_text(cell), nanos);
}

// The float64 array of NumPy numbers in a Series or a NumPy array: a view
// when they already are float64.
py::object float64_of(py::handle values) {
    if (py::isinstance<py::array>(values))
        return values.attr(TK_NAME("astype"))("float64", py::arg("copy") = false);
    return values.attr(TK_NAME("to_numpy"))(py::arg("dtype") = "float64");
}

// The moments of cells holding at least one moment, every cell a zone-free
// ISO text, a datetime.date or missing, as a datetime64[ns] array, NaT for the
// missing cells. Empty for any other cells.
py::object read_naive_iso_cells(const TextCells& cells) {
    const py::ssize_t n = cells.size();
    py::array_t<std::int64_t> nanos(n);
    std::int64_t* out = nanos.mutable_data();
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    bool any_moment = false;
    const bool read = cells.each([&](py::ssize_t i, const TextCells::Cell& cell) {
        const bool moment = cell.object
                                ? read_moment(cell.object, out[i])
                                : !cell.missing && native::read_naive_iso(cell.text, out[i]);
        if (moment) {
            any_moment = true;
        } else if (cell.object ? missing_cell(cell.object) : cell.missing) {
            out[i] = native::kEarliestNanos - 1;  // NaT
        } else {
            return false;
        }
        return true;
    });
    if (!read || !any_moment) return {};
    return nanos.attr(TK_NAME("view"))("datetime64[ns]");
}

// `pd.DatetimeIndex(moments, name=name)` of a fresh datetime64[ns] array,
// made from its array directly: about 2 µs, where the constructor's checks of
// what it is given take 9. The constructor when this pandas lacks the parts.
py::object datetime_index(py::handle pd, py::handle moments, py::handle name) {
    py::object index = pd.attr(TK_NAME("DatetimeIndex"));
    py::object arrays = getattr_opt(pd, TK_NAME("arrays"));
    py::object array_type = arrays ? getattr_opt(arrays, TK_NAME("DatetimeArray")) : py::object();
    py::object new_array =
        array_type ? getattr_opt(array_type, TK_NAME("_simple_new")) : py::object();
    py::object new_index = getattr_opt(index, TK_NAME("_simple_new"));
    if (!new_array || !new_index) return index(moments, py::arg("name") = name);
    return new_index(new_array(moments, py::arg("dtype") = moments.attr(TK_NAME("dtype"))),
                     py::arg("name") = name);
}

// A pandas Series or Index, or a NumPy array, of such cells read whole: the
// same Series or DatetimeIndex of datetime64[ns] that pandas gives. Empty
// when the values are anything else, so that pandas reads them.
py::object read_naive_iso_column(py::handle pd, py::handle values) {
    const bool series = py::isinstance(values, pd.attr(TK_NAME("Series")));
    const bool index = !series && py::isinstance(values, pd.attr(TK_NAME("Index")));
    // A NumPy array, or pandas' `str` array as FrameColumns reads a column.
    const bool array =
        !series && !index && (py::isinstance<py::array>(values) || holds_str(values));
    if (!series && !index && !array) return {};
    std::optional<TextCells> cells = TextCells::of(values);
    if (!cells) return {};
    py::object moments = read_naive_iso_cells(*cells);
    if (!moments) return {};
    moments = in_date_unit(pd, moments);
    if (array) return datetime_index(pd, moments, py::none());
    py::object name = values.attr(TK_NAME("name"));
    if (series)
        return pd.attr(TK_NAME("Series"))(moments, py::arg("index") = values.attr(TK_NAME("index")),
                                          py::arg("name") = name, py::arg("copy") = false);
    return datetime_index(pd, moments, name);
}

// A NumPy array of zone-free timestamps in nanoseconds.
bool naive_nanos(py::handle values) {
    if (!py::isinstance<py::array>(values) || numpy_kind(values) != 'M') return false;
    return py::reinterpret_borrow<py::array>(values).dtype().equal(py::dtype("M8[ns]"));
}

// The same for datetime64[us].
bool naive_micros(py::handle values) {
    if (!py::isinstance<py::array>(values) || numpy_kind(values) != 'M') return false;
    return py::reinterpret_borrow<py::array>(values).dtype().equal(py::dtype("M8[us]"));
}

// True for values that already hold timestamps (datetime64, with or without
// a zone): pandas converts nothing in them.
bool holds_timestamps(py::handle pd, py::handle values) {
    if (!rt::hasattr(values, TK_NAME("dtype"))) return false;
    return numpy_kind(values) == 'M' ||
           py::isinstance(values.attr(TK_NAME("dtype")), pd.attr(TK_NAME("DatetimeTZDtype")));
}

}  // namespace

namespace {

// `pd.Timestamp(nanos)` in the caller's date unit (date_unit): microseconds
// under pandas 3 where the moment is whole in them, as pandas reads a text.
py::object timestamp_of(py::handle pd, std::int64_t nanos) {
    py::object stamp = pd.attr(TK_NAME("Timestamp"))(nanos);
    if (std::string_view(date_unit(pd)) == "ns" || nanos % 1000 != 0) return stamp;
    return stamp.attr(TK_NAME("as_unit"))("us");
}

// The datetime64[ns] array of a NumPy array of zone-free microseconds (pandas
// 3's unit) that all lie within the nanoseconds' range; empty otherwise.
py::object nanos_of_micros(py::handle values) {
    if (!naive_micros(values) || py::reinterpret_borrow<py::array>(values).ndim() != 1) return {};
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> micros(
        values.attr(TK_NAME("view"))("i8"));
    constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
    py::array_t<std::int64_t> nanos(micros.size());
    std::int64_t* out = nanos.mutable_data();
    const std::int64_t* in = micros.data();
    for (py::ssize_t i = 0, n = micros.size(); i < n; ++i) {
        if (in[i] == kNaT)
            out[i] = kNaT;
        else if (__builtin_mul_overflow(in[i], 1000, &out[i]) || out[i] < native::kEarliestNanos)
            return {};
    }
    return nanos.attr(TK_NAME("view"))("M8[ns]");
}

}  // namespace

py::object naive_moments(py::handle values) {
    if (naive_nanos(values)) return as_py(values);
    if (py::object nanos = nanos_of_micros(values)) return nanos;
    if (!py::isinstance<py::array>(values) && !holds_str(values)) return {};
    std::optional<TextCells> cells = TextCells::of(values);
    return cells ? read_naive_iso_cells(*cells) : py::object();
}

py::object to_datetime_mixed(py::handle pd, py::handle values, bool coerce) {
    if (py::object read = read_naive_iso_column(pd, values)) return read;
    // pandas' own answer for such an array (in nanoseconds, or in the
    // microseconds of pandas 3's dates), without its steps to get there.
    if (naive_nanos(values) || naive_micros(values))
        return pd.attr(TK_NAME("DatetimeIndex"))(values);
    const bool stamped = holds_timestamps(pd, values);
    // A Series of timestamps comes back as pandas gives it back: a new Series
    // over the same values, index and name.
    py::object series = pd.attr(TK_NAME("Series"));
    if (stamped && py::isinstance(values, series))
        return series(values.attr(TK_NAME("array")),
                      py::arg("index") = values.attr(TK_NAME("index")),
                      py::arg("name") = values.attr(TK_NAME("name")), py::arg("copy") = false);
    py::dict options;
    options["format"] = "mixed";
    if (coerce) options["errors"] = "coerce";
    // Its cache of distinct values would only box every timestamp once more.
    if (stamped) options["cache"] = false;
    py::object read = pd.attr(TK_NAME("to_datetime"))(values, **options);
    if (stamped) return read;
    // pandas 3 reads dates alone, and nothing but missing cells, in seconds:
    // the module's dates are in one unit.
    return coarse_in_date_unit(pd, read);
}

py::object coarse_in_date_unit(py::handle pd, py::handle read) {
    py::object same = py::reinterpret_borrow<py::object>(read);
    if (std::string_view(date_unit(pd)) == "ns") return same;
    py::object dtype = read.attr(TK_NAME("dtype"));
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'M')
        return same;
    py::object unit = py::module_::import("numpy").attr("datetime_data")(dtype)[py::int_(0)];
    if (!py::str(unit).equal(py::str("s")) && !py::str(unit).equal(py::str("ms"))) return same;
    if (py::isinstance(read, pd.attr(TK_NAME("Series"))))
        return read.attr(TK_NAME("dt")).attr(TK_NAME("as_unit"))("us");
    return read.attr(TK_NAME("as_unit"))("us");
}

py::object at_midnight(py::handle pd, py::handle moments) {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> nanos(
        moments.attr(TK_NAME("view"))("i8"));
    py::array_t<std::int64_t> midnight(nanos.size());
    if (!native::floor_to_days(nanos.data(), static_cast<std::size_t>(nanos.size()),
                               midnight.mutable_data()))
        return py::object();
    return in_date_unit(pd, midnight.attr(TK_NAME("view"))("M8[ns]"));
}

std::optional<std::vector<std::int64_t>> moment_nanos(py::handle values) {
    py::object moments = naive_moments(values);
    if (!moments) return std::nullopt;
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> nanos(
        moments.attr(TK_NAME("view"))("int64"));
    return std::vector<std::int64_t>(nanos.data(), nanos.data() + nanos.size());
}

std::optional<std::vector<std::int64_t>> moment_days(py::handle values) {
    std::optional<std::vector<std::int64_t>> days = moment_nanos(values);
    if (!days || !native::floor_to_days(days->data(), days->size(), days->data()))
        return std::nullopt;
    std::erase(*days, std::numeric_limits<std::int64_t>::min());
    std::sort(days->begin(), days->end());
    days->erase(std::unique(days->begin(), days->end()), days->end());
    return days;
}

std::optional<std::vector<std::int64_t>> wall_nanos(py::handle pd, py::handle index) {
    if (!py::isinstance(index, pd.attr(TK_NAME("DatetimeIndex")))) return std::nullopt;
    py::object wall = py::reinterpret_borrow<py::object>(index);
    if (!wall.attr(TK_NAME("tz")).is_none()) wall = wall.attr(TK_NAME("tz_localize"))(py::none());
    if (auto nanos = moment_nanos(wall.attr(TK_NAME("to_numpy"))())) return nanos;
    // Labels in seconds or milliseconds (pandas 3 reads a day alone so).
    try {
        wall = wall.attr(TK_NAME("as_unit"))("ns");
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return std::nullopt;
    }
    return moment_nanos(wall.attr(TK_NAME("to_numpy"))());
}

bool is_naive_iso(py::handle value) {
    std::int64_t nanos;
    return native::read_naive_iso(ascii_text(value.ptr()), nanos);
}

py::object to_timestamp(py::handle pd, py::handle value) {
    std::int64_t nanos;
    if (native::read_naive_iso(ascii_text(value.ptr()), nanos)) return timestamp_of(pd, nanos);
    return pd.attr(TK_NAME("to_datetime"))(value);
}

namespace {

// The columns stacked row after row into one 2-D array, when each is a NumPy
// array of one and the same dtype and of `length` cells: the block a frame of
// them holds. Empty otherwise, and for dtypes a frame turns into others
// (texts and bytes become objects).
py::object one_block(const py::dict& columns, py::ssize_t length) {
    py::list arrays;
    py::object dtype;
    for (auto [label, column] : columns) {
        if (!py::isinstance<py::array>(column)) return {};
        py::array array = py::reinterpret_borrow<py::array>(column);
        if (array.ndim() != 1 || array.shape(0) != length) return {};
        const char kind = array.dtype().kind();
        if (!numbers_kind(kind) && kind != 'O' && kind != 'M' && kind != 'm') return {};
        if (!dtype)
            dtype = array.dtype();
        else if (!array.dtype().equal(py::reinterpret_borrow<py::dtype>(dtype)))
            return {};
        arrays.append(array);
    }
    if (!dtype) return {};
    return py::module_::import("numpy").attr("vstack")(arrays);
}

}  // namespace

namespace {

// True for a 1-D object array whose cells are all exact str: pandas keeps such
// a column as it is (it looks for dates only among objects that are no text).
bool all_text(const py::array& cells) {
    if (cells.ndim() != 1 || cells.dtype().kind() != 'O') return false;
    const py::ssize_t n = cells.shape(0);
    const py::ssize_t stride = cells.strides(0);
    const char* at = static_cast<const char*>(cells.data());
    for (py::ssize_t i = 0; i < n; ++i, at += stride)
        if (!PyUnicode_CheckExact(*reinterpret_cast<PyObject* const*>(at))) return false;
    return true;
}

// pandas' parts for frames built from their blocks, looked up at each call
// like every other name of the caller's pandas. `text` is the `str` dtype
// where pandas keeps text in it, else empty; `in_order` tells pandas 3, whose
// constructor places the blocks in the order of their dtypes' first columns
// (pandas 2 merges blocks of columns apart and orders them by dtype name).
struct BlockParts {
    py::object manager, new_block, placement, from_manager, labels, text;
    bool in_order;
};

// Empty when this pandas lacks one of the parts, or is pandas 2 storing text
// as its own string dtype.
std::optional<BlockParts> block_parts(py::handle pd) {
    auto module = [](const char* dotted) -> py::object {
        try {
            return py::module_::import(dotted);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            return {};
        }
    };
    py::object config = module("pandas._config");
    py::object internals = module("pandas.core.internals");
    py::object blocks = module("pandas.core.internals.blocks");
    py::object libs = module("pandas._libs.internals");
    if (!config || !internals || !blocks || !libs) return std::nullopt;
    py::object string_dtype = getattr_opt(config, TK_NAME("using_string_dtype"));
    if (!string_dtype) return std::nullopt;
    const bool in_order = pandas_major(pd) >= 3;
    py::object text;
    if (truth(string_dtype())) {
        if (!in_order) return std::nullopt;
        text = pd.attr(TK_NAME("StringDtype"))(py::arg("na_value") =
                                                   py::module_::import("numpy").attr("nan"));
    }
    BlockParts parts{
        getattr_opt(internals, TK_NAME("BlockManager")),
        getattr_opt(blocks, TK_NAME("new_block")),
        getattr_opt(libs, TK_NAME("BlockPlacement")),
        getattr_opt(pd.attr(TK_NAME("DataFrame")), TK_NAME("_from_mgr")),
        getattr_opt(pd.attr(TK_NAME("Index")), TK_NAME("_simple_new")),
        text,
        in_order,
    };
    for (const py::object* part :
         {&parts.manager, &parts.new_block, &parts.placement, &parts.from_manager, &parts.labels})
        if (!*part) return std::nullopt;
    return parts;
}

// `pd.array(texts, dtype=parts.text)` of a NumPy array of exact texts, none
// missing: where the dtype keeps them in Arrow, their Arrow array made at once
// (what pandas makes of them after its pass that checks and copies every
// cell: two thirds of the cost, and 15 µs of the 23 µs for five labels).
py::object str_array(py::handle pd, const BlockParts& parts, py::handle texts) {
    py::object storage = getattr_opt(parts.text, TK_NAME("storage"));
    py::object arrays = getattr_opt(pd, TK_NAME("arrays"));
    py::object arrow_texts =
        arrays ? getattr_opt(arrays, TK_NAME("ArrowStringArray")) : py::object();
    if (!storage || !py::str(storage).equal(py::str("pyarrow")) || !arrow_texts)
        return pd.attr(TK_NAME("array"))(texts, py::arg("dtype") = parts.text);
    py::object pa = py::module_::import("pyarrow");
    py::object cells = pa.attr("array")(texts, py::arg("type") = pa.attr("large_string")());
    return arrow_texts(cells, py::arg("dtype") = parts.text);
}

// The frame `pd.DataFrame(columns, index=index)` builds from text labels and
// arrays of numbers or of text, made from its blocks directly: one 2-D block
// per NumPy dtype, as the constructor consolidates them, and under pandas 3
// one `str` array per column of text (in the order of each dtype's first
// column; under pandas 2 so while each dtype's columns lie side by side,
// else, as the merge orders them, by the dtype's name, each block's columns
// ascending). About 25 µs where the constructor takes 65 µs for six columns
// of two dtypes (pandas 3: 45 µs where it takes 130, with a column of 250
// texts). Empty for any other columns.
py::object frame_of_blocks(py::handle pd, const py::dict& columns, py::handle index) {
    const py::ssize_t length = static_cast<py::ssize_t>(py::len(index));
    struct Group {
        py::dtype dtype;
        bool text;
        py::list arrays;
        std::vector<py::ssize_t> positions;
    };
    const std::optional<BlockParts> parts = block_parts(pd);
    if (!parts) return {};
    std::vector<Group> groups;
    py::list labels;
    bool side_by_side = true;
    py::ssize_t position = 0;
    for (auto [label, column] : columns) {
        if (!PyUnicode_CheckExact(label.ptr()) || !py::isinstance<py::array>(column)) return {};
        py::array array = py::reinterpret_borrow<py::array>(column);
        if (array.ndim() != 1 || array.shape(0) != length) return {};
        if (!numbers_kind(array.dtype().kind()) && !all_text(array)) return {};
        // Each column of text is a block of its own where pandas keeps it as `str`.
        const bool text = parts->text && array.dtype().kind() == 'O';
        auto group =
            text ? groups.end() : std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
                return !g.text && g.dtype.equal(array.dtype());
            });
        if (group == groups.end()) {
            groups.push_back(Group{array.dtype(), text, py::list(), {}});
            group = groups.end() - 1;
        } else if (group->positions.back() != position - 1) {
            side_by_side = false;
        }
        group->arrays.append(array);
        group->positions.push_back(position++);
        labels.append(label);
    }
    if (groups.empty()) return {};
    if (!side_by_side && !parts->in_order) {
        // Two dtypes of one name (byte orders) would be merged into one block.
        auto name = [](const Group& g) {
            return py::str(g.dtype.attr("name")).cast<std::string>();
        };
        std::stable_sort(groups.begin(), groups.end(),
                         [&](const Group& a, const Group& b) { return name(a) < name(b); });
        for (std::size_t i = 1; i < groups.size(); ++i)
            if (name(groups[i - 1]) == name(groups[i])) return {};
    }
    py::object np = py::module_::import("numpy");
    py::list blocks;
    for (const Group& group : groups) {
        const py::ssize_t first = group.positions.front(), last = group.positions.back();
        py::object placement =
            last - first + 1 == static_cast<py::ssize_t>(group.positions.size())
                ? parts->placement(
                      steal(PySlice_New(py::int_(first).ptr(), py::int_(last + 1).ptr(), nullptr)))
                : parts->placement(py::array_t<py::ssize_t>(
                      static_cast<py::ssize_t>(group.positions.size()), group.positions.data()));
        py::object values =
            group.text ? str_array(pd, *parts, group.arrays[0]) : np.attr("vstack")(group.arrays);
        blocks.append(parts->new_block(values, placement, py::arg("ndim") = 2));
    }
    py::list axes;
    // The Index pandas makes of text labels: of objects, or of `str`.
    py::object label_cells = np.attr("array")(labels, py::arg("dtype") = "object");
    axes.append(parts->labels(parts->text ? str_array(pd, *parts, label_cells) : label_cells));
    axes.append(index);
    py::object manager =
        parts->manager(py::tuple(blocks), axes, py::arg("verify_integrity") = false);
    manager.attr("_consolidate_inplace")();
    return parts->from_manager(manager, py::arg("axes") = manager.attr("axes"));
}

// The frame of `columns` on `index` built from its blocks, or empty.
py::object frame_from_blocks(py::handle pd, const py::dict& columns, py::handle index) {
    if (py::object built = frame_of_blocks(pd, columns, index)) return built;
    // Arrays of one dtype go into the frame as the one block it would
    // consolidate them into, without its pass over each column.
    if (py::object block = one_block(columns, static_cast<py::ssize_t>(py::len(index)))) {
        py::list labels;
        for (auto [label, column] : columns) labels.append(label);
        return pd.attr(TK_NAME("DataFrame"))(block.attr(TK_NAME("T")), py::arg("index") = index,
                                             py::arg("columns") = labels, py::arg("copy") = false);
    }
    return {};
}

}  // namespace

py::object frame_of_columns(py::handle pd, const py::dict& columns, py::handle index) {
    if (py::object built = frame_from_blocks(pd, columns, index)) return built;
    return pd.attr(TK_NAME("DataFrame"))(columns, py::arg("index") = index);
}

py::object renamed_copy(py::handle pd, py::handle frame, const char* name) {
    auto as_pandas = [&] { return frame.attr(TK_NAME("rename_axis"))(py::arg("index") = name); };
    if (Py_TYPE(frame.ptr()) !=
            reinterpret_cast<PyTypeObject*>(pd.attr(TK_NAME("DataFrame")).ptr()) ||
        frame.attr(TK_NAME("index")).attr(TK_NAME("nlevels")).cast<int>() != 1)
        return as_pandas();
    FrameColumns cells(frame);
    py::dict columns;
    for (py::handle label : cells.labels()) {
        // Labels that are no text, or name a column twice, go to pandas.
        if (!PyUnicode_CheckExact(label.ptr()) || rt::contains(columns, label)) return as_pandas();
        columns[label] = cells.values(label);
    }
    py::object block = one_block(columns, static_cast<py::ssize_t>(py::len(frame)));
    if (!block || !numbers_kind(numpy_kind(block))) return as_pandas();
    py::object index = frame.attr(TK_NAME("index")).attr(TK_NAME("rename"))(name);
    py::object copy = pd.attr(TK_NAME("DataFrame"))(
        block.attr(TK_NAME("T")), py::arg("index") = index,
        py::arg("columns") = frame.attr(TK_NAME("columns")).attr(TK_NAME("view"))(),
        py::arg("copy") = false);
    return copy.attr(TK_NAME("__finalize__"))(frame);
}

py::object frame_of_columns(py::handle pd, const py::dict& columns) {
    // The rows of the first column, when it is an array; pandas checks the
    // others.
    if (py::len(columns) > 0) {
        py::handle first = columns.begin()->second;
        if (py::isinstance<py::array>(first))
            if (py::object built =
                    frame_from_blocks(pd, columns, pd.attr(TK_NAME("RangeIndex"))(py::len(first))))
                return built;
    }
    return pd.attr(TK_NAME("DataFrame"))(columns);
}

namespace {

// The columns of `records` as frame_of_columns takes them, or empty (see
// frame_of_records).
py::object record_columns(const py::list& records) {
    const Py_ssize_t n = PyList_GET_SIZE(records.ptr());
    if (n == 0 || !PyDict_CheckExact(PyList_GET_ITEM(records.ptr(), 0))) return {};
    py::handle first = PyList_GET_ITEM(records.ptr(), 0);
    const Py_ssize_t width = PyDict_GET_SIZE(first.ptr());
    // Per column: all cells exact str (an array of objects) or exact float,
    // as the first record's cell is.
    std::vector<py::handle> keys;
    std::vector<py::list> texts(static_cast<std::size_t>(width));
    std::vector<std::vector<double>> numbers(static_cast<std::size_t>(width));
    std::vector<bool> is_text;
    for (auto [key, cell] : py::reinterpret_borrow<py::dict>(first)) {
        if (!PyUnicode_CheckExact(key.ptr())) return {};
        keys.push_back(key);
        is_text.push_back(PyUnicode_CheckExact(cell.ptr()));
        if (!is_text.back() && !PyFloat_CheckExact(cell.ptr())) return {};
    }
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* record = PyList_GET_ITEM(records.ptr(), r);
        if (!PyDict_CheckExact(record) || PyDict_GET_SIZE(record) != width) return {};
        // The same keys in the same order.
        Py_ssize_t at = 0, c = 0;
        PyObject *key, *cell;
        while (PyDict_Next(record, &at, &key, &cell)) {
            if (key != keys[c].ptr() &&
                (!PyUnicode_CheckExact(key) || PyUnicode_Compare(key, keys[c].ptr()) != 0))
                return {};
            if (is_text[c]) {
                if (!PyUnicode_CheckExact(cell)) return {};
                texts[c].append(py::handle(cell));
            } else {
                if (!PyFloat_CheckExact(cell)) return {};
                numbers[c].push_back(PyFloat_AS_DOUBLE(cell));
            }
            ++c;
        }
    }
    py::dict columns;
    for (Py_ssize_t c = 0; c < width; ++c) {
        if (is_text[c])
            columns[keys[c]] = text_column(texts[c]);
        else
            columns[keys[c]] = py::array_t<double>(n, numbers[c].data());
    }
    return columns;
}

}  // namespace

py::object frame_of_records(py::handle pd, const py::list& records) {
    py::object columns = record_columns(records);
    if (!columns) return pd.attr(TK_NAME("DataFrame"))(records);
    return frame_of_columns(pd, py::reinterpret_borrow<py::dict>(columns));
}

namespace {

// The frame of rows `begin` to `end` of a plain DataFrame whose blocks hold
// NumPy arrays, built from copies of those blocks' rows; empty for any other.
py::object rows_of_blocks(py::handle pd, py::handle frame, Py_ssize_t begin, Py_ssize_t end) {
    if (Py_TYPE(frame.ptr()) !=
        reinterpret_cast<PyTypeObject*>(pd.attr(TK_NAME("DataFrame")).ptr()))
        return {};
    // What pandas carries over to the new frame.
    if (truth(frame.attr(TK_NAME("attrs"))) ||
        !truth(frame.attr(TK_NAME("flags")).attr(TK_NAME("allows_duplicate_labels"))))
        return {};
    const std::optional<BlockParts> parts = block_parts(pd);
    if (!parts) return {};
    py::object manager = frame.attr(TK_NAME("_mgr"));
    py::tuple all_rows =
        py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(begin, end, 1));
    py::list blocks;
    for (py::handle block : manager.attr(TK_NAME("blocks"))) {
        py::object values = block.attr(TK_NAME("values"));
        if (!py::isinstance<py::array>(values) ||
            py::reinterpret_borrow<py::array>(values).ndim() != 2)
            return {};
        py::object cells = item(values, all_rows).attr(TK_NAME("copy"))();
        blocks.append(
            parts->new_block(cells, block.attr(TK_NAME("mgr_locs")), py::arg("ndim") = 2));
    }
    py::list axes;
    // A view of the labels, as pandas' copy gives: renaming one leaves the other.
    axes.append(frame.attr(TK_NAME("columns")).attr(TK_NAME("view"))());
    axes.append(pd.attr(TK_NAME("RangeIndex"))(end - begin));
    py::object rebuilt =
        parts->manager(py::tuple(blocks), axes, py::arg("verify_integrity") = false);
    return parts->from_manager(rebuilt, py::arg("axes") = rebuilt.attr("axes"));
}

}  // namespace

py::object rows_renumbered(py::handle pd, py::handle frame, Py_ssize_t begin, Py_ssize_t end) {
    if (py::object built = rows_of_blocks(pd, frame, begin, end)) return built;
    py::object rows = item(frame.attr(TK_NAME("iloc")), py::slice(begin, end, 1));
    return rows.attr(TK_NAME("reset_index"))(py::arg("drop") = true);
}

py::object frame_on_dates(py::handle pd, const py::dict& columns, py::handle days,
                          const char* name) {
    if (holds_timestamps(pd, days)) {
        // The cells row for row, whatever index a Series carries.
        py::dict cells;
        py::object series = pd.attr(TK_NAME("Series"));
        for (auto [label, column] : columns) {
            if (!py::isinstance(column, series))
                cells[label] = column;
            else if (numpy_kind(column))
                cells[label] = column.attr(TK_NAME("to_numpy"))();
            else
                cells[label] = column.attr(TK_NAME("array"));
        }
        return frame_of_columns(pd, cells,
                                pd.attr(TK_NAME("DatetimeIndex"))(days, py::arg("name") = name));
    }
    py::dict all = steal(PyDict_Copy(columns.ptr()));
    all[name] = days;
    py::object out = pd.attr(TK_NAME("DataFrame"))(all);
    return out.attr("set_index")(name);
}

std::pair<py::object, py::object> rows_with_dates(py::handle frame, py::handle days) {
    py::object np = py::module_::import("numpy");
    py::object missing = days.attr(TK_NAME("array")).attr(TK_NAME("isna"))();
    if (!truth(missing.attr(TK_NAME("any"))()))
        return {py::reinterpret_borrow<py::object>(frame), np.attr("arange")(py::len(frame))};
    py::object kept = np.attr("logical_not")(missing);
    return {item(frame, kept), np.attr("flatnonzero")(kept)};
}

py::object column_or_source(py::handle frame, const char* column, py::handle source,
                            bool same_rows) {
    if (same_rows && numbers_kind(numpy_kind(source))) return as_py(source);
    return item(frame, column);
}

void set_rows(py::handle frame, const char* column, py::handle rows, py::handle values) {
    py::object position = frame.attr(TK_NAME("columns")).attr(TK_NAME("get_loc"))(column);
    set_item(frame.attr(TK_NAME("iloc")), py::make_tuple(rows, position), values);
}

FrameColumns::FrameColumns(py::handle frame)
    : frame_(py::reinterpret_borrow<py::object>(frame)),
      labels_(frame.attr(TK_NAME("columns")).attr(TK_NAME("tolist"))()) {}

bool FrameColumns::contains(py::handle label) const { return rt::contains(labels_, label); }

py::object FrameColumns::stored(py::handle label) const {
    // The position of the one label equal to `label`, compared as `in`
    // compares; labels that cannot be compared leave the column to pandas.
    Py_ssize_t at = -1;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(labels_.ptr()); i < n; ++i) {
        const int equal =
            PyObject_RichCompareBool(PyList_GET_ITEM(labels_.ptr(), i), label.ptr(), Py_EQ);
        if (equal < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return {};
        }
        if (!equal) continue;
        if (at >= 0) return {};
        at = i;
    }
    if (at < 0) return {};
    py::object read = getattr_opt(frame_, TK_NAME("_get_column_array"));
    if (!read) return {};
    py::object cells = read(at);
    if (py::isinstance<py::array>(cells)) return cells;
    // Zone-free times are stored as pandas' array over their NumPy array;
    // texts of the `str` dtype in an array of their own, read as it is.
    if (numpy_kind(cells)) return cells.attr(TK_NAME("to_numpy"))();
    if (holds_str(cells)) return cells;
    return {};
}

py::object FrameColumns::values(py::handle label) const {
    if (py::object cells = stored(label)) return cells;
    return item(frame_, label);
}

py::object FrameColumns::numbers(py::handle label) const {
    py::object cells = stored(label);
    if (cells && numbers_kind(numpy_kind(cells))) return cells;
    return item(frame_, label);
}

std::pair<py::object, py::object> day_window(py::handle pd, py::handle start, py::handle end) {
    // Two zone-free ISO texts: the moments in nanoseconds, when both stay
    // within pandas' range.
    constexpr std::int64_t kLastSecond = 86'399'000'000'000;
    std::int64_t days[2], last_second;
    // Midnight of each day, as normalize() gives it.
    if (native::read_naive_iso(ascii_text(start.ptr()), days[0]) &&
        native::read_naive_iso(ascii_text(end.ptr()), days[1]) &&
        native::floor_to_days(days, 2, days) &&
        !__builtin_add_overflow(days[1], kLastSecond, &last_second)) {
        return {timestamp_of(pd, days[0]), timestamp_of(pd, last_second)};
    }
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
        if (from.cast<Py_ssize_t>() == 0 &&
            to.cast<Py_ssize_t>() == static_cast<Py_ssize_t>(py::len(index)))
            return py::reinterpret_borrow<py::object>(frame);
        return item(frame.attr(TK_NAME("iloc")), steal(PySlice_New(from.ptr(), to.ptr(), nullptr)));
    }
    return item(frame.attr(TK_NAME("loc")), steal(PySlice_New(first.ptr(), last.ptr(), nullptr)));
}

bool all_within(py::handle pd, py::handle index, py::handle first, py::handle last) {
    py::object timestamp = pd.attr(TK_NAME("Timestamp"));
    // Each bound in nanoseconds. One in microseconds may lie beyond their
    // range, where Timestamp.value raises: pandas tells.
    std::int64_t bounds[2];
    for (int i = 0; i < 2; ++i) {
        py::handle bound = i == 0 ? first : last;
        if (!py::isinstance(bound, timestamp) || !bound.attr(TK_NAME("tz")).is_none()) return false;
        py::str unit(bound.attr(TK_NAME("unit")));
        const bool micros = unit.equal(py::str("us"));
        if (!micros && !unit.equal(py::str("ns"))) return false;
        const auto own =
            bound.attr(TK_NAME("asm8")).attr(TK_NAME("view"))("i8").cast<std::int64_t>();
        if (!micros)
            bounds[i] = own;
        else if (__builtin_mul_overflow(own, 1000, &bounds[i]))
            return false;
    }
    if (!py::isinstance(index, pd.attr(TK_NAME("Index")))) return false;
    py::object cells = index.attr(TK_NAME("to_numpy"))();
    if (numpy_kind(cells) != 'M') return false;
    py::object moments = naive_moments(cells);
    if (!moments) return false;
    const std::int64_t from = bounds[0];
    const std::int64_t to = bounds[1];
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> nanos(
        moments.attr(TK_NAME("view"))("i8"));
    const std::int64_t* t = nanos.data();
    // "Not a time" lies below every bound.
    for (py::ssize_t i = 0, n = nanos.size(); i < n; ++i)
        if (t[i] < from || t[i] > to) return false;
    return true;
}

double figure_of(py::handle value) {
    if (value.is_none()) return std::nan("");
    if (PyUnicode_Check(value.ptr())) {
        // A source writes an empty, blank or "-" cell where it has no figure.
        py::object text = steal(PyObject_CallMethod(value.ptr(), "strip", nullptr));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        if (n == 0 || (n == 1 && PyUnicode_READ_CHAR(text.ptr(), 0) == '-')) return std::nan("");
        return as_double(value);
    }
    // pandas' own missing values, and NumPy's "not a time", which float()
    // refuses.
    std::string_view kind = Py_TYPE(value.ptr())->tp_name;
    kind.remove_prefix(std::min(kind.size(), kind.rfind('.') + 1));
    if (kind == "NAType" || kind == "NaTType") return std::nan("");
    // NaT is the one time unequal to itself (compared as values: the
    // identity shortcut of PyObject_RichCompareBool would say equal).
    if ((kind == "datetime64" || kind == "timedelta64") &&
        truth(steal(PyObject_RichCompare(value.ptr(), value.ptr(), Py_NE))))
        return std::nan("");
    return as_double(value);
}

py::object figures_of(py::handle values) {
    if (numbers_kind(numpy_kind(values))) return float64_of(values);
    if (!py::isinstance<py::array>(values)) {
        // Numbers and pandas' missing values, read by pandas in one pass.
        try {
            return values.attr(TK_NAME("to_numpy"))(py::arg("dtype") = "float64",
                                                    py::arg("na_value") = std::nan(""));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        }
    }
    // A column with a cell pandas cannot read as a number: each cell as
    // figure_of reads it.
    py::list cells(values.attr(TK_NAME("tolist"))());
    const Py_ssize_t n = PyList_GET_SIZE(cells.ptr());
    py::array_t<double> out(n);
    double* to = out.mutable_data();
    for (Py_ssize_t i = 0; i < n; ++i) to[i] = figure_of(PyList_GET_ITEM(cells.ptr(), i));
    return out;
}

py::object as_floats(py::handle values) {
    if (numbers_kind(numpy_kind(values))) return float64_of(values);
    py::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
    return values.attr(TK_NAME("astype"))(float_type).attr(TK_NAME("to_numpy"))();
}

py::object float_values(py::handle pd, py::handle values) {
    if (numbers_kind(numpy_kind(values))) return float64_of(values);
    py::object read = pd.attr(TK_NAME("to_numeric"))(values, py::arg("errors") = "coerce");
    // What pandas left missing (None, NA) becomes NaN.
    return read.attr(TK_NAME("to_numpy"))(py::arg("dtype") = "float64",
                                          py::arg("na_value") = std::nan(""));
}

py::object scaled_numbers(py::handle pd, py::handle values, double factor) {
    const bool array = py::isinstance<py::array>(values);
    const char kind =
        array || py::isinstance(values, pd.attr(TK_NAME("Series"))) ? numpy_kind(values) : 0;
    // Other floats keep their own width through pandas' steps.
    if (!numbers_kind(kind) ||
        (kind == 'f' &&
         py::reinterpret_borrow<py::dtype>(values.attr(TK_NAME("dtype"))).itemsize() !=
             sizeof(double))) {
        py::object read = pd.attr(TK_NAME("to_numeric"))(values, py::arg("errors") = "coerce");
        return read.attr(TK_NAME("fillna"))(0.0) * py::float_(factor);
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> numbers(
        array ? rt::as_py(values) : py::object(values.attr(TK_NAME("to_numpy"))()));
    const py::ssize_t n = numbers.size();
    py::array_t<double> out(n);
    const double* in = numbers.data();
    double* to = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i) to[i] = std::isnan(in[i]) ? 0.0 : in[i] * factor;
    return out;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One cell as `replace("", nan).astype(float)` reads it, where no pandas is
// needed: a float, None and the empty text (missing), plain decimal text.
// False for any other cell.
bool read_float_cell(PyObject* cell, double& out) {
    if (PyFloat_CheckExact(cell)) {
        out = PyFloat_AS_DOUBLE(cell);
        return true;
    }
    if (cell == Py_None) {
        out = kNaN;
        return true;
    }
    if (!PyUnicode_CheckExact(cell)) return false;
    if (PyUnicode_GET_LENGTH(cell) == 0) {
        out = kNaN;
        return true;
    }
    return native::parse_plain_decimal(ascii_text(cell), out);
}

// `step()` under pandas' option "future.no_silent_downcasting" where pandas 2
// offers it; pandas 3 never downcasts silently and deprecates the option.
void without_silent_downcasting(py::handle pd, const std::function<void()>& step) {
    if (pandas_major(pd) >= 3) return step();
    with(pd.attr(TK_NAME("option_context"))("future.no_silent_downcasting", true),
         [&](py::object) { step(); });
}

// The pandas steps of floats_without_missing, as written.
py::object floats_without_missing_by_pandas(py::handle pd, py::handle frame, py::handle nan,
                                            std::span<const char* const> columns) {
    py::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
    py::dict converted;
    without_silent_downcasting(pd, [&] {
        for (const char* column : columns) {
            py::str name(column);
            converted[name] = item(frame, name)
                                  .attr(TK_NAME("replace"))("", nan)
                                  .attr(TK_NAME("astype"))(float_type);
        }
    });
    py::list subset;
    for (const char* column : columns) subset.append(py::str(column));
    return frame.attr(TK_NAME("assign"))(**converted)
        .attr(TK_NAME("dropna"))(py::arg("subset") = subset);
}

// True when the labels of `frame` are `columns`, in order, as exact texts.
bool labelled_exactly(py::handle frame, std::span<const char* const> columns) {
    py::list labels = frame.attr(TK_NAME("columns")).attr(TK_NAME("tolist"))();
    if (static_cast<std::size_t>(PyList_GET_SIZE(labels.ptr())) != columns.size()) return false;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        PyObject* label = PyList_GET_ITEM(labels.ptr(), static_cast<Py_ssize_t>(j));
        if (!PyUnicode_CheckExact(label) || PyUnicode_CompareWithASCIIString(label, columns[j]))
            return false;
    }
    return true;
}

// True when every column of `frame` holds NumPy numbers, Python objects or
// texts of the `str` dtype (a missing text NaN): cells read as they are
// stored, where pandas' other dtypes (categories, nullable numbers, text with
// pd.NA) have their own conversions.
bool plain_cells(py::handle frame) {
    py::list dtypes = frame.attr(TK_NAME("dtypes")).attr(TK_NAME("tolist"))();
    for (py::handle dtype : dtypes) {
        if (str_dtype(dtype)) continue;
        if (!py::isinstance<py::dtype>(dtype)) return false;
        const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
        if (kind != 'O' && !numbers_kind(kind)) return false;
    }
    return true;
}

}  // namespace

py::object floats_without_missing(py::handle pd, py::handle frame, py::handle nan,
                                  std::span<const char* const> columns) {
    if (Py_TYPE(frame.ptr()) !=
            reinterpret_cast<PyTypeObject*>(pd.attr(TK_NAME("DataFrame")).ptr()) ||
        !labelled_exactly(frame, columns) || !plain_cells(frame))
        return floats_without_missing_by_pandas(pd, frame, nan, columns);
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(frame));
    const py::ssize_t k = static_cast<py::ssize_t>(columns.size());
    py::array_t<double> block({k, n});
    double* out = block.mutable_data();
    std::vector<char> missing(static_cast<std::size_t>(n), 0);
    FrameColumns cells(frame);
    for (py::ssize_t j = 0; j < k; ++j) {
        double* column = out + j * n;
        py::object values = cells.values(py::str(columns[j]));
        bool read = false;
        if (numbers_kind(numpy_kind(values))) {
            py::array_t<double, py::array::c_style | py::array::forcecast> numbers(
                float64_of(values));
            std::copy_n(numbers.data(), n, column);
            read = true;
        } else if (std::optional<TextCells> texts = TextCells::of(values)) {
            read = texts->each([&](py::ssize_t i, const TextCells::Cell& cell) {
                if (cell.object) return read_float_cell(cell.object, column[i]);
                // A missing text, or the empty one.
                if (cell.missing || cell.text.empty()) {
                    column[i] = kNaN;
                    return true;
                }
                return native::parse_plain_decimal(cell.text, column[i]);
            });
        }
        if (!read) {
            // A cell only pandas reads: the whole column is pandas' conversion,
            // raising where it raises.
            py::handle float_type(reinterpret_cast<PyObject*>(&PyFloat_Type));
            py::object converted;
            without_silent_downcasting(pd, [&] {
                converted = item(frame, columns[j])
                                .attr(TK_NAME("replace"))("", nan)
                                .attr(TK_NAME("astype"))(float_type)
                                .attr(TK_NAME("to_numpy"))();
            });
            py::array_t<double, py::array::c_style | py::array::forcecast> read_values(converted);
            std::copy_n(read_values.data(), n, column);
        }
        for (py::ssize_t i = 0; i < n; ++i)
            if (std::isnan(column[i])) missing[static_cast<std::size_t>(i)] = 1;
    }

    py::object index = frame.attr(TK_NAME("index"));
    std::vector<py::ssize_t> kept;
    for (py::ssize_t i = 0; i < n; ++i)
        if (!missing[static_cast<std::size_t>(i)]) kept.push_back(i);
    const py::ssize_t m = static_cast<py::ssize_t>(kept.size());
    if (m == n) {
        index = index.attr(TK_NAME("view"))();
    } else {
        py::array_t<double> rows({k, m});
        double* to = rows.mutable_data();
        for (py::ssize_t j = 0; j < k; ++j)
            for (py::ssize_t r = 0; r < m; ++r) to[j * m + r] = out[j * n + kept[r]];
        block = rows;
        index = index.attr(TK_NAME("take"))(py::array_t<py::ssize_t>(m, kept.data()));
    }
    py::object result = pd.attr(TK_NAME("DataFrame"))(
        block.attr(TK_NAME("T")), py::arg("index") = index,
        py::arg("columns") = frame.attr(TK_NAME("columns")).attr(TK_NAME("view"))(),
        py::arg("copy") = false);
    // What the steps carry over from the frame: its attrs and flags.
    return result.attr(TK_NAME("__finalize__"))(frame);
}

namespace {

// `row[i]`: a list's item read directly.
py::object row_cell(PyObject* row, Py_ssize_t i) {
    if (PyList_CheckExact(row) && i < PyList_GET_SIZE(row))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(row, i));
    return steal(PySequence_GetItem(row, i));
}

// True when the first cells of the rows are exact texts, each less than the
// next: no two are equal.
bool ascending_texts(const py::list& rows) {
    py::object before;
    for (py::handle row : rows) {
        py::object key = row_cell(row.ptr(), 0);
        if (!PyUnicode_CheckExact(key.ptr())) return false;
        if (before) {
            const int order = PyUnicode_Compare(before.ptr(), key.ptr());
            if (order == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (order >= 0) return false;
        }
        before = std::move(key);
    }
    return true;
}

// `a <= b`; two exact texts by their code points, as Python orders them.
bool at_most(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        const int order = PyUnicode_Compare(a, b);
        if (order == -1 && PyErr_Occurred()) throw py::error_already_set();
        return order <= 0;
    }
    return compare(a, b, Py_LE);
}

}  // namespace

py::list RowsOnce::add(py::handle page) {
    py::list rows = steal(PySequence_List(page.ptr()));
    if (!seen_ && PyList_GET_SIZE(rows_.ptr()) == 0 && ascending_texts(rows)) {
        rows_ = rows;
        return rows;
    }
    if (!seen_) {
        seen_ = py::set();
        for (py::handle row : rows_)
            if (PySet_Add(seen_->ptr(), row_cell(row.ptr(), 0).ptr()) < 0)
                throw py::error_already_set();
        // The first page's list stays as it was handed out.
        rows_ = steal(PySequence_List(rows_.ptr()));
    }
    py::list fresh;
    for (py::handle row : rows) {
        py::object key = row_cell(row.ptr(), 0);
        const int known = PySet_Contains(seen_->ptr(), key.ptr());
        if (known < 0) throw py::error_already_set();
        if (known) continue;
        if (PySet_Add(seen_->ptr(), key.ptr()) < 0) throw py::error_already_set();
        fresh.append(row);
        rows_.append(row);
    }
    return fresh;
}

py::list RowsOnce::rows() {
    seen_.reset();
    return rows_;
}

RowColumns columns_between(py::handle rows, py::handle first, py::handle last, int count) {
    RowColumns out;
    std::vector<std::vector<double>> numbers(count);
    if (PyList_CheckExact(rows.ptr()))
        for (std::vector<double>& column : numbers)
            column.reserve(static_cast<std::size_t>(PyList_GET_SIZE(rows.ptr())));
    for (py::handle row : py::iter(rows)) {
        py::object key = row_cell(row.ptr(), 0);
        if (!at_most(first.ptr(), key.ptr()) || !at_most(key.ptr(), last.ptr())) continue;
        out.keys.append(key);
        for (int i = 0; i < count; ++i) {
            py::object cell = row_cell(row.ptr(), i + 1);
            // Plain decimal text is read natively, exactly as float() reads it.
            double value;
            if (!native::parse_plain_decimal(ascii_text(cell.ptr()), value))
                value = as_double(cell);
            numbers[i].push_back(value);
        }
    }
    for (const std::vector<double>& column : numbers)
        out.numbers.push_back(
            py::array_t<double>(static_cast<py::ssize_t>(column.size()), column.data()));
    return out;
}

py::object text_column(const py::list& items) {
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    // No items make a float column of a list.
    if (n == 0) return items;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(items.ptr(), i))) return items;
    py::array column(py::dtype("O"), std::vector<py::ssize_t>{n});
    auto** cells = static_cast<PyObject**>(column.mutable_data());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* text = PyList_GET_ITEM(items.ptr(), i);
        Py_INCREF(text);
        Py_XDECREF(cells[i]);
        cells[i] = text;
    }
    return column;
}

bool strictly_ascending(const py::list& items) {
    for (Py_ssize_t i = 1, n = PyList_GET_SIZE(items.ptr()); i < n; ++i)
        if (!compare(PyList_GET_ITEM(items.ptr(), i - 1), PyList_GET_ITEM(items.ptr(), i), Py_LT))
            return false;
    return true;
}

py::object url_quote(py::handle text, const char* safe) {
    py::object quote = import_from("urllib.parse", TK_NAME("quote"));
    return quote(text, py::arg("safe") = safe);
}

namespace {

thread_local std::optional<double> thread_deadline;

}  // namespace

DeadlineScope::DeadlineScope(double at) : outer_(thread_deadline) {
    thread_deadline = outer_ ? std::min(*outer_, at) : at;
}

DeadlineScope::~DeadlineScope() { thread_deadline = outer_; }

std::optional<double> deadline() { return thread_deadline; }

std::optional<double> seconds_left(const Call& c) {
    if (!thread_deadline) return std::nullopt;
    return *thread_deadline - as_double(c.g(TK_NAME("time")).attr(TK_NAME("monotonic"))());
}

RetryDeadline::RetryDeadline(const Call& c, int tries, int attempts, double pause)
    : started_(as_double(c.g(TK_NAME("time")).attr(TK_NAME("monotonic"))())),
      tries_(tries),
      attempts_(attempts),
      pause_(pause) {}

void RetryDeadline::start(double timeout) {
    if (!scope_) scope_.emplace(started_ + tries_ * attempts_ * timeout + (tries_ - 1) * pause_);
}

bool RetryDeadline::another_try(const Call& c) const {
    std::optional<double> left = seconds_left(c);
    return !left || *left > pause_;
}

}  // namespace tavik::rt
