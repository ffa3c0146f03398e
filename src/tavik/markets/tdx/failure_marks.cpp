// Clearing the TDX marks of the A-share and ETF download managers: after the
// TDX servers have been found healthy, their "mootdx" failure entries are
// removed from the failure caches wherever those may lie, so that both
// managers try TDX again at once instead of letting it cool off.
#include "tavik/markets/tdx/tdx.hpp"

namespace tavik::markets::tdx {

namespace {

const char* const kFallbackDirs[] = {"/var/lib/tavik/data", "/var/lib/tavik", "/tmp"};
const char* const kCacheFiles[] = {"astock_download_failure_cache.json",
                                   "etf_download_failure_cache.json"};

// The largest failure cache read, as the download managers read theirs.
constexpr std::size_t kFailureCacheLimit = 1 << 20;

void clear_one_file(rt::Call& c, py::handle path) {
    try {
        // /tmp is among the folders: a FIFO or another user's file there is
        // neither read nor replaced (nor a file this user may not open), and
        // the file checked is the file read, through its one descriptor; the
        // core's reader is handed what was read, as a file open as text.
        rt::OwnFile own = rt::open_own_file(c, path, true);
        if (!own) return;
        py::bytes content;
        rt::with(own.file, [&](py::object f) { content = rt::read_whole(f, kFailureCacheLimit); });
        py::object data = call_global(c, TK_NAME("load_json_robust"), rt::text_file(content, path));
        if (PyDict_Check(data.ptr()) && rt::contains(data, TK_NAME("mootdx"))) {
            if (PyObject_DelItem(data.ptr(), TK_NAME("mootdx")) < 0) throw py::error_already_set();
            // The core's writer indents by two: a file written without
            // indents could grow past what its readers take, and would then
            // read as no record at all. It stays as it was instead, its mark
            // cooling off as any.
            py::object text = c.g(TK_NAME("json"))
                                  .attr(TK_NAME("dumps"))(data, py::arg("ensure_ascii") = false,
                                                          py::arg("indent") = 2);
            std::size_t size =
                static_cast<std::size_t>(py::len(text.attr("encode")("utf-8", "surrogatepass")));
            if (size > kFailureCacheLimit)
                rt::raise(PyExc_ValueError,
                          rt::fstr("the file would hold ", py::int_(size), " bytes, more than the ",
                                   py::int_(kFailureCacheLimit), " a failure cache may hold"));
            call_global(c, TK_NAME("save_json_atomic"), path, data);
            rt::log(c, TK_NAME("info"), "已解除 %s 中的 mootdx 故障熔断标记", path);
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::log(c, TK_NAME("warning"), "清理 %s 的 mootdx 故障记录异常: %s", path, e.value());
    }
}

py::object clear_mootdx_failure_caches(rt::Call& c) {
    py::object os = c.g(TK_NAME("os"));
    py::object os_path = os.attr(TK_NAME("path"));

    py::list candidates;
    candidates.append(c[0]);
    candidates.append(os.attr(TK_NAME("environ")).attr(TK_NAME("get"))("TAVIK_CENTER"));
    candidates.append(call_global(c, TK_NAME("get_data_dir")));
    for (const char* dir : kFallbackDirs) candidates.append(py::str(dir));

    py::list existing;
    for (py::handle dir : candidates)
        if (rt::truth(dir) && rt::truth(os_path.attr(TK_NAME("exists"))(dir))) existing.append(dir);

    py::set seen;
    for (py::handle dir : existing) {
        py::object real = os_path.attr(TK_NAME("realpath"))(dir);
        if (rt::contains(seen, real)) continue;
        seen.add(real);
        for (const char* name : kCacheFiles) {
            py::object path = os_path.attr(TK_NAME("join"))(dir, name);
            if (!rt::truth(os_path.attr(TK_NAME("exists"))(path))) continue;
            clear_one_file(c, path);
        }
    }
    return py::none();
}

}  // namespace

void register_failure_mark_clearing(rt::ModuleInit& s) {
    s.def(rt::Def("clear_mootdx_failure_caches", clear_mootdx_failure_caches)
              .arg("cache_dir", py::none())
              .ann("Optional[str]")
              .returns("None")
              .doc("清理 A 股与 ETF 故障缓存中的 mootdx 熔断记录。\n"
                   "\n"
                   "    当通达信探活成功或节点池刷新重构完成时调用，使 mootdx 能够立即自愈恢复，\n"
                   "    避免由于历史磁盘记录导致即使通达信已恢复却依然被跳过。\n"
                   "    "));
}

}  // namespace tavik::markets::tdx
