// libFuzzer target: the virtual sensor's parameter-set reader on arbitrary
// text. Besides crashes and sanitizer reports it stops on a broken promise
// of the reader: an error must name the file, and accepted settings must lie
// inside the virtual sensor's limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "parameter_set.hpp"
#include "settings.hpp"

namespace {

// An array rather than a pointer, so that sizeof counts its characters: nine and the closing NUL
// make 10.
constexpr char kFileName[] = "fuzz.toml";

// Both ends are allowed. A floating-point NaN fails both comparisons and so counts as outside,
// which means a NaN setting that gets accepted is reported too.
template <class T>
bool inside(T value, srsim::Limits<T> limits) {
    return value >= limits.lo && value <= limits.hi;
}

// Aborting makes libFuzzer treat the input as a crash and keep it, so a broken promise can be
// replayed like a memory fault.
[[noreturn]] void broken(const char *promise) {
    std::fprintf(stderr, "parameter-set reader broke its promise: %s\n", promise);
    std::abort();
}

void checkAccepted(const srsim::Settings &s) {
    using namespace srsim;
    // The two check functions give a true value when something is wrong, the opposite of inside(),
    // hence no negation here.
    if (check_roi(s.roi)) broken("accepted region outside the frame");
    if (check_acquisition_type(s.acquisition_type)) broken("accepted acquisition type");
    if (!inside(s.profiles, kProfilesLimits)) broken("profiles within limits");
    if (!inside(s.packet_size, kPacketSizeLimits)) broken("packet size within limits");
    if (!inside(s.packet_timeout_ms, kPacketTimeoutLimits)) broken("packet time-out within limits");
    if (!inside(s.profile_rate, kProfileRateLimits)) broken("profile rate within limits");
    if (!inside(s.transport_resolution, kTransportResolutionLimits)) broken("transport resolution");
    for (int32_t exposure : s.exposure_us) {
        if (!inside(exposure, kExposureLimits)) broken("exposure within limits");
    }
    if (!inside(s.gain, kGainLimits)) broken("gain within limits");
    if (!inside(s.tilt_pitch_deg, kTiltPitchLimits)) broken("pitch within limits");
    if (!inside(s.trigger_divider, kTriggerDividerLimits)) broken("trigger divider");
    if (!inside(s.trigger_delay, kTriggerDelayLimits)) broken("trigger delay");
    if (!inside(s.trigger_direction, kTriggerDirectionLimits)) broken("trigger direction");
    if (!inside(s.zmap_vertical_resolution, kZmapResolutionLimits)) broken("ZMap resolution");
    // These are the profile image codes of SR_API.h: profile alone, with intensity, and with
    // intensity and laser line thickness. Code 2, intensity alone, is not accepted.
    if (s.profile_image_type != 1 && s.profile_image_type != 9 && s.profile_image_type != 3) {
        broken("profile image type one of 1, 9, 3");
    }
    if (s.zmap_image_type < 10 || s.zmap_image_type > 12) broken("ZMap image type 10 to 12");
    if (s.scene.intensity < 0 || s.scene.intensity > 1023) broken("scene intensity");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The length must go along, because the fuzzer's bytes have no closing NUL and may hold NULs
    // in the middle.
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto result = srsim::parse_parameter_set(text, kFileName);
    if (const auto *error = std::get_if<std::string>(&result)) {
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        if (error->rfind(kFileName, 0) != 0) broken("an error names the file first");
        // At least 11 characters are needed: "fuzz.toml:" has 10 and still fails, as a name and
        // one separator explain nothing.
        if (error->size() <= sizeof kFileName) broken("an error says what is wrong");
    } else {
        checkAccepted(std::get<srsim::Settings>(result));
    }
    return 0;
}
