// The arguments every download manager refuses before it asks a source.
#pragma once

#include "tavik/markets/module/startup.hpp"

namespace tavik::markets {

// Refuses, with ValueError "Invalid <argument>: <value>", an empty or blank
// code and a start or end date that pandas cannot read as a date. Such a call
// would fail at every source alike, and the failures would make the sources
// cool off for every caller sharing the failure cache.
void refuse_unusable_download_arguments(const rt::Call& c, py::handle stock_code,
                                        py::handle start_date, py::handle end_date);

}  // namespace tavik::markets
