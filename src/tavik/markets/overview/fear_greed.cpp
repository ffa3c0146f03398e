// The fear-and-greed index of the US stock market: FearGreedIndex, a small
// value object, and get_fear_greed_index, which reads the current value from
// the fear_and_greed package at every call (no cache, no logging).
#include "tavik/markets/module/startup.hpp"
#include "tavik/markets/overview/overview_api.hpp"

namespace tavik::markets::overview_api {

namespace {

py::object reading_init(rt::Call& c) {
    // The parameter checks have run before the body: nothing is set on a
    // reading that fails one of them.
    py::handle self = c[0];
    self.attr(TK_NAME("value")) = c[1];
    self.attr(TK_NAME("description")) = c[2];
    self.attr(TK_NAME("timestamp")) = c[3];
    return py::none();
}

py::object reading_str(rt::Call& c) {
    py::handle self = c[0];
    py::list parts;
    parts.append(py::str("FearGreedIndex(index="));
    parts.append(py::str(self.attr(TK_NAME("value"))));
    parts.append(py::str(", description="));
    parts.append(py::str(self.attr(TK_NAME("description"))));
    parts.append(py::str(", timestamp="));
    parts.append(py::str(self.attr(TK_NAME("timestamp"))));
    parts.append(py::str(")"));
    return py::str("").attr(TK_NAME("join"))(parts);
}

py::object reading_repr(rt::Call& c) { return c[0].attr(TK_NAME("__str__"))(); }

py::object reading_eq(rt::Call& c) {
    py::handle self = c[0], other = c[1];
    int is_reading = PyObject_IsInstance(other.ptr(), c.g(TK_NAME("FearGreedIndex")).ptr());
    if (is_reading < 0) throw py::error_already_set();
    // Anything that is not a reading is simply unequal: the comparison is
    // never handed back to the other operand.
    if (!is_reading) return py::bool_(false);
    py::object same;
    for (PyObject* name : {TK_NAME("value"), TK_NAME("description"), TK_NAME("timestamp")}) {
        same = rt::rich_compare(self.attr(name), other.attr(name), Py_EQ);
        if (!rt::truth(same)) break;
    }
    return same;
}

py::object reading_hash(rt::Call& c) {
    py::handle self = c[0];
    py::tuple fields =
        py::make_tuple(self.attr(TK_NAME("value")), self.attr(TK_NAME("description")),
                       self.attr(TK_NAME("timestamp")));
    Py_hash_t h = PyObject_Hash(fields.ptr());
    if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
    return rt::steal(PyLong_FromSsize_t(h));
}

// fear_and_greed installs an HTTP cache for every request of the process when
// it is first imported: requests_cache patches its own session class in as
// requests.Session, a 60 s cache in a file of the temporary directory shared
// by every process of the machine, in place of the one the program had (its
// own requests_cache, or none). Every later request of the program would be
// written there and answered from there. The program keeps its class.
py::object import_fear_and_greed() {
    py::str name("fear_and_greed");
    py::object loaded = py::reinterpret_steal<py::object>(PyImport_GetModule(name.ptr()));
    if (PyErr_Occurred()) throw py::error_already_set();
    if (loaded && !loaded.is_none()) return loaded;
    py::object requests = py::module_::import("requests");
    py::object sessions = py::module_::import("requests.sessions");
    py::object session = requests.attr(TK_NAME("Session"));
    py::object sessions_session = sessions.attr(TK_NAME("Session"));
    auto put_back = [&] {
        if (!py::object(requests.attr(TK_NAME("Session"))).is(session))
            requests.attr(TK_NAME("Session")) = session;
        if (!py::object(sessions.attr(TK_NAME("Session"))).is(sessions_session))
            sessions.attr(TK_NAME("Session")) = sessions_session;
    };
    py::object module;
    try {
        module = rt::steal(PyImport_Import(name.ptr()));
    } catch (py::error_already_set&) {
        put_back();
        throw;
    }
    put_back();
    return module;
}

py::object get_fear_greed_index(rt::Call& c) {
    py::handle market = c[0];
    // Imported before the market is looked at: without the package no market
    // is served, not even the refused one.
    py::object fear_and_greed = import_fear_and_greed();
    py::object mark_type = c.g(TK_NAME("StockMarkType"));
    if (rt::compare(market, mark_type.attr(TK_NAME("A_STOCK")), Py_EQ))
        rt::raise(PyExc_ValueError, "不支持获取A股的恐惧与贪婪指数");
    if (!rt::compare(market, mark_type.attr(TK_NAME("US_STOCK")), Py_EQ)) {
        py::str message = py::str("不支持的股票市场类型: ") + py::str(market);
        rt::raise(PyExc_ValueError, message);
    }
    std::vector<py::object> reading = rt::unpack(fear_and_greed.attr(TK_NAME("get"))(), 3);
    // fear_and_greed hands the time of the reading over as a datetime; the
    // reading keeps it as ISO text. Any other kind of time is still refused.
    py::object date_type = rt::import_from("datetime", TK_NAME("date"));
    if (py::isinstance(reading[2], date_type)) reading[2] = reading[2].attr(TK_NAME("isoformat"))();
    return c.g(TK_NAME("FearGreedIndex"))(reading[0], reading[1], reading[2]);
}

}  // namespace

}  // namespace tavik::markets::overview_api

namespace tavik::markets {

void register_fear_greed(rt::ModuleInit& s) {
    using namespace overview_api;
    rt::ClassDef reading("FearGreedIndex");
    reading.method(rt::Def("__init__", reading_init)
                       .arg("self")
                       .arg("index", rt::Check::Int)
                       .ann("int")
                       .arg("description", rt::Check::Str)
                       .ann("str")
                       .arg("timestamp", rt::Check::Str)
                       .ann("str"));
    reading.method(rt::Def("__str__", reading_str).arg("self"));
    reading.method(rt::Def("__repr__", reading_repr).arg("self"));
    reading.method(rt::Def("__eq__", reading_eq).arg("self").arg("other"));
    reading.method(rt::Def("__hash__", reading_hash).arg("self"));
    s.cls(reading);

    s.def(rt::Def("get_fear_greed_index", get_fear_greed_index)
              .arg("stock_mark_type")
              .ann("StockMarkType")
              .returns("FearGreedIndex")
              .doc("\n    获取股票市场的恐惧与贪婪指数\n"));
}

}  // namespace tavik::markets
