#pragma once
// Settings of one virtual sensor (its parameter set), the virtual sensor's
// fixed geometry, and the limits every setter and the parameter-set reader
// check values against.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace srsim {

class Recording;

// The imager of the virtual sensor ("CORVANE-VS2048").
inline constexpr int32_t kFrameWidth = 2048;      // columns
inline constexpr int32_t kFrameHeight = 1088;     // rows
inline constexpr double kColumnPitchMm = 0.05;    // lateral size of one column
inline constexpr double kRowPitchMm = 0.05;       // height step of one imager row
inline constexpr int32_t kProfileSubpixels = 16;  // profile values: 1/16 row

inline constexpr char kModelName[] = "CORVANE-VS2048";
inline constexpr char kPartNumber[] = "VS-2048-1088";
inline constexpr char kApiVersion[] =
    "corvane virtual sensor " CORVANE_VERSION " (SR_API emulation, no hardware)";

template <class T>
struct Limits {
    T lo;
    T hi;
};

inline constexpr Limits<int32_t> kProfilesLimits{1, 1'000'000};
inline constexpr Limits<int32_t> kPacketSizeLimits{0, 1'000'000};
inline constexpr Limits<int32_t> kPacketTimeoutLimits{0, 600'000};
inline constexpr Limits<float> kTransportResolutionLimits{0.001f, 100.0f};
inline constexpr Limits<int32_t> kExposureIndexLimits{0, 1};
inline constexpr Limits<int32_t> kExposureLimits{5, 100'000};  // microseconds
inline constexpr Limits<int32_t> kGainLimits{1, 16};
inline constexpr Limits<float> kTiltPitchLimits{-45.0f, 45.0f};
inline constexpr Limits<int32_t> kTriggerDividerLimits{1, 65'535};
inline constexpr Limits<int32_t> kTriggerDelayLimits{0, 65'535};
inline constexpr Limits<int32_t> kTriggerDirectionLimits{0, 2};
inline constexpr Limits<int32_t> kProfileRateLimits{0, 1'000'000};
inline constexpr Limits<float> kZmapResolutionLimits{0.0001f, 10.0f};
inline constexpr Limits<int32_t> kMedianKernelLimits{1, 255};
inline constexpr Limits<int32_t> kMedianPassesLimits{1, 100};
inline constexpr Limits<int32_t> kSmoothingLimits{0, 4};

struct Roi {
    int32_t origin_x = 0;
    int32_t width = kFrameWidth;
    int32_t origin_y = 0;
    int32_t height = kFrameHeight;
    bool operator==(const Roi &) const = default;
};

// The scene: identical parts on a conveyor passing under the laser line.
struct SceneSettings {
    uint32_t seed = 1;
    std::string shape = "mixed";   // "steps", "slope", "dome" or "mixed"
    double part_length_mm = 30.0;  // along the conveyor
    double part_width_mm = 60.0;   // across the conveyor
    double part_height_mm = 12.0;
    double gap_mm = 10.0;         // conveyor between two parts
    double belt_height_mm = 5.0;  // conveyor surface above the bottom of the frame
    double noise_mm = 0.01;       // standard deviation of the height noise
    bool occlusion = true;        // shadowed points behind steep edges are invalid
    int32_t intensity = 600;      // laser line brightness on the part, 0..1023
    bool operator==(const SceneSettings &) const = default;
};

enum class TriggerMode { Internal, External };

struct Settings {
    int32_t acquisition_type = 0;       // 0, 4, 5 or 7
    int32_t profiles = 1000;            // NumberOfProfilesToCapture
    int32_t packet_size = 0;            // 0: one packet per image
    int32_t packet_timeout_ms = 500;    // 0: no time-out
    float transport_resolution = 0.1f;  // mm the part moves per profile
    Roi roi;
    std::array<int32_t, 2> exposure_us{100, 100};
    bool gain_enabled = false;
    int32_t gain = 1;
    float tilt_pitch_deg = 0.0f;
    TriggerMode trigger_mode = TriggerMode::Internal;
    int32_t trigger_divider = 1;
    int32_t trigger_delay = 0;
    int32_t trigger_direction = 0;  // 0 forward, 1 backward, 2 both
    bool meta_data = false;
    bool smart_xccelerate = false;
    int32_t profile_rate = 4000;             // profiles per second, 0: as fast as taken
    int32_t profile_image_type = 1;          // 1, 9 or 3
    int32_t zmap_image_type = 10;            // 10, 11 or 12
    float zmap_vertical_resolution = 0.01f;  // mm per ZMap value
    SceneSettings scene;
    // Replay: the recording delivered instead of the scene ([scene] source),
    // as the parameter set named it, and whether it starts again after its
    // last image ([scene] loop).
    std::string scene_source;
    bool scene_loop = false;
    std::shared_ptr<const Recording> recording;  // opened from scene_source at load
};

// Profiles per second that this exposure and region allow.
int32_t maximum_scan_rate(const Settings &settings);

// Profiles per second an acquisition runs at; 0 = as fast as taken.
int32_t effective_profile_rate(const Settings &settings);

// Detail text of a failed range check, e.g. "gain 20 is outside 1..16".
std::string range_detail(std::string_view what, std::string_view value, std::string_view lo,
                         std::string_view hi, std::string_view unit = {});

// nullopt when inside the limits, else the detail text of the failure.
std::optional<std::string> check_range(std::string_view what, int64_t value, Limits<int32_t> limits,
                                       std::string_view unit = {});
std::optional<std::string> check_real(std::string_view what, float value, Limits<float> limits,
                                      std::string_view unit = {});
std::optional<std::string> check_roi(const Roi &roi);
std::optional<std::string> check_acquisition_type(int32_t type);

// Shortest text that reads back as the same float (std::to_chars).
std::string format_float(float value);
std::string format_double(double value);

}  // namespace srsim
