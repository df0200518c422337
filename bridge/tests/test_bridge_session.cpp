// Whole sessions through the C interface against the virtual sensor's
// free-running acquisitions: the concurrency of the real callback threads
// (run these under the thread sanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "veltrane.h"

namespace {

constexpr int32_t kProfileAcquisition = 0;
constexpr int32_t kPointCloudAcquisition = 5;

std::string takeError() {
    char text[512];
    veltrane_take_last_error(text, sizeof text);
    return text;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        manager = sensor_manager_create();
        ASSERT_NE(manager, nullptr) << takeError();
    }
    void TearDown() override { free_sensor_manager(manager); }

    veltrane_sensor *connected(const char *name, const char *address) {
        veltrane_sensor *sensor = sensor_create(manager, name, 0, address, 40);
        EXPECT_EQ(sensor_try_connect(sensor, 60), 0);
        return sensor;
    }

    veltrane_sensor_manager *manager = nullptr;
};

}  // namespace

TEST_F(Session, TwoFreeRunningSensorsWhileTheCallerWaitsFillsAndClears) {
    std::vector<veltrane_sensor *> sensors = {connected("run1", "10.200.0.1"),
                                              connected("run2", "10.200.0.2")};
    for (veltrane_sensor *sensor : sensors) {
        sensor_configure_3d_image_acquisition(sensor, 100, kProfileAcquisition);
        sensor_start_acquisition(sensor);
        ASSERT_EQ(takeError(), "");
    }
    std::vector<uint16_t> buffer;
    for (int round = 0; round < 20; ++round) {
        for (veltrane_sensor *sensor : sensors) {
            sensor_wait_for_acquisition_cycle(sensor, 1, 60000, 1);
            ASSERT_EQ(takeError(), "");
            veltrane_image *image = sensor_get_last_image_data(sensor);
            ASSERT_NE(image, nullptr);
            int32_t width = 0, height = 0;
            get_full_image_size(image, &width, &height);
            buffer.resize(static_cast<std::size_t>(width) * height);
            EXPECT_EQ(fill_profile_raw_data(image, buffer.data(), width * height), width * height);
            EXPECT_GE(sensor_get_full_image_count(sensor), 1);
            sensor_clear_image_data(sensor);
        }
    }
    for (veltrane_sensor *sensor : sensors) sensor_stop_acquisition(sensor);
    EXPECT_EQ(takeError(), "");
}

// The profile plane of the sensor's newest complete record through the C
// interface, as the binding fetches it; empty when there is none.
static std::vector<uint16_t> fetch(veltrane_sensor *sensor) {
    veltrane_image *image = sensor_get_last_image_data(sensor);
    if (image == nullptr) return {};
    int32_t width = 0, height = 0;
    get_full_image_size(image, &width, &height);
    std::vector<uint16_t> values(static_cast<std::size_t>(width) * height);
    EXPECT_EQ(fill_profile_raw_data(image, values.data(), width * height), width * height);
    return values;
}

TEST_F(Session, FetchOnOneThreadWhileAnotherClearsGetsWholeImages) {
    ::testing::internal::CaptureStdout();  // a log line or two per image
    veltrane_sensor *sensor = connected("race", "10.200.0.5");
    sensor_configure_3d_image_acquisition(sensor, 16, kProfileAcquisition);
    sensor_start_acquisition(sensor);
    sensor_wait_for_acquisition_cycle(sensor, 1, 60000, 1);
    ASSERT_EQ(takeError(), "");
    // Every image of one acquisition carries the same values.
    const std::vector<uint16_t> reference = fetch(sensor);
    ASSERT_FALSE(reference.empty());

    // Another thread clears between the hand-out and the fills.
    for (int round = 0; round < 50; ++round) {
        sensor_wait_for_acquisition_cycle(sensor, 1, 60000, 1);
        veltrane_image *image = sensor_get_last_image_data(sensor);
        ASSERT_NE(image, nullptr);
        std::thread([sensor] { sensor_clear_image_data(sensor); }).join();
        int32_t width = 0, height = 0;
        get_full_image_size(image, &width, &height);
        std::vector<uint16_t> values(static_cast<std::size_t>(width) * height);
        ASSERT_EQ(fill_profile_raw_data(image, values.data(), width * height), width * height);
        ASSERT_EQ(values, reference) << "round " << round;
    }
    // And at any moment: each fetch is whole or finds nothing.
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        while (!stop.load()) sensor_clear_image_data(sensor);
    });
    for (int round = 0; round < 5000; ++round) {
        const std::vector<uint16_t> values = fetch(sensor);
        if (!values.empty()) {
            ASSERT_EQ(values, reference) << "round " << round;
        }
    }
    stop = true;
    clearer.join();
    sensor_stop_acquisition(sensor);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(Session, PointCloudHoldBackIsReleasedBySaveStopAndFatalReport) {
    const auto file = std::filesystem::temp_directory_path() / "veltrane_session_cloud";
    veltrane_sensor *held = connected("cloud1", "10.200.0.3");
    veltrane_sensor *other = connected("cloud2", "10.200.0.4");
    for (veltrane_sensor *sensor : {held, other}) {
        sensor_configure_3d_image_acquisition(sensor, 20, kPointCloudAcquisition);
        sensor_prepare_point_clouds_acquisition(sensor, file.string().c_str(), 0.1f, true, false,
                                                60000, 1);
        sensor_start_acquisition(sensor);
        ASSERT_EQ(takeError(), "");
    }
    // Complete point clouds; the next packets are held back until the save.
    for (int round = 0; round < 3; ++round) {
        sensor_point_clound_acquisition(held);
        ASSERT_EQ(takeError(), "");
        sensor_save_last_point_clound_acquisition(held);
    }
    std::ifstream written(file.string() + "_1.txt");
    EXPECT_TRUE(written.good());
    sensor_stop_acquisition(other);  // releases a callback held for `other`
    EXPECT_EQ(takeError(), "");
    // A failed wait winds everything down while `held` may be holding back.
    sensor_point_clound_acquisition(held);
    sensor_wait_for_acquisition_cycle(held, 1, 1, 1);
    EXPECT_EQ(takeError(), "FATAL: FAIL: Acquisition timeout reached!");
    std::filesystem::remove(file.string() + "_1.txt");
}
