// get_sector_ranking and get_market_breadth: A-share statistics straight from
// a provider, with no market cache and no central data service. Each call
// resolves its provider anew, the registry slot of the role as the default.
#include "tavik/markets/overview/overview_api.hpp"

namespace tavik::markets::overview_api {

namespace {

py::object get_sector_ranking(rt::Call& c) {
    py::handle top_n = c[1];
    py::object provider = resolve_provider(c, c[0], TK_NAME("SectorProvider"), TK_NAME("sector"));
    // One request serves both ends of the ranking.
    py::object table = provider.attr(TK_NAME("get_sectors"))();
    py::object leaders =
        table.attr(TK_NAME("head"))(top_n).attr(TK_NAME("reset_index"))(py::arg("drop") = true);
    py::object laggards =
        table.attr(TK_NAME("tail"))(top_n).attr(TK_NAME("sort_values"))("涨跌幅%").attr(
            TK_NAME("reset_index"))(py::arg("drop") = true);
    return py::make_tuple(leaders, laggards);
}

py::object get_market_breadth(rt::Call& c) {
    py::handle days = c[0];
    py::object provider =
        resolve_provider(c, c[1], TK_NAME("MarketBreadthProvider"), TK_NAME("breadth"));
    return provider.attr(TK_NAME("get_breadth"))(days);
}

}  // namespace

void register_sector_ranking(rt::ModuleInit& s) {
    s.def(rt::Def("get_sector_ranking", get_sector_ranking)
              .arg("provider", py::none())
              .ann("Optional[Union[SectorProvider, DownloadProvider, str]]")
              .arg("top_n", py::int_(10), rt::Check::Int)
              .ann("int")
              .returns("tuple[Any, Any]")
              .doc("获取行业板块涨跌排名（默认从 market_registry.sector 获取）。\n"
                   "\n"
                   "    Returns:\n"
                   "        (领涨 TOP N, 领跌 TOP N)\n"
                   "    "));
}

void register_market_breadth(rt::ModuleInit& s) {
    s.def(rt::Def("get_market_breadth", get_market_breadth)
              .arg("days", py::int_(5), rt::Check::Int)
              .ann("int")
              .arg("provider", py::none())
              .ann("Optional[Union[MarketBreadthProvider, DownloadProvider, str]]")
              .returns("Any")
              .doc("获取 A 股市场宽度。"));
}

}  // namespace tavik::markets::overview_api
