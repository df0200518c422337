// Number fields of the point-cloud file, formatted with std::to_chars into a
// caller's buffer: the same bytes that std::ostream writes, without a stream.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What `stream << std::fixed << std::setprecision(3) << value` writes:
// "-0.000" for negative zero and small negatives, "nan"/"-nan", "inf"/"-inf".
char *appendFixed3(char *out, float value, std::size_t width);

// What `stream << value` writes for an unsigned integer.
char *appendUnsigned(char *out, uint32_t value, std::size_t width);

// `text` itself.
char *appendText(char *out, std::string_view text, std::size_t width);

// What `stream << value` writes with the stream's default float format
// (6 significant digits, as %g does: "0.1", "1e+06").
std::string formatDefaultFloat(float value);

}  // namespace veltrane
