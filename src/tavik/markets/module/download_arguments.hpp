// The arguments every download manager refuses before it asks a source, and
// the one reading of an A-share or fund code.
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

// Refuses an empty or blank code (ValueError "Invalid stock_code: '' (the
// code is empty)") and, with ValueError "Invalid <argument>: <value>", a
// start or end date that pandas cannot read as a date. Such a call would fail
// at every source alike, and the failures would make the sources cool off for
// every caller sharing the failure cache.
void refuse_unusable_download_arguments(const rt::Call& c, py::handle stock_code,
                                        py::handle start_date, py::handle end_date);

// The code of the Shanghai, Shenzhen or Beijing exchange as the A-share and
// fund downloads hand it to every source ("sh.600000"), read from the
// caller's by the module's one reader of codes (_cn_security_code): ValueError
// "Invalid stock_code: <the code's repr> (<why>)" for a code that is none,
// before any source is asked, so that no source cools off for it.
py::object exchange_code(const rt::Call& c, py::handle stock_code);

}  // namespace tavik::markets
