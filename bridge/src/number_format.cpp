#include "number_format.hpp"

#include <charconv>
#include <cstring>

namespace veltrane {

namespace {

char *padTo(char *begin, char *end, std::size_t width) {
    const auto written = static_cast<std::size_t>(end - begin);
    if (written >= width) {
        return end;
    }
    std::memset(end, ' ', width - written);
    return begin + width;
}

}  // namespace

char *appendFixed3(char *out, float value, std::size_t width) {
    // The stream widens a float to double before printing; the widened value
    // is exact, so the digits are the same either way. to_chars prints the
    // exact decimal value rounded half to even, as glibc's printf does, and
    // spells non-finite values as printf does.
    const auto result = std::to_chars(out, out + maxFixed3Chars, static_cast<double>(value),
                                      std::chars_format::fixed, 3);
    return padTo(out, result.ptr, width);
}

char *appendUnsigned(char *out, uint32_t value, std::size_t width) {
    const auto result = std::to_chars(out, out + maxUnsignedChars, value);
    return padTo(out, result.ptr, width);
}

char *appendText(char *out, std::string_view text, std::size_t width) {
    std::memcpy(out, text.data(), text.size());
    return padTo(out, out + text.size(), width);
}

std::string formatDefaultFloat(float value) {
    // "%g" with 6 digits needs at most: sign, 6 digits, point, "e+38".
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

}  // namespace veltrane
