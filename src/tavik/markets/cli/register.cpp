// Start-up of the command-line index report, in section 2 around the report's
// index table: the colour-pair and amount helpers before it, the rest after.
#include "tavik/markets/cli/cli.hpp"

namespace tavik::markets {

void register_report(rt::ModuleInit& s) {
    cli::register_report_data(s);
    cli::register_report_printing(s);
    cli::register_report_entry(s);
}

}  // namespace tavik::markets
