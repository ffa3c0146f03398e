// Wall-clock times of a named time zone, independent of the host's zone.
#include "tavik/markets/runtime/runtime.hpp"

namespace tavik::rt {

py::object in_zone(py::handle when, const char* zone) {
    py::object tz = import_from("zoneinfo", TK_NAME("ZoneInfo"))(zone);
    py::object datetime = import_from("datetime", TK_NAME("datetime"));
    // A naive datetime's astimezone reads it in the host's local zone.
    if (py::isinstance(when, datetime)) return when.attr(TK_NAME("astimezone"))(tz);
    return datetime.attr(TK_NAME("fromtimestamp"))(when, tz);
}

py::object now_in(const Call& c, const char* zone) {
    py::object tz = import_from("zoneinfo", TK_NAME("ZoneInfo"))(zone);
    return c.g(TK_NAME("datetime")).attr(TK_NAME("now"))(tz);
}

}  // namespace tavik::rt
