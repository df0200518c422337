// Number fields of the point-cloud file, formatted with std::to_chars into a
// caller's buffer: the same bytes that std::ostream writes, without a stream.
// Header-only: small functions called once per field, inlined in the writer.
#pragma once

#include <charconv>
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
    // The stream widens a float to double before printing; the widened value
    // is exact, so the digits are the same either way. to_chars prints the
    // exact decimal value rounded half to even, as glibc's printf does, and
    // spells non-finite values as printf does.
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
