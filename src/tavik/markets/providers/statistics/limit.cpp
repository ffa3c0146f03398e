// EastMoneyLimitProvider: how many A-shares stand at their limit-up and at their
// limit-down price today, read as the sizes of push2ex's two limit pools.
#include "tavik/markets/providers/statistics/statistics.hpp"

namespace tavik::markets::statistics {

py::object millis_stamp(const rt::Call& c) {
    py::object seconds = c.g(TK_NAME("time")).attr(TK_NAME("time"))();
    py::object millis = rt::steal(PyNumber_Multiply(seconds.ptr(), py::int_(1000).ptr()));
    return py::str(rt::steal(PyNumber_Long(millis.ptr())));
}

py::object china_now_text(const rt::Call& c, const char* fmt) {
    return rt::now_in(c, kChinaZone).attr(TK_NAME("strftime"))(fmt);
}

py::object limit_pool_count(const rt::Call& c, const char* pool_path, py::handle date,
                            py::handle stamp) {
    // One record per page: only the pool's total count is read. Both pools
    // answer to the limit-up topic's code.
    py::dict query;
    query["ut"] = "0c1f5b2e96a4d8170e3b6c59a2f4d081";
    query["dpt"] = "wz.ztzt";
    query["Pageindex"] = "0";
    query["pagesize"] = "1";
    query["sort"] = "fbt:asc";
    query["date"] = date;
    query["_"] = stamp;
    py::object url = rt::fstr(c.g(TK_NAME("_EM_PUSH2EX_ORIGIN")), pool_path);
    py::object reply = c.g(TK_NAME("_em_get"))(url, query);
    py::object count = member_or_empty_dict(reply, "data").attr(TK_NAME("get"))("tc");
    // A null count is no count: the result promises numbers.
    return count.is_none() ? py::int_(0) : count;
}

namespace {

py::object get_limit_counts(rt::Call& c) {
    // Both pools are asked for the same day, China's today, with the same stamp.
    py::object day = china_now_text(c, "%Y%m%d");
    py::object stamp = millis_stamp(c);

    struct Pool {
        const char* key;
        const char* path;
    };
    py::dict result;
    for (const Pool& pool : {Pool{"limit_up", kLimitUpPool}, Pool{"limit_down", kLimitDownPool}}) {
        try {
            result[pool.key] = limit_pool_count(c, pool.path, day, stamp);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling handling(e);
            rt::log(c, TK_NAME("warning"), "EastMoneyLimitProvider %s: %s", pool.key, e.value());
            result[pool.key] = py::int_(0);
        }
    }
    return result;
}

}  // namespace

void register_limit_provider(rt::ModuleInit& s) {
    rt::ClassDef cls("EastMoneyLimitProvider");
    cls.base(s.get("LimitCountProvider")).doc("东方财富 push2ex API – 涨跌停家数");
    cls.method(rt::Def("get_limit_counts", get_limit_counts).arg("self"));
    s.cls(cls);
}

}  // namespace tavik::markets::statistics
