// The to_chars fields must be byte for byte what the stream writes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "number_format.hpp"

namespace veltrane {
namespace {

std::string streamFixed3(float value, std::size_t width) {
    std::ostringstream stream;
    stream << std::fixed << std::setprecision(3) << std::left << std::setw(static_cast<int>(width))
           << value;
    return stream.str();
}

std::string fieldFixed3(float value, std::size_t width) {
    // The buffer holds the longer of the width and the longest number, because a number wider than
    // its field is written whole. It is filled with a visible character, so padding that the
    // writer skipped shows up as # in the comparison.
    std::vector<char> buffer(std::max(width, maxFixed3Chars) + 1, '#');
    char *end = appendFixed3(buffer.data(), value, width);
    return std::string(buffer.data(), end);
}

std::string streamUnsigned(uint32_t value, std::size_t width) {
    std::ostringstream stream;
    stream << std::left << std::setw(static_cast<int>(width)) << value;
    return stream.str();
}

std::string fieldUnsigned(uint32_t value, std::size_t width) {
    std::vector<char> buffer(std::max(width, maxUnsignedChars) + 1, '#');
    char *end = appendUnsigned(buffer.data(), value, width);
    return std::string(buffer.data(), end);
}

// With no manipulators the stream gives six significant digits and changes to an exponent for very
// large and very small values.
std::string streamDefault(float value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

struct FixedCase {
    float value;
    const char *expected;  // at width 0
};

// Written out, so that a reference stream that changed its mind would show.
const FixedCase fixedCases[] = {
    {0.0f, "0.000"},
    {-0.0f, "-0.000"},
    {1.5f, "1.500"},
    {-0.0001f, "-0.000"},
    {0.0004f, "0.000"},
    {0.0625f, "0.062"},  // exact ties round to even
    {0.1875f, "0.188"},
    {-0.3125f, "-0.312"},
    {2.4375f, "2.438"},
    {-999990.0f, "-999990.000"},
    {-999989.9f, "-999989.875"},  // the float nearest to it
    {-1000000.0f, "-1000000.000"},
    {1e38f, "99999996802856924650656260769173209088.000"},
    {-std::numeric_limits<float>::max(), "-340282346638528859811704183484516925440.000"},
    {std::numeric_limits<float>::min(), "0.000"},
    {-std::numeric_limits<float>::denorm_min(), "-0.000"},
    {inf, "inf"},
    {-inf, "-inf"},
    {nan, "nan"},
    {-nan, "-nan"},
};

class Fixed3Field : public testing::TestWithParam<FixedCase> {};

TEST_P(Fixed3Field, MatchesStreamAtEveryWidth) {
    const FixedCase &c = GetParam();
    EXPECT_EQ(fieldFixed3(c.value, 0), c.expected);
    // Width 0 asks for no padding, 4 is narrower than 0.000 but wider than nan, 12 is the
    // coordinate column of the file, and 50 exceeds even the 44 characters of the lowest float, so
    // each case is padded at least once.
    for (std::size_t width : {std::size_t{0}, std::size_t{4}, std::size_t{12}, std::size_t{50}}) {
        EXPECT_EQ(fieldFixed3(c.value, width), streamFixed3(c.value, width)) << "width " << width;
    }
}

INSTANTIATE_TEST_SUITE_P(EdgeValues, Fixed3Field, testing::ValuesIn(fixedCases));

TEST(Fixed3Field, PadsToTwelveWithSpaces) {
    EXPECT_EQ(fieldFixed3(1.5f, 12), "1.500       ");
    // This text has exactly 12 characters, so no space follows it. The next value needs 13 and
    // must push the line wider, not lose a digit.
    EXPECT_EQ(fieldFixed3(-1000000.0f, 12), "-1000000.000");
    EXPECT_EQ(fieldFixed3(-10000000.0f, 12), "-10000000.000");
}

TEST(Fixed3Field, MatchesStreamOnRandomBitPatterns) {
    std::mt19937 random(20261218);
    // Without arguments the distribution covers the full 32 bits, so NaNs with either sign,
    // infinities and subnormal values turn up too. The fixed seed repeats the same values on each
    // run.
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 300000; ++i) {
        const float value = std::bit_cast<float>(bits(random));
        ASSERT_EQ(fieldFixed3(value, 12), streamFixed3(value, 12))
            << "bits 0x" << std::hex << std::bit_cast<uint32_t>(value);
    }
}

TEST(Fixed3Field, MatchesStreamOnSensorRangeValues) {
    // Coordinates as a sensor gives them, and values near the rounding step
    // of the third decimal, where a fast path would slip first.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-2000.0f, 2000.0f);
    // Dividing by 2000 gives multiples of 0.0005, half a step of the third decimal. Odd numbers
    // land next to a tie, such as 3 giving about 0.0015, and the two neighbouring floats lie on
    // either side of it.
    std::uniform_int_distribution<int> steps(-4000000, 4000000);
    for (int i = 0; i < 200000; ++i) {
        const float plain = coordinate(random);
        ASSERT_EQ(fieldFixed3(plain, 12), streamFixed3(plain, 12)) << plain;
        const float nearHalfStep = static_cast<float>(steps(random)) / 2000.0f;
        for (float value : {nearHalfStep, std::nextafter(nearHalfStep, inf),
                            std::nextafter(nearHalfStep, -inf)}) {
            ASSERT_EQ(fieldFixed3(value, 12), streamFixed3(value, 12)) << value;
        }
    }
}

TEST(Fixed3Field, MatchesStreamAcrossMagnitudes) {
    // Every binary exponent from tiny to beyond 1e12, where the writer
    // switches from its integer path to the general conversion.
    std::mt19937 random(11);
    std::uniform_int_distribution<uint32_t> mantissa(0, (1u << 23) - 1);
    std::uniform_int_distribution<uint32_t> sign(0, 1);
    // The bias of a float exponent is 127, so the loop runs from 2 to the power of -20 up to 60.
    // It passes 1e12 within exponent 40, since 2 to the power of 40 is about 1.1e12.
    for (uint32_t exponent = 127 - 20; exponent <= 127 + 60; ++exponent) {
        for (int i = 0; i < 4000; ++i) {
            // Sign, exponent and mantissa are placed in bits 31, 30 to 23 and 22 to 0, which picks
            // the magnitude exactly; a uniform distribution over values would hardly produce small
            // ones.
            const uint32_t bits = (sign(random) << 31) | (exponent << 23) | mantissa(random);
            const float value = std::bit_cast<float>(bits);
            ASSERT_EQ(fieldFixed3(value, 12), streamFixed3(value, 12))
                << "bits 0x" << std::hex << bits;
        }
    }
    // The list holds both sides of the 1e12 switch, the first value beyond 32 bits, ties at the
    // third decimal, and 999.9995, around which rounding can carry through every digit to
    // 1000.000.
    for (float edge : {1e12f, -1e12f, 9.99999e11f, 1.00001e12f, 4294967296.0f, 0.0005f, 0.0015f,
                       999.9995f, -999.9995f}) {
        for (float value : {std::nextafter(edge, -inf), edge, std::nextafter(edge, inf)}) {
            ASSERT_EQ(fieldFixed3(value, 12), streamFixed3(value, 12)) << value;
        }
    }
}

struct UnsignedCase {
    uint32_t value;
    std::size_t width;
    const char *expected;
};

// The largest value has ten digits: it fills a field of 10 without padding and overflows a field
// of 4 without being cut.
const UnsignedCase unsignedCases[] = {
    {0, 10, "0         "},         {1, 10, "1         "},           {123456789, 12, "123456789   "},
    {999999999, 10, "999999999 "}, {4294967295u, 10, "4294967295"}, {4294967295u, 4, "4294967295"},
    {65535, 10, "65535     "},
};

class UnsignedField : public testing::TestWithParam<UnsignedCase> {};

TEST_P(UnsignedField, MatchesStream) {
    const UnsignedCase &c = GetParam();
    EXPECT_EQ(fieldUnsigned(c.value, c.width), c.expected);
    EXPECT_EQ(fieldUnsigned(c.value, c.width), streamUnsigned(c.value, c.width));
}

INSTANTIATE_TEST_SUITE_P(EdgeValues, UnsignedField, testing::ValuesIn(unsignedCases));

TEST(TextField, LongerTextIsWrittenWhole) {
    char buffer[32];
    // The writer puts no terminating zero in the buffer; the pointer it returns marks the end of
    // the string.
    EXPECT_EQ(std::string(buffer, appendText(buffer, "Profile", 12)), "Profile     ");
    EXPECT_EQ(std::string(buffer, appendText(buffer, "Profile", 3)), "Profile");
    EXPECT_EQ(std::string(buffer, appendText(buffer, "", 2)), "  ");
}

struct DefaultCase {
    float value;
    const char *expected;
};

// The expected texts show where the notation changes: 123456 fits into six digits, 1234567 is
// rounded to 1.23457e+06, and 0.0001 stays plain while 1e-5 gets an exponent.
const DefaultCase defaultCases[] = {
    {0.1f, "0.1"},
    {0.0f, "0"},
    {-0.0f, "-0"},
    {1.0f, "1"},
    {0.05f, "0.05"},
    {123456.0f, "123456"},
    {1234567.0f, "1.23457e+06"},
    {1e-5f, "1e-05"},
    {0.0001f, "0.0001"},
    {3.4028235e38f, "3.40282e+38"},
    {inf, "inf"},
    {-inf, "-inf"},
    {nan, "nan"},
    {-nan, "-nan"},
};

class DefaultFloat : public testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultFloat, MatchesStream) {
    const DefaultCase &c = GetParam();
    // The fixed text is compared as well as the stream, so a mistake shared by the two formatters
    // would still be seen.
    EXPECT_EQ(formatDefaultFloat(c.value), c.expected);
    EXPECT_EQ(formatDefaultFloat(c.value), streamDefault(c.value));
}

INSTANTIATE_TEST_SUITE_P(EdgeValues, DefaultFloat, testing::ValuesIn(defaultCases));

TEST(DefaultFloat, MatchesStreamOnRandomBitPatterns) {
    std::mt19937 random(42);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 100000; ++i) {
        const float value = std::bit_cast<float>(bits(random));
        ASSERT_EQ(formatDefaultFloat(value), streamDefault(value))
            << "bits 0x" << std::hex << std::bit_cast<uint32_t>(value);
    }
}

}  // namespace
}  // namespace veltrane
