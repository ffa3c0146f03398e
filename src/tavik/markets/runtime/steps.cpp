// Steps of Python's libraries that several subsystems take: date parsing
// through pandas and the escaping of text written into a URL.
#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

py::object to_datetime_mixed(py::handle pd, py::handle values, bool coerce) {
    py::object to_datetime = pd.attr(TK_NAME("to_datetime"));
    if (coerce)
        return to_datetime(values, py::arg("format") = "mixed", py::arg("errors") = "coerce");
    return to_datetime(values, py::arg("format") = "mixed");
}

py::object url_quote(py::handle text, const char* safe) {
    py::object quote = import_from("urllib.parse", TK_NAME("quote"));
    return quote(text, py::arg("safe") = safe);
}

}  // namespace tavik::rt
