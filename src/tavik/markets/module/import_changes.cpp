// What the outside packages the module imports at load change in the process
// while they are imported, each change under the module whose import makes
// it. tests/module/test_import_changes.py imports each package alone in a
// fresh process and checks that what changes is this, no more and no less.
#include <csignal>

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

const rt::ImportChanges& import_changes() {
    static const rt::ImportChanges changes{
        .filters =
            {
                // Cython's harmless warnings.
                {"numpy", "ignore", "numpy.dtype size changed", "builtins:Warning", ""},
                {"numpy", "ignore", "numpy.ufunc size changed", "builtins:Warning", ""},
                {"numpy", "ignore", "numpy.ndarray size changed", "builtins:Warning", ""},
                {"numpy.lib._polynomial_impl", "always", "", "numpy.exceptions:RankWarning", ""},
                {"urllib3", "always", "", "urllib3.exceptions:SecurityWarning", ""},
                {"urllib3", "default", "", "urllib3.exceptions:InsecurePlatformWarning", ""},
                {"requests", "ignore", "", "urllib3.exceptions:DependencyWarning", ""},
                {"requests", "default", "", "requests.exceptions:FileModeWarning", ""},
                {"curl_cffi", "ignore", "", "curl_cffi.utils:CurlCffiWarning", ""},
                // urllib3.disable_warnings(InsecureRequestWarning)
                {"akshare.article.risk_rv", "ignore", "",
                 "urllib3.exceptions:InsecureRequestWarning", ""},
                // urllib3.disable_warnings()
                {"efinance.stock.getter", "ignore", "", "urllib3.exceptions:HTTPWarning", ""},
                // Every warning once per module, in front of the program's filters.
                {"efinance.fund.getter", "module", "", "builtins:Warning", ""},
                {"yfinance", "default", "", "builtins:DeprecationWarning", "^yfinance"},
            },
        // Ctrl-C ends the process with status 0.
        .handlers =
            {
                {"efinance.stock.getter", SIGINT, "multitasking:killall"},
                {"efinance.fund.getter", SIGINT, "multitasking:killall"},
            },
        // A connection error's traceback followed by an advertisement.
        .hooks = {{"efinance.shared.tickflow_prompt", "sys:excepthook", "_excepthook",
                   "_original_excepthook"}},
        .callbacks = {{"efinance.shared.tickflow_prompt", "_install_ipython_exc"}},
        // To look for a running shell.
        .lookups = {{"efinance.shared.tickflow_prompt", "IPython"}},
    };
    return changes;
}

}  // namespace tavik::markets
