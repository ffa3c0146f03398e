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

// Refuses, with ValueError, a code of the Shanghai, Shenzhen or Beijing
// exchange whose digits, once an exchange prefix ("sh.", "SH") or suffix
// (".SH") is set aside, number more than six. TDX packs a code into six
// bytes and would answer its first six digits, another instrument.
// `argument` names the code in the message ("Invalid <argument>: ...").
void refuse_code_of_more_than_six_digits(const char* argument, py::handle code);

}  // namespace tavik::markets
