// Soak: one process acquires, fetches and clears thousands of images. In a
// plain build its resident memory must stay flat after a warm-up; in the
// AddressSanitizer build LeakSanitizer checks at exit that nothing leaked.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "SR_API.h"
#include "stress_support.hpp"

namespace {

constexpr int32_t kProfiles = 100;
constexpr int32_t kWidth = 64;
constexpr int kWarmUpImages = 500;
// Resident growth allowed after the warm-up: allocator slack, not a store
// that keeps what the caller cleared (5,000 such images are 64 MB).
constexpr int64_t kGrowthBoundBytes = 4 << 20;

#if defined(CORVANE_SANITIZED)
constexpr int kDefaultImages = 1000;  // the sanitizers make each image costly
#else
constexpr int kDefaultImages = 5000;
#endif

int imagesToAcquire() {
    const char *text = std::getenv("CORVANE_SOAK_IMAGES");
    const int images = text != nullptr ? std::atoi(text) : kDefaultImages;
    return images > kWarmUpImages ? images : kWarmUpImages + 1;
}

// 0 where /proc is missing (the bound then holds trivially).
int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

constexpr char kParameterSet[] =
    "[acquisition]\nprofile_image_type = 1\nprofile_rate = 1000000\n"
    "[roi]\norigin_x = 992\nwidth = 64\nheight = 16\n[exposure]\ntime_us = 5\n";

TEST(Soak, ImagesAcquiredAndClearedKeepMemoryFlat) {
    stress::ScratchFolder folder("corvane-soak");
    const std::string parameterSet = folder.write("soak.toml", kParameterSet);
    const int images = imagesToAcquire();
    stress::SilencedLog silenced;

    veltrane_sensor_manager *manager = sensor_manager_create();
    ASSERT_NE(manager, nullptr) << stress::takeBridgeFailure();
    veltrane_sensor *sensor = sensor_create(manager, "soak", 0, "10.2.0.1", 40);
    ASSERT_EQ(sensor_try_connect(sensor, 5), 0);
    sensor_load_parameters_from_file(sensor, parameterSet.c_str());
    ASSERT_EQ(stress::takeBridgeFailure(), "");
    sensor_configure_3d_image_acquisition(sensor, kProfiles, SR_ACQ_PROFILE);
    sensor_apply_parameter_set(sensor);
    sensor_start_acquisition(sensor);
    ASSERT_EQ(stress::takeBridgeFailure(), "");

    std::vector<uint16_t> buffer(static_cast<std::size_t>(kProfiles) * kWidth);
    std::vector<uint16_t> first;
    int64_t residentAfterWarmUp = 0;
    for (int image = 0; image < images; ++image) {
        if (image == kWarmUpImages) residentAfterWarmUp = residentBytes();
        ASSERT_EQ(sensor_wait_for_acquisition_cycle(sensor, 1, 60000, 1), 0);
        ASSERT_EQ(stress::takeBridgeFailure(), "") << "image " << image;
        veltrane_image *record = sensor_get_last_image_data(sensor);
        ASSERT_NE(record, nullptr);
        const auto count = static_cast<int32_t>(buffer.size());
        ASSERT_EQ(fill_profile_raw_data(record, buffer.data(), count), count);
        if (first.empty()) first = buffer;
        ASSERT_EQ(buffer, first) << "image " << image;  // one packet per image: aligned
        uint16_t *raw = allocate_profile_raw_data_buffer(record);
        ASSERT_NE(raw, nullptr);
        free_profile_raw_data_buffer(raw);
        deallocate_sensor_image_data(sensor_allocate_last_image_data(sensor));
        sensor_clear_image_data(sensor);
    }
    const int64_t residentAtEnd = residentBytes();
    sensor_stop_acquisition(sensor);
    const SRSimStats stats = stress::simStats("10.2.0.1");
    sensor_disconnect(sensor);
    free_sensor_manager(manager);
    ASSERT_EQ(stress::takeBridgeFailure(), "");

    EXPECT_GE(stats.images_delivered, static_cast<uint64_t>(images));
    const int64_t growth = residentAtEnd - residentAfterWarmUp;
    std::cerr << images << " images; resident after warm-up " << residentAfterWarmUp / 1024
              << " KiB, at the end " << residentAtEnd / 1024 << " KiB, growth " << growth / 1024
              << " KiB; delivered " << stats.images_delivered << " images\n";
    RecordProperty("resident_growth_kib", std::to_string(growth / 1024));
#if !defined(CORVANE_SANITIZED)
    EXPECT_LT(growth, kGrowthBoundBytes);
#endif
}

}  // namespace
