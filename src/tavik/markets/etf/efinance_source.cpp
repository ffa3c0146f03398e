// The efinance source: the whole daily history of one fund as efinance gives
// it, Chinese column names and all, with its volume turned from lots of 100
// shares into shares. The market class maps the columns and cuts the window.
#include "tavik/markets/etf/etf.hpp"

namespace tavik::markets::etf {

namespace {

py::object _download_with_efinance(rt::Call& c) {
    py::handle stock_code = c[1];
    // `import efinance as ef`: a lookup in sys.modules once the module's own
    // import has loaded it.
    py::object ef = rt::steal(PyImport_ImportModule("efinance"));
    rt::log(c, TK_NAME("info"), fstr("[efinance] Fetching data for ", stock_code));
    py::object df = ef.attr("stock").attr("get_quote_history")(stock_code);
    if (!no_rows(df) && has_column(df, "成交量")) df = lots_to_shares(c, df);
    return df;
}

// Fund scale is read by ETF.get_scale; the manager has none to offer.
py::object get_scale(rt::Call&) { return py::dict(); }

}  // namespace

void add_efinance_source(rt::ClassDef& cls) {
    cls.method(rt::Def("_download_with_efinance", _download_with_efinance)
                   .arg("self")
                   .arg("stock_code", rt::Check::Str)
                   .ann("str")
                   .returns("pd.DataFrame"));
}

void add_manager_get_scale(rt::ClassDef& cls) {
    cls.method(rt::Def("get_scale", get_scale)
                   .arg("self")
                   .arg("stock_code", rt::Check::Str)
                   .ann("str")
                   .arg("client", py::none())
                   .returns("Dict"));
}

}  // namespace tavik::markets::etf
