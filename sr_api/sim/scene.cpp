#include "scene.hpp"

#include <algorithm>
#include <cmath>

#include "SR_API.h"

namespace srsim {
namespace {

// Counter-based noise: the same seed and index give the same value on every
// platform, independent of the order in which points are rendered.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double uniform(uint64_t seed, uint64_t index, uint64_t stream) {
    return static_cast<double>(mix(seed * 0x100000001B3ull ^ (index * 4 + stream)) >> 11) *
           0x1.0p-53;
}

// Approximately standard normal (Irwin-Hall with four terms).
double gaussian(uint64_t seed, uint64_t index) {
    double sum = 0;
    for (uint64_t k = 0; k < 4; ++k) sum += uniform(seed, index * 4 + k, 0);
    return (sum - 2.0) * std::sqrt(3.0);
}

// Height of the part above the belt at position s along the conveyor
// (0 = leading edge) and x across it (0 = centre), in mm.
double part_height(const SceneSettings &scene, double s, double x) {
    const double length = scene.part_length_mm;
    const double half_width = scene.part_width_mm / 2;
    const double h = scene.part_height_mm;
    if (s < 0 || s >= length || std::abs(x) > half_width) return 0;
    const double u = s / length;      // 0..1 along
    const double v = x / half_width;  // -1..1 across
    if (scene.shape == "steps") return h * (1 + std::floor(u * 3)) / 3;
    if (scene.shape == "slope") return h * u;
    if (scene.shape == "dome") {
        const double r2 = (2 * u - 1) * (2 * u - 1) + v * v;
        return r2 < 1 ? h * std::sqrt(1 - r2) : 0;
    }
    // "mixed": a plate of a third of the height, a dome on it, and a slot
    // through the plate near the trailing edge.
    if (u > 0.8 && std::abs(v) < 0.3) return 0;
    const double r2 = ((u - 0.4) / 0.35) * ((u - 0.4) / 0.35) + (v / 0.6) * (v / 0.6);
    const double dome = r2 < 1 ? (2 * h / 3) * std::sqrt(1 - r2) : 0;
    return h / 3 + dome;
}

}  // namespace

SceneKey scene_key(const Settings &settings) {
    SceneKey key;
    key.acquisition_type = settings.acquisition_type;
    key.profiles = settings.profiles;
    key.transport_resolution = settings.transport_resolution;
    key.roi = settings.roi;
    key.exposure_us = settings.exposure_us[0];
    key.gain_enabled = settings.gain_enabled;
    key.gain = settings.gain;
    key.zmap_vertical_resolution = settings.zmap_vertical_resolution;
    key.scene = settings.scene;
    return key;
}

std::shared_ptr<const SceneData> render_scene(const SceneKey &key) {
    auto data = std::make_shared<SceneData>();
    data->key = key;
    const SceneSettings &scene = key.scene;
    const int32_t width = key.roi.width;
    const double step = key.transport_resolution;
    const double period_mm = scene.part_length_mm + scene.gap_mm;
    const int32_t live_rows = key.roi.height;
    int32_t period = static_cast<int32_t>(std::ceil(period_mm / step));
    period = std::clamp(period, 1, kMaxScenePeriod);
    if (key.acquisition_type != 7) period = std::min(period, key.profiles);
    data->width = width;
    data->period = period;
    const std::size_t count = static_cast<std::size_t>(period) * width;

    data->x_mm.resize(width);
    for (int32_t c = 0; c < width; ++c) {
        data->x_mm[c] = static_cast<float>((key.roi.origin_x + c + 0.5) * kColumnPitchMm -
                                           kFrameWidth * kColumnPitchMm / 2);
    }

    // Heights in mm above the bottom of the frame; NaN = not measured.
    std::vector<float> height(count);
    std::vector<float> slope(count);
    for (int32_t p = 0; p < period; ++p) {
        // The part starts after half a gap, so an image begins on the belt.
        const double s = p * step - scene.gap_mm / 2;
        for (int32_t c = 0; c < width; ++c) {
            const double x = data->x_mm[c];
            const double z = part_height(scene, s, x);
            const double dz_ds = (part_height(scene, s + step, x) - z) / step;
            const double dz_dx = (part_height(scene, s, x + kColumnPitchMm) - z) / kColumnPitchMm;
            const std::size_t i = static_cast<std::size_t>(p) * width + c;
            height[i] = static_cast<float>(scene.belt_height_mm + z +
                                           scene.noise_mm * gaussian(scene.seed, i));
            slope[i] = static_cast<float>(std::hypot(dz_ds, dz_dx));
        }
    }

    // Occlusion: the camera looks against the conveyor's motion at 45
    // degrees, so an edge hides the points behind it for as far as it is high.
    if (scene.occlusion) {
        for (int32_t c = 0; c < width; ++c) {
            float horizon = -1e30f;
            for (int32_t p = period - 1; p >= 0; --p) {
                const std::size_t i = static_cast<std::size_t>(p) * width + c;
                const float z = height[i];
                const bool hidden = horizon > z + 0.05f;
                horizon = std::max(horizon, z) - static_cast<float>(step);
                if (hidden) height[i] = NAN;
            }
        }
    }
    // Rare dropouts where the surface does not reflect enough light.
    for (std::size_t i = 0; i < count; ++i) {
        if (uniform(scene.seed, i, 1) < 0.002) height[i] = NAN;
    }

    // The region's rows bound what the camera sees.
    const double bottom_mm = key.roi.origin_y * kRowPitchMm;
    const double top_mm = (key.roi.origin_y + key.roi.height) * kRowPitchMm;
    auto visible = [&](float z) { return !std::isnan(z) && z >= bottom_mm && z < top_mm; };

    const bool wants_profile =
        key.acquisition_type == SR_ACQ_PROFILE || key.acquisition_type == SR_ACQ_LIVE_IMAGE;
    const bool wants_zmap =
        key.acquisition_type == SR_ACQ_ZMAP || key.acquisition_type == SR_ACQ_POINT_CLOUD;
    const double brightness =
        std::clamp(key.exposure_us / 100.0, 0.05, 20.0) * (key.gain_enabled ? key.gain : 1);
    if (wants_profile) data->profile.resize(count);
    if (wants_zmap) data->zmap.resize(count);
    data->intensity.resize(count);
    data->thickness.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float z = height[i];
        if (!visible(z)) continue;  // invalid: zeros everywhere
        if (wants_profile) {
            const double row = (z - bottom_mm) / kRowPitchMm;
            data->profile[i] =
                static_cast<uint16_t>(std::clamp(std::lround(row * kProfileSubpixels), 1L, 65535L));
        }
        if (wants_zmap) {
            data->zmap[i] = static_cast<uint16_t>(
                std::clamp(std::lround(z / key.zmap_vertical_resolution), 1L, 65535L));
        }
        const bool on_part = z > scene.belt_height_mm + 0.2;
        const double base = on_part ? scene.intensity : scene.intensity / 2.0;
        const double lit = base * brightness / (1 + slope[i]) + 20 * gaussian(scene.seed, i + 1);
        data->intensity[i] = static_cast<uint16_t>(std::clamp(std::lround(lit), 1L, 1023L));
        data->thickness[i] =
            static_cast<uint16_t>(std::clamp(std::lround(3 + 2 * slope[i]), 1L, 31L));
    }

    if (key.acquisition_type == SR_ACQ_LIVE_IMAGE) {
        // Camera frame of the profile in the middle of the period: the laser
        // line as a Gaussian stripe across the region's rows.
        data->live_frame.assign(static_cast<std::size_t>(live_rows) * width, 0);
        const std::size_t mid = static_cast<std::size_t>(period / 2) * width;
        for (int32_t c = 0; c < width; ++c) {
            for (int32_t r = 0; r < live_rows; ++r) {
                const double noise = 4 * uniform(scene.seed, (r * 7919ull + c), 2);
                data->live_frame[static_cast<std::size_t>(r) * width + c] =
                    static_cast<uint8_t>(noise);
            }
            const float z = height[mid + c];
            if (!visible(z)) continue;
            const double centre = (z - bottom_mm) / kRowPitchMm;
            const double sigma = data->thickness[mid + c] / 2.0;
            const double peak = std::min(255.0, data->intensity[mid + c] / 2.5);
            const int32_t r0 = std::max(0, static_cast<int32_t>(centre - 4 * sigma));
            const int32_t r1 = std::min(live_rows - 1, static_cast<int32_t>(centre + 4 * sigma));
            for (int32_t r = r0; r <= r1; ++r) {
                const double d = (r - centre) / sigma;
                auto &px = data->live_frame[static_cast<std::size_t>(r) * width + c];
                px = static_cast<uint8_t>(std::min(255.0, px + peak * std::exp(-0.5 * d * d)));
            }
        }
    }
    return data;
}

}  // namespace srsim
