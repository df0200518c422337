#pragma once
// The scene generator: identical parts on a conveyor passing under the laser
// line. It renders one period of the conveyor (one part and one gap) for the
// region of interest once per configuration; an acquisition replays it, so
// that delivery never waits for generation.
//
// Thread safety: a SceneData is immutable once built and shared read-only
// between the delivery thread and any caller.
#include <cstdint>
#include <memory>
#include <vector>

#include "settings.hpp"

namespace srsim {

// Longest period rendered; a longer period is cut (the part is cut short).
inline constexpr int32_t kMaxScenePeriod = 4096;

// Inputs that change the rendered data; equal keys give equal data.
struct SceneKey {
    int32_t acquisition_type = 0;
    int32_t profiles = 0;
    float transport_resolution = 0;
    Roi roi;
    int32_t exposure_us = 0;
    bool gain_enabled = false;
    int32_t gain = 1;
    float zmap_vertical_resolution = 0;
    SceneSettings scene;
    bool operator==(const SceneKey &) const = default;
};

SceneKey scene_key(const Settings &settings);

struct SceneData {
    SceneKey key;
    int32_t width = 0;   // values per profile (the region's width)
    int32_t period = 0;  // profiles rendered; profile i of an image is row i % period
    // period x width values each, row-major; empty when the acquisition type
    // does not use them. 0 marks an invalid point in profile and zmap.
    std::vector<uint16_t> profile;    // laser line row in 1/16 row above the region's bottom
    std::vector<uint16_t> zmap;       // height in units of the ZMap vertical resolution
    std::vector<uint16_t> intensity;  // 0..1023
    std::vector<uint16_t> thickness;  // laser line thickness in imager rows
    std::vector<float> x_mm;          // lateral position of each column
    std::vector<uint8_t> live_frame;  // region height x width camera frame (type 7)
};

std::shared_ptr<const SceneData> render_scene(const SceneKey &key);

}  // namespace srsim
