// Splitting and number reading of quote text fields; see kline_text.hpp.
#include "native/kline_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace tavik::native {

std::size_t split_fields(std::string_view line, std::string_view* fields,
                         std::size_t max) noexcept {
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = line.find(',', start);
        std::size_t end = comma == std::string_view::npos ? line.size() : comma;
        if (count < max) fields[count] = line.substr(start, end - start);
        ++count;
        if (comma == std::string_view::npos) return count;
        start = comma + 1;
    }
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the run of ASCII digits at text[i...].
std::size_t digits_at(std::string_view text, std::size_t i) noexcept {
    std::size_t n = 0;
    while (i + n < text.size() && is_digit(text[i + n])) ++n;
    return n;
}

}  // namespace

bool parse_plain_decimal(std::string_view text, double& out) noexcept {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t body = i;
    std::size_t whole = digits_at(text, i);
    i += whole;
    std::size_t fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fraction = digits_at(text, i);
        i += fraction;
    }
    if (whole == 0 && fraction == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent = digits_at(text, i);
        if (exponent == 0) return false;
        i += exponent;
    }
    if (i != text.size()) return false;

    // from_chars takes no '+' and reads the magnitude; the sign is put back
    // afterwards, which is exact.
    double value = 0.0;
    const char* first = text.data() + body;
    const char* last = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec != std::errc() || ptr != last) return false;
    if (std::isinf(value)) return false;
    // A non-zero text that reads as zero underflowed: let the host decide.
    if (value == 0.0) {
        for (const char* p = first; p != last && *p != 'e' && *p != 'E'; ++p)
            if (*p >= '1' && *p <= '9') return false;
    }
    out = negative ? -value : value;
    return true;
}

namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Through the exact decimal expansion of x, as the host does: slower, for
// any finite x.
double round_through_text(double x, int ndigits) noexcept {
    // A double has at most 309 digits before the point.
    std::array<char, 352> buffer;
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x,
                                   std::chars_format::fixed, ndigits);
    if (ec != std::errc()) return x;
    double value = x;
    std::from_chars(buffer.data(), end, value, std::chars_format::fixed);
    return value;
}

}  // namespace

double round_decimal(double x, int ndigits) noexcept {
    // The wanted result is the double nearest to k / 10^n, where k is the
    // integer nearest to the exact x * 10^n (ties to even). The product is
    // exactly hi + lo (fma), and k / 10^n is one correctly rounded division,
    // as long as x * 10^n stays well inside the integers a double holds.
    const double scale = kPowersOfTen[ndigits];
    const double hi = x * scale;
    if (!(std::fabs(hi) < 0x1p52)) return round_through_text(x, ndigits);
    const double lo = std::fma(x, scale, -hi);
    double k = std::nearbyint(hi);  // ties to even, the default rounding mode
    // hi - k is exact. Only when hi lies exactly half-way can lo move the
    // exact product off the tie, to one side or the other.
    const double d = hi - k;
    if (d == 0.5 && lo > 0) k += 1;
    if (d == -0.5 && lo < 0) k -= 1;
    if (k == 0) return std::copysign(0.0, x);
    return k / scale;
}

}  // namespace tavik::native
