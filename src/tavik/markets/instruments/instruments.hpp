// Shared by the instrument-code, OHLC entry-point, TDX bar and EastMoney
// routines of instruments/: small Python-semantics helpers. The register_*
// functions of this folder are declared in module/startup.hpp.
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets::instruments {

using rt::import_from;
using rt::steal;
using rt::truth;

using rt::text_of;

// The text of a code as the caller wrote it: the characters of a str, also of
// a subclass whose __str__ says something else (the core's validator reads
// the characters, so they are what is handed on), else str(value).
inline py::object code_text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return steal(PyUnicode_FromObject(value.ptr()));
    return text_of(value);
}

// code_text(value).strip()
inline py::object stripped_text(py::handle value) {
    return code_text(value).attr(TK_NAME("strip"))();
}

// True when the caught exception `e` is an instance of `type` (an `except type:` clause).
inline bool matches(const py::error_already_set& e, PyObject* type) {
    return PyErr_GivenExceptionMatches(e.type().ptr(), type);
}

// Whether a code, without the blanks around it, is meant for the Shanghai,
// Shenzhen or Beijing exchange: an sh, sz or bj prefix followed by anything
// but a letter, such a suffix after a dot (blanks between them allowed), or
// six characters or more of digits of any script (a sign in front allowed).
// The OHLC entry points read such a code through _cn_security_code and leave
// any other (hk.00700, us.SPY, ^GSPC, 00700) to the core. (codes.cpp)
bool names_cn_exchange(py::handle text);

}  // namespace tavik::markets::instruments
