// Colours and index list of the command-line index report. Red marks a rise
// and green a fall, as on Chinese quote screens; every span ends with a reset.
#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

void register_report_colours(rt::ModuleInit& s) {
    s.bind("_B", py::str("\x1b[1m"));
    s.bind("_R", py::str("\x1b[91m"));
    s.bind("_G", py::str("\x1b[92m"));
    s.bind("_Y", py::str("\x1b[93m"));
    s.bind("_C", py::str("\x1b[96m"));
    s.bind("_D", py::str("\x1b[2m"));
    s.bind("_E", py::str("\x1b[0m"));
}

void register_cli_market_indices(rt::ModuleInit& s) {
    auto rows = [](std::initializer_list<std::pair<const char*, const char*>> items) {
        py::list out;
        for (const auto& [code, name] : items) out.append(py::make_tuple(code, name));
        return out;
    };
    py::dict table;
    table["cn"] = rows({{"sh.000001", "上证指数"},
                        {"sz.399001", "深证成指"},
                        {"sz.399006", "创业板指"},
                        {"sh.000688", "科创50"},
                        {"sh.000680", "科创综指"},
                        {"sh.000300", "沪深300"},
                        {"sh.000905", "中证500"}});
    table["hk"] = rows({{"hk.HSI", "恒生指数"}, {"hk.HSTECH", "恒生科技指数"}});
    // The report shows the US indices themselves, not their tracking funds.
    table["usa"] = rows({{"us.GSPC", "标普500"}, {"us.IXIC", "纳斯达克"}, {"us.DJI", "道琼斯"}});
    s.bind("CLI_MARKET_INDICES", table);
}

}  // namespace tavik::markets
