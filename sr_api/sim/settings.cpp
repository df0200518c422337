/*
 * Works out the profile rate that exposure and region allow, and checks values against their
 * limits. A check returns nullopt when the value is accepted, otherwise a finished detail text;
 * check_range and check_real build theirs through range_detail, so both read alike. The functions
 * depend on their arguments and fixed constants alone and change no shared state.
 */
#include "settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "SR_API.h"

namespace srsim {

int32_t maximum_scan_rate(const Settings &settings) {
    // One profile is one camera frame: exposure, a fixed overhead and the
    // read-out of the region's rows (0.1 us per row).
    const double frame_us = settings.exposure_us[0] + 10.0 + 0.1 * settings.roi.height;
    // Rounding down keeps the rate within the frame time: the default 100 us and 1088 rows give
    // 218.8 us, hence 4570 profiles per second.
    return static_cast<int32_t>(std::floor(1e6 / frame_us));
}

int32_t effective_profile_rate(const Settings &settings) {
    // Zero means no fixed rate, so it is passed on and not replaced by the maximum.
    if (settings.profile_rate == 0) return 0;
    return std::min(settings.profile_rate, maximum_scan_rate(settings));
}

std::string format_float(float value) {
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // to_chars writes no terminating zero, so the string is built from the range up to end.
    return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

std::string format_double(double value) {
    char buffer[40];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

std::string range_detail(std::string_view what, std::string_view value, std::string_view lo,
                         std::string_view hi, std::string_view unit) {
    std::string text(what);
    text += ' ';
    text += value;
    if (!unit.empty()) {
        text += ' ';
        text += unit;
    }
    text += " is outside the allowed range ";
    text += lo;
    text += "..";
    text += hi;
    if (!unit.empty()) {
        text += ' ';
        text += unit;
    }
    return text;
}

std::optional<std::string> check_range(std::string_view what, int64_t value, Limits<int32_t> limits,
                                       std::string_view unit) {
    // Both limits are inclusive, and the value is compared in 64 bits, before any narrowing could
    // wrap it into range.
    if (value >= limits.lo && value <= limits.hi) return std::nullopt;
    return range_detail(what, std::to_string(value), std::to_string(limits.lo),
                        std::to_string(limits.hi), unit);
}

std::optional<std::string> check_real(std::string_view what, float value, Limits<float> limits,
                                      std::string_view unit) {
    // NaN fails both comparisons and is therefore rejected.
    if (value >= limits.lo && value <= limits.hi) return std::nullopt;
    return range_detail(what, format_float(value), format_float(limits.lo), format_float(limits.hi),
                        unit);
}

std::optional<std::string> check_roi(const Roi &roi) {
    if (auto e = check_range("region origin x", roi.origin_x, {0, kFrameWidth - 1})) return e;
    if (auto e = check_range("region width", roi.width, {1, kFrameWidth})) return e;
    if (auto e = check_range("region origin y", roi.origin_y, {0, kFrameHeight - 1})) return e;
    if (auto e = check_range("region height", roi.height, {1, kFrameHeight})) return e;
    // Each number can be in range while the sum is not: origin 2000 with width 100 ends at 2100,
    // past 2048. Ending exactly at 2048 is accepted.
    const int64_t right = int64_t{roi.origin_x} + roi.width;
    if (right > kFrameWidth) {
        return "region origin x + width = " + std::to_string(right) +
               " is outside the sensor frame of " + std::to_string(kFrameWidth) + " columns";
    }
    const int64_t bottom = int64_t{roi.origin_y} + roi.height;
    if (bottom > kFrameHeight) {
        return "region origin y + height = " + std::to_string(bottom) +
               " is outside the sensor frame of " + std::to_string(kFrameHeight) + " rows";
    }
    return std::nullopt;
}

std::optional<std::string> check_acquisition_type(int32_t type) {
    // The accepted types have gaps between them, so they are compared one by one and not as a
    // range.
    if (type == SR_ACQ_PROFILE || type == SR_ACQ_ZMAP || type == SR_ACQ_POINT_CLOUD ||
        type == SR_ACQ_LIVE_IMAGE) {
        return std::nullopt;
    }
    return "acquisition type " + std::to_string(type) +
           " is not one of 0 (profile), 4 (ZMap), 5 (point cloud), 7 (live image)";
}

}  // namespace srsim
