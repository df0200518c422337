// Shared by the benchmarks that drive the bridge's internals directly: a
// sensor fed through the profile-image callback on the caller's thread.
#pragma once

#include <cstdint>

#include "callbacks.hpp"
#include "filter_settings.hpp"
#include "sensor.hpp"
#include "veltrane.h"

namespace bench {

constexpr int32_t kWidth = 2048;

inline int planesOf(int32_t imageType) { return imageType == 3 ? 3 : 1; }

// A sensor registered as sensor_create makes it (so that the callback finds
// it), with the filters at their defaults (median 1 x 1, smoothing level 0,
// the calls every packet makes), `imageProfiles` profiles per image and its
// blocks recycled as a start does. Freed with its manager.
class BridgeSensor {
public:
    explicit BridgeSensor(int32_t imageProfiles) {
        veltrane::setMedianFilterKernelSize(1, 1);
        veltrane::setSmoothingFilterLevel(0);
        manager_ = sensor_manager_create();
        handle_ = sensor_create(manager_, "bench", 0, "127.0.0.1", 40);
        sensor().numberOfExpectedProfiles = static_cast<uint32_t>(imageProfiles);
        sensor().images().setRecycling(true);
    }
    ~BridgeSensor() { free_sensor_manager(manager_); }
    BridgeSensor(const BridgeSensor &) = delete;
    BridgeSensor &operator=(const BridgeSensor &) = delete;

    veltrane_sensor *handle() const { return handle_; }
    veltrane::Sensor &sensor() const { return *reinterpret_cast<veltrane::Sensor *>(handle_); }

    // One packet of `profiles` profiles of kWidth values, as SR_API sends it.
    int32_t deliver(int32_t imageType, int32_t profiles, uint16_t *profile, uint16_t *intensity,
                    uint16_t *thickness) const {
        return veltrane::pil_image_callback(sensor().sensorRecord.get(), imageType, 0, profiles,
                                            kWidth, profile, intensity, thickness, 0, nullptr);
    }

private:
    veltrane_sensor_manager *manager_ = nullptr;
    veltrane_sensor *handle_ = nullptr;
};

}  // namespace bench
