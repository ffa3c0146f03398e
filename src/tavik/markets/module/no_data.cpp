// Tells a download error that only means "this symbol has no data" from an
// outage of the data source, so that one missing symbol never makes a source
// cool off.
#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

namespace {

const char* const kNoDataSignals[] = {
    "empty",
    "no data",
    "no_data:",
    "暂无",
    "not supported",
    "not found",
    "404",
    "does not exist",
    "无数据",
    "不存在",
    "退市",
    "delisted",
    "possibly delisted",
    "no price data",
    "remotedisconnected",
    "connection aborted",
    "remote end closed",
    "keyerror",
    "indexerror",
};

// The signals as leaked Python strings, made once.
PyObject* const* no_data_signals() {
    static PyObject* const* signals = [] {
        auto* out = new PyObject*[std::size(kNoDataSignals)];
        for (size_t i = 0; i < std::size(kNoDataSignals); ++i)
            out[i] = rt::intern(kNoDataSignals[i]);
        return out;
    }();
    return signals;
}

py::object is_no_data_error(rt::Call& c) {
    py::handle err = c[0];
    if (err.is_none()) return py::bool_(true);
    py::object text =
        PyUnicode_Check(err.ptr()) ? py::reinterpret_borrow<py::object>(err) : py::str(err);
    py::object msg = text.attr(TK_NAME("lower"))();
    PyObject* const* signals = no_data_signals();
    for (size_t i = 0; i < std::size(kNoDataSignals); ++i) {
        if (rt::contains(msg, signals[i])) return py::bool_(true);
    }
    return py::bool_(false);
}

}  // namespace

void register_no_data_classifier(rt::ModuleInit& s) {
    s.def(rt::Def("is_no_data_error", is_no_data_error)
              .arg("err")
              .ann("Union[str, Exception, None]")
              .returns("bool")
              .doc("检查异常是否属于正常的'标的不存在/无数据/上游拒连空标的/"
                   "字段解析空'而非数据源宕机或系统整体故障。\n"
                   "\n"
                   "此类标的级的缺失绝不能被记为数据源的全局宕机，也绝不能触发熔断。\n"));
}

}  // namespace tavik::markets
