// The K-line text routines against answers of the host's float() and round().
#include "native/kline_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tavik::native {
namespace {

std::vector<std::string> split(std::string_view line, std::size_t max, std::size_t& count) {
    std::vector<std::string_view> views(max);
    count = split_fields(line, views.data(), max);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min(count, max); ++i) out.emplace_back(views[i]);
    return out;
}

TEST(SplitFields, CountsEveryFieldAndKeepsEmptyOnes) {
    std::size_t count = 0;
    EXPECT_EQ(split("a,,b,", 9, count), (std::vector<std::string>{"a", "", "b", ""}));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(split("", 9, count), (std::vector<std::string>{""}));
    EXPECT_EQ(count, 1u);
    // Only the first `max` fields are stored, but all are counted.
    EXPECT_EQ(split("0,1,2,3,4,5,6,7,8,9,10", 9, count).back(), "8");
    EXPECT_EQ(count, 11u);
}

TEST(ParsePlainDecimal, ReadsThePlainForms) {
    struct Case {
        const char* text;
        double value;
    };
    for (const Case& c : std::vector<Case>{{"10.0", 10.0},
                                           {"-3.25", -3.25},
                                           {"+7", 7.0},
                                           {"5.", 5.0},
                                           {".5", 0.5},
                                           {"1e3", 1000.0},
                                           {"2.5E-2", 0.025},
                                           {"346070498304.00", 346070498304.0},
                                           {"0.1", 0.1},
                                           {"-0", -0.0}}) {
        double v = 0;
        ASSERT_TRUE(parse_plain_decimal(c.text, v)) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text;
    }
}

TEST(ParsePlainDecimal, DeclinesWhatTheHostDecides) {
    // Blanks, underscores, words, non-numbers, and values beyond the double
    // range are the host's to read (or to refuse).
    for (const char* text : {"", "-", ".", "+", " 1", "1 ", "1_000", "inf", "nan", "1e", "1e+",
                             "e5", "0x10", "1.2.3", "--1", "1e400", "-1e400", "1e-400", "12a"}) {
        double v = 0;
        EXPECT_FALSE(parse_plain_decimal(text, v)) << text;
    }
    double v = 0;
    EXPECT_TRUE(parse_plain_decimal("0e-400", v));
    EXPECT_EQ(v, 0.0);
}

TEST(RoundDecimal, MatchesTheHostsRound) {
    // Expected values are what CPython's round(x, n) answers.
    struct Case {
        double x;
        int n;
        double expected;
    };
    for (const Case& c : std::vector<Case>{{1.234, 2, 1.23},
                                           {987.6, 0, 988.0},
                                           {0.125, 2, 0.12},  // exact tie: to even
                                           {0.375, 2, 0.38},  // exact tie: to even
                                           {2.5, 0, 2.0},
                                           {3.5, 0, 4.0},
                                           {2.675, 2, 2.67},  // just below the tie in binary
                                           {1.005, 2, 1.0},
                                           {-1.005, 2, -1.0},
                                           {0.285, 2, 0.28},
                                           // x * 100 rounds to a tie in binary, but x itself lies
                                           // above or below it
                                           {0.005, 2, 0.01},
                                           {-0.005, 2, -0.01},
                                           {0.025, 2, 0.03},
                                           {0.015, 2, 0.01},
                                           {0.045, 2, 0.04},
                                           {1e300, 2, 1e300},
                                           {123456789012.5, 0, 123456789012.0},
                                           {5e-324, 2, 0.0}}) {
        EXPECT_EQ(round_decimal(c.x, c.n), c.expected) << c.x << " " << c.n;
    }
    double negative_zero = round_decimal(-0.001, 2);
    EXPECT_EQ(negative_zero, 0.0);
    EXPECT_TRUE(std::signbit(negative_zero));
}

}  // namespace
}  // namespace tavik::native
