/*
 * Parses zone-less ISO date texts into nanoseconds since 1970, floors moments to their midnights
 * and writes a moment's day back as YYYY-MM-DD. Calendar arithmetic goes through days_from_civil
 * and civil_from_days, era-based conversions that also work for negative years and day counts.
 * Both read_day and read_naive_iso check that the day exists with valid_day and that the result
 * fits pandas' range with in_range before writing any output.
 */
#include "native/iso_dates.hpp"

namespace tavik::native {

namespace {

// The `count` digits at `text`, or -1 when one of them is no digit.
int number(const char* text, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        // A character below '0' wraps to a large unsigned value, so one comparison rejects both
        // sides.
        const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
        if (digit > 9) return -1;
        value = value * 10 + static_cast<int>(digit);
    }
    return value;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given day (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(int year, int month, int day) {
    // Counting years from March puts the leap day last, which fixes the lengths of the months
    // before it. For example, 1970-01-01 becomes day 306 of year 1969.
    year -= month <= 2;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int year_of_era = year - era * 400;
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1970-01-01, era 4 and day of era 135080 give 4 × 146097 + 135080 = 719468, so the result
    // is 0.
    return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

// The day `days` after 1970-01-01 (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
    days += 719468;
    // Flooring the division for negative counts keeps day_of_era within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int day_of_era = static_cast<int>(days - era * 146097);
    const int year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int shifted_month = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    year = static_cast<int>(era * 400 + year_of_era) + (month <= 2);
}

void write_digits(int value, int count, char* out) {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

bool valid_day(int year, int month, int day) {
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

// The moment `seconds` + `fraction` (nanoseconds), when pandas can hold it.
bool in_range(std::int64_t seconds, std::int64_t fraction, std::int64_t& nanos) {
    // The sum is formed in 128 bits because seconds × 10^9 can exceed int64 before the range
    // check, as with 3000-01-01.
    __extension__ const __int128 value = static_cast<__int128>(seconds) * 1'000'000'000 + fraction;
    if (value < kEarliestNanos || value > kLatestNanos) return false;
    nanos = static_cast<std::int64_t>(value);
    return true;
}

}  // namespace

bool read_day(int year, int month, int day, std::int64_t& nanos) {
    return valid_day(year, month, day) &&
           in_range(days_from_civil(year, month, day) * 86400, 0, nanos);
}

bool read_naive_iso(std::string_view text, std::int64_t& nanos) {
    const std::size_t n = text.size();
    const char* s = text.data();
    // Checking the length before each fixed-position read keeps every index inside the text.
    if (n < 10 || s[4] != '-' || s[7] != '-') return false;
    const int year = number(s, 4), month = number(s + 5, 2), day = number(s + 8, 2);
    // number returns -1 for a non-digit. A month or day of -1 then fails valid_day's range checks.
    if (year < 0 || !valid_day(year, month, day)) return false;

    int hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    if (n > 10) {
        if (n < 16 || (s[10] != ' ' && s[10] != 'T') || s[13] != ':') return false;
        hour = number(s + 11, 2);
        minute = number(s + 14, 2);
        if (n > 16) {
            if (n < 19 || s[16] != ':') return false;
            second = number(s + 17, 2);
            if (n > 19) {
                // The fraction is everything after position 20. Limiting it to 1 to 9 digits keeps
                // part below 10^9, within int.
                const int digits = static_cast<int>(n) - 20;
                if (s[19] != '.' || digits < 1 || digits > 9) return false;
                const int part = number(s + 20, digits);
                if (part < 0) return false;
                fraction = part;
                // Scales the fraction to nanoseconds, so ".5" becomes 500000000.
                for (int i = digits; i < 9; ++i) fraction *= 10;
            }
        }
        // This also catches the -1 that number returns when a time field is not all digits.
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
            return false;
    }

    const std::int64_t seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return in_range(seconds, fraction, nanos);
}

bool floor_to_days(const std::int64_t* moments, std::size_t n, std::int64_t* days) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t t = moments[i];
        if (t < kEarliestNanos) {
            // "Not a time" is copied unchanged and counts as success.
            days[i] = t;
            continue;
        }
        std::int64_t day;
        // Subtracting the non-negative remainder floors toward the past. For t = -1 the remainder
        // is kNanosPerDay - 1, giving -kNanosPerDay. Failure is possible only within the range's
        // first day, whose midnight lies below kEarliestNanos.
        if (__builtin_sub_overflow(t, ((t % kNanosPerDay) + kNanosPerDay) % kNanosPerDay, &day) ||
            day < kEarliestNanos)
            return false;
        days[i] = day;
    }
    return true;
}

bool write_day(std::int64_t nanos, char (&out)[10]) {
    if (nanos < kEarliestNanos) return false;
    // Floor division: a moment before 1970 belongs to the day it falls in.
    const std::int64_t days = nanos / kNanosPerDay - (nanos % kNanosPerDay < 0);
    int year, month, day;
    civil_from_days(days, year, month, day);
    // Every year in the pandas range has four digits, so the fixed widths fill all ten characters.
    write_digits(year, 4, out);
    out[4] = '-';
    write_digits(month, 2, out + 5);
    out[7] = '-';
    write_digits(day, 2, out + 8);
    return true;
}

}  // namespace tavik::native
