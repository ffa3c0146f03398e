// The YAML export: one index's constituent codes grouped by exchange under
// "sh", "sz" and "hk", without their prefixes, every string single-quoted so
// that codes keep their leading zeros when read back.
#include "tavik/markets/constituents/constituents.hpp"

namespace tavik::markets::constituents {

namespace {

constexpr const char* kLocals = "download_and_save_indices_to_yaml.<locals>.";

py::object represent_str(rt::Call& c) {
    return c[0].attr("represent_scalar")("tag:yaml.org,2002:str", c[1], py::arg("style") = "'");
}

// `class CustomDumper(yaml.SafeDumper): pass`, a fresh subclass per call so
// that the library's SafeDumper keeps its own representers.
py::object custom_dumper(const rt::Call& c) {
    py::dict ns;
    ns["__module__"] = c.g(TK_NAME("__name__"));
    ns["__qualname__"] = fstr(kLocals, "CustomDumper");
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type("CustomDumper", py::make_tuple(c.g(TK_NAME("yaml")).attr("SafeDumper")), ns);
}

py::object download_and_save_indices_to_yaml(rt::Call& c) {
    py::handle indices = c[0], output_dir = c[1];
    py::object logging = c.g(TK_NAME("logging")).attr("getLogger")();

    py::object stocks = c.g(TK_NAME("get_share_indices_list"))(indices);
    logging.attr("info")(fstr("下载 ", indices.attr("value"), " 成分股列表，共 ",
                              py::int_(py::len(stocks)), " 只股票"));
    logging.attr("debug")(fstr("股票列表: ", stocks));

    py::object path =
        c.g(TK_NAME("os"))
            .attr(TK_NAME("path"))
            .attr(TK_NAME("join"))(output_dir, fstr(indices.attr("name").attr("lower")(), ".yaml"));
    // No index is without members: an empty list is one the source could not
    // give, and a list exported earlier stays as it is.
    if (!truth(stocks)) {
        logging.attr("error")(
            fstr("未能获取 ", indices.attr("value"), " 成分股列表，未写入 ", path));
        return py::none();
    }

    py::list sh, sz, hk;
    for (py::handle code : py::iter(stocks)) {
        py::list* target = nullptr;
        if (truth(code.attr("startswith")("sh.")))
            target = &sh;
        else if (truth(code.attr("startswith")("sz.")))
            target = &sz;
        else if (truth(code.attr("startswith")("hk.")))
            target = &hk;
        if (target) target->append(code.attr("split")(".")[py::int_(-1)]);
    }

    py::dict data;
    if (!sh.empty()) data["sh"] = sh;
    if (!sz.empty()) data["sz"] = sz;
    if (!hk.empty()) data["hk"] = hk;

    py::object dumper = custom_dumper(c);
    py::object represent = rt::Def("represent_str", represent_str)
                               .arg("dumper")
                               .arg("data")
                               .qualname(std::string(kLocals) + "represent_str")
                               .make(c.globals);
    dumper.attr("add_representer")(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                                   represent);

    // Another user's file at the path (or anything but a regular file of
    // this user, as a cache file is judged) is left as it is: in a shared
    // folder it could not be replaced, and the list is not lost to the
    // caller for it. This user's own file is replaced, one this user may not
    // open too.
    if (rt::found_at(c, path) == rt::Found::Foreign) {
        logging.attr("error")(fstr("未写入 ", path, ": 该处不是本用户的普通文件"));
        return py::none();
    }
    // A reader of the list, or a crash halfway, must never meet a cut-short
    // list that still parses: the file is replaced whole.
    rt::replace_file(c, path, [&](py::handle f) {
        c.g(TK_NAME("yaml"))
            .attr("dump")(data, f, py::arg("Dumper") = dumper,
                          py::arg("default_flow_style") = false, py::arg("allow_unicode") = true);
    });
    logging.attr("info")(fstr("已保存 ", indices.attr("value"), " 成分股到 ", path));
    return py::none();
}

}  // namespace

void register_yaml_export(rt::ModuleInit& s) {
    s.def(rt::Def("download_and_save_indices_to_yaml", download_and_save_indices_to_yaml)
              .arg("indices")
              .arg("output_dir", rt::Check::Str)
              .ann("str")
              .doc("下载指定指数的成分股列表并保存为YAML文件\n"
                   "\n"
                   "    Args:\n"
                   "        indices (ShareIndices): 指数枚举值\n"
                   "        output_dir (str): 输出目录\n"
                   "    "));
}

}  // namespace tavik::markets::constituents
