// Number fields of the point-cloud file, formatted with std::to_chars into a
// caller's buffer: the same bytes that std::ostream writes, without a stream.
// Header-only: small functions called once per field, inlined in the writer.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace veltrane {

// Room that one fixed-point float field may take before padding: sign, the
// 39 integer digits of the largest float, point and 3 decimals.
inline constexpr std::size_t maxFixed3Chars = 1 + 39 + 1 + 3;

// Room of an unsigned 32-bit decimal.
inline constexpr std::size_t maxUnsignedChars = 10;

// Each append writes the field at `out` and returns the end of what it wrote;
// the caller guarantees the room (the larger of the width and the field's
// maximum length above). Fields are left-aligned and filled with spaces on
// the right up to `width`; a longer value is written whole, as the stream's
// std::left with std::setw does.

inline char *padTo(char *begin, char *end, std::size_t width) {
    const auto written = static_cast<std::size_t>(end - begin);
    if (written >= width) {
        return end;
    }
    std::memset(end, ' ', width - written);
    return begin + width;
}

// What `stream << std::fixed << std::setprecision(3) << value` writes:
// "-0.000" for negative zero and small negatives, "nan"/"-nan", "inf"/"-inf".
inline char *appendFixed3(char *out, float value, std::size_t width) {
    // The stream widens the float to double and prints its exact decimal
    // value rounded half to even. value * 1000 is exact in a double (24
    // mantissa bits times a 10-bit factor), so rounding that product to an
    // integer gives the same three decimals without a general conversion.
    const double scaled = std::fabs(static_cast<double>(value) * 1000.0);
    if (scaled < 1e15) {  // false for NaN and infinities
        auto thousandths = static_cast<uint64_t>(scaled);
        const double fraction = scaled - static_cast<double>(thousandths);
        if (fraction > 0.5 || (fraction == 0.5 && (thousandths & 1) != 0)) {
            ++thousandths;
        }
        char *p = out;
        if (std::signbit(value)) {
            *p++ = '-';
        }
        p = std::to_chars(p, out + maxFixed3Chars, thousandths / 1000).ptr;
        const auto decimals = static_cast<unsigned>(thousandths % 1000);
        p[0] = '.';
        p[1] = static_cast<char>('0' + decimals / 100);
        p[2] = static_cast<char>('0' + decimals / 10 % 10);
        p[3] = static_cast<char>('0' + decimals % 10);
        return padTo(out, p + 4, width);
    }
    // Huge values and non-finite ones: to_chars spells them as printf does.
    const auto result = std::to_chars(out, out + maxFixed3Chars, static_cast<double>(value),
                                      std::chars_format::fixed, 3);
    return padTo(out, result.ptr, width);
}

// What `stream << value` writes for an unsigned integer.
inline char *appendUnsigned(char *out, uint32_t value, std::size_t width) {
    const auto result = std::to_chars(out, out + maxUnsignedChars, value);
    return padTo(out, result.ptr, width);
}

// `text` itself.
inline char *appendText(char *out, std::string_view text, std::size_t width) {
    std::memcpy(out, text.data(), text.size());
    return padTo(out, out + text.size(), width);
}

// What `stream << value` writes with the stream's default float format
// (6 significant digits, as %g does: "0.1", "1e+06").
inline std::string formatDefaultFloat(float value) {
    // Enough for a sign, 6 digits, the point and "e+38".
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

}  // namespace veltrane
