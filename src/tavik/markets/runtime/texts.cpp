// The cells of a text column where they lie: objects, or the bytes of an Arrow
// array reached through the Arrow C data interface (pyarrow's
// `__arrow_c_array__`), whose two structures are laid out by that interface;
// a caller's text as a message shows it; the exchange suffix of a code.
#include <pybind11/numpy.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

namespace {

// Laid out as the Arrow C data interface's schema structure, field for field. Only format is read
// here, to tell text with 32-bit offsets ("u") from text with 64-bit offsets ("U").
struct CDataSchema {
    const char* format;
    const char* name;
    const char* metadata;
    std::int64_t flags;
    std::int64_t n_children;
    CDataSchema** children;
    CDataSchema* dictionary;
    void (*release)(CDataSchema*);
    void* private_data;
};

// Laid out as the interface's array structure. For text, buffers holds three entries: the validity
// bitmap, the offsets and the bytes. length and offset count cells, not bytes.
struct CDataArray {
    std::int64_t length;
    std::int64_t null_count;
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    const void** buffers;
    CDataArray** children;
    CDataArray* dictionary;
    void (*release)(CDataArray*);
    void* private_data;
};

// PyCapsule_GetPointer checks the capsule's name. A wrong name or a non-capsule leaves a Python
// error set, which is thrown here.
template <class T>
T* capsule_pointer(py::handle capsule, const char* name) {
    void* pointer = PyCapsule_GetPointer(capsule.ptr(), name);
    if (!pointer) throw py::error_already_set();
    return static_cast<T*>(pointer);
}

}  // namespace

// Takes only a one-dimensional numpy array of dtype object; anything else gives nullopt rather
// than an error. owner_ keeps the array alive so objects_ stays valid. stride_ is in bytes, so
// strided views are read in place.
std::optional<TextCells> TextCells::of_objects(py::handle cells) {
    if (!py::isinstance<py::array>(cells)) return std::nullopt;
    auto array = py::reinterpret_borrow<py::array>(cells);
    if (array.ndim() != 1 || array.dtype().kind() != 'O') return std::nullopt;
    TextCells read;
    read.owner_ = array;
    read.objects_ = static_cast<PyObject* const*>(array.data());
    read.stride_ = array.strides(0);
    read.size_ = array.shape(0);
    return read;
}

// Accepts one exportable array, or anything with chunks. If any chunk cannot be exported or is not
// text, the whole read is nullopt. Chunks of lengths 3, 0 and 2 give two Chunk entries and a size_
// of 5.
std::optional<TextCells> TextCells::of_arrow(py::handle chunked) {
    py::list chunks;
    if (hasattr(chunked, TK_NAME("__arrow_c_array__"))) {
        chunks.append(chunked);
    } else {
        py::object all = getattr_opt(chunked, TK_NAME("chunks"));
        if (!all) return std::nullopt;
        chunks = py::list(all);
    }
    TextCells read;
    py::list capsules;
    for (py::handle chunk : chunks) {
        py::object export_to_c = getattr_opt(chunk, TK_NAME("__arrow_c_array__"));
        if (!export_to_c) return std::nullopt;
        py::tuple exported = export_to_c();
        // __arrow_c_array__ returns a pair: the schema capsule, then the array capsule.
        if (exported.size() != 2) return std::nullopt;
        // The capsules release the structures (and so the buffers they hold)
        // when they go.
        capsules.append(exported);
        const auto* schema = capsule_pointer<CDataSchema>(exported[0], "arrow_schema");
        const auto* array = capsule_pointer<CDataArray>(exported[1], "arrow_array");
        const bool narrow = std::strcmp(schema->format, "u") == 0;
        const bool wide = std::strcmp(schema->format, "U") == 0;
        // A text array always carries exactly three buffers; anything else is not read.
        if ((!narrow && !wide) || array->n_buffers != 3) return std::nullopt;
        if (array->length == 0) continue;
        const void* offsets = array->buffers[1];
        // The validity buffer may be null, but the offsets buffer never may.
        if (!offsets) return std::nullopt;
        // With no nulls the bitmap may be absent, so it is dropped. The chunk keeps offset so
        // reading starts at the array's first visible cell.
        read.chunks_.push_back(Chunk{
            array->null_count == 0 ? nullptr : static_cast<const std::uint8_t*>(array->buffers[0]),
            narrow ? static_cast<const std::int32_t*>(offsets) : nullptr,
            wide ? static_cast<const std::int64_t*>(offsets) : nullptr,
            static_cast<const char*>(array->buffers[2]),
            array->offset,
            array->length,
        });
        read.size_ += static_cast<py::ssize_t>(array->length);
    }
    // The capsules are kept in owner_, so the buffer pointers in chunks_ live as long as this
    // reader.
    read.owner_ = capsules;
    return read;
}

// Checked in this order: a numpy array, then a pandas-like object (anything with dtype), then raw
// pyarrow. A numpy array of another dtype ends in nullopt through of_objects.
std::optional<TextCells> TextCells::of(py::handle values) {
    if (py::isinstance<py::array>(values)) return of_objects(values);
    if (hasattr(values, TK_NAME("dtype"))) {
        if (!holds_str(values)) {
            py::object cells = object_cells(values);
            return cells ? of_objects(cells) : std::nullopt;
        }
        // A Series or Index holds its array; pandas' array is itself.
        py::object cells = getattr_opt(values, TK_NAME("array"));
        if (!cells) cells = py::reinterpret_borrow<py::object>(values);
        py::object storage = getattr_opt(cells.attr(TK_NAME("dtype")), TK_NAME("storage"));
        py::object arrow = getattr_opt(cells, TK_NAME("__arrow_array__"));
        // Only storage named "pyarrow" tries the Arrow route. Other storage, or a failed Arrow
        // read, falls back to converting with to_numpy.
        if (storage && py::str(storage).equal(py::str("pyarrow")) && arrow)
            if (std::optional<TextCells> read = of_arrow(arrow())) return read;
        return of_objects(cells.attr(TK_NAME("to_numpy"))());
    }
    // A pyarrow Array or ChunkedArray; one of other cells gives no texts.
    if (hasattr(values, TK_NAME("__arrow_c_array__")) ||
        (hasattr(values, TK_NAME("chunks")) && hasattr(values, TK_NAME("__arrow_c_stream__"))))
        return of_arrow(values);
    return std::nullopt;
}

// Returns the text after the last dot, uppercased byte by byte. "7203.t" gives "T", "A.b.c" gives
// "C", "X." gives "", and a non-str gives "".
std::string code_suffix(py::handle code) {
    if (!PyUnicode_Check(code.ptr())) return "";
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
    if (!utf8) {
        // A lone surrogate: no exchange's suffix, whatever follows a dot.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return "";
    }
    const std::string_view text(utf8, static_cast<std::size_t>(size));
    const std::size_t dot = text.rfind('.');
    // A text with no dot, or whose only dot leads (".T"), has no suffix.
    if (dot == std::string_view::npos || dot == 0) return "";
    std::string suffix(text.substr(dot + 1));
    for (char& ch : suffix) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return suffix;
}

// A str is always quoted through repr. Another value shows its repr bare, unless that repr is not
// printable, in which case it is quoted again. A text longer than kShownLength is cut to
// kShownLength characters and followed by "... (N characters)", where N is the full length.
py::str shown(py::handle value) {
    py::object text;
    bool quote = true;
    if (PyUnicode_Check(value.ptr())) {
        // PyUnicode_FromObject yields an exact str even for a str subclass, so the later repr is
        // str's own.
        text = steal(PyUnicode_FromObject(value.ptr()));
    } else {
        text = steal(PyObject_Repr(value.ptr()));
        quote = !truth(text.attr(TK_NAME("isprintable"))());
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const bool cut = length > kShownLength;
    // The cut comes before quoting, so N counts the unquoted characters and escapes never push a
    // text over the limit.
    if (cut) text = steal(PyUnicode_Substring(text.ptr(), 0, kShownLength));
    if (quote) text = steal(PyObject_Repr(text.ptr()));
    if (!cut) return py::reinterpret_borrow<py::str>(text);
    return fstr(text, "... (", length, " characters)");
}

// Takes str() of text and replaces every occurrence of each long code with its shortened form.
// Then each unprintable character is replaced by its repr escape without quotes, so a newline
// becomes a backslash followed by n.
py::str shown_within(py::handle text, std::initializer_list<py::handle> codes) {
    py::object out = steal(PyObject_Str(text.ptr()));
    for (py::handle code : codes) {
        // Codes that are not str, or not over the limit, are left as they appear.
        if (!PyUnicode_Check(code.ptr()) || PyUnicode_GET_LENGTH(code.ptr()) <= kShownLength)
            continue;
        py::object whole = steal(PyUnicode_FromObject(code.ptr()));
        out = steal(PyUnicode_Replace(out.ptr(), whole.ptr(), shown(whole).ptr(), -1));
    }
    if (truth(out.attr(TK_NAME("isprintable"))())) return py::reinterpret_borrow<py::str>(out);
    py::list parts;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(out.ptr());
    Py_ssize_t run = 0;  // the start of the printable characters not yet taken
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ_CHAR(out.ptr(), i);
        if (Py_UNICODE_ISPRINTABLE(ch)) continue;
        // Appends the run of printable characters before position i.
        parts.append(steal(PyUnicode_Substring(out.ptr(), run, i)));
        py::object quoted = steal(PyObject_Repr(steal(PyUnicode_FromOrdinal(ch)).ptr()));
        // Drops the quote marks around the repr, keeping only the escape.
        parts.append(
            steal(PyUnicode_Substring(quoted.ptr(), 1, PyUnicode_GET_LENGTH(quoted.ptr()) - 1)));
        run = i + 1;
    }
    parts.append(steal(PyUnicode_Substring(out.ptr(), run, length)));
    return py::str("").attr("join")(parts);
}

// The argument must be a str, since its length is read unchecked. Every whitespace character,
// including non-ASCII spaces, becomes a single blank. Other ASCII is kept, and any other character
// makes the whole result nullopt; an empty text gives "".
std::optional<std::string> ascii_with_blanks(py::handle text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ_CHAR(text.ptr(), i);
        if (Py_UNICODE_ISSPACE(ch))
            out += ' ';
        else if (ch < 0x80)
            out += static_cast<char>(ch);
        else
            return std::nullopt;
    }
    return out;
}

// For an exact str name against text labels, the cells are scanned directly. Every other case,
// including labels that TextCells cannot read, is left to contains.
bool has_column(py::handle table, py::handle name) {
    py::object labels = table.attr(TK_NAME("columns"));
    if (PyUnicode_CheckExact(name.ptr()) && holds_str(labels)) {
        Py_ssize_t size = 0;
        const char* bytes = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
        // A text without UTF-8 bytes (a lone surrogate) is left to pandas.
        if (!bytes) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        // When bytes is null, the empty view goes unused, because no cells are read.
        const std::string_view text(bytes ? bytes : "", static_cast<std::size_t>(size));
        if (std::optional<TextCells> cells = bytes ? TextCells::of(labels) : std::nullopt) {
            bool found = false;
            // The callback returns false once a match is found, ending the scan there.
            cells->each([&](py::ssize_t, const TextCells::Cell& cell) {
                // Object cells match only an equal str. Byte cells match the name's UTF-8 bytes
                // exactly, and missing cells never match.
                found = cell.object ? PyUnicode_Check(cell.object) &&
                                          PyUnicode_Compare(cell.object, name.ptr()) == 0
                                    : !cell.missing && cell.text == text;
                return !found;
            });
            return found;
        }
    }
    return contains(labels, name);
}

}  // namespace tavik::rt
