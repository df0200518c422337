// Helpers for the tests of the C interface against the virtual sensor: a
// manager of the test's own, sensors at addresses no other test uses, packets
// straight through the library's callbacks (as SR_API's thread would call
// them), and the virtual sensor's journal.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "callbacks.hpp"
#include "sensor.hpp"
#include "sr_sim_control.h"
#include "veltrane.h"

namespace interface_support {

inline veltrane::Sensor &internals(veltrane_sensor *handle) {
    return *reinterpret_cast<veltrane::Sensor *>(handle);
}

inline std::string takeError() {
    char text[VELTRANE_ERROR_TEXT_SIZE] = {};
    veltrane_take_last_error(text, sizeof text);
    return text;
}

// The virtual sensor's journal since its last clear, one entry per line.
inline std::string journal() {
    std::size_t required = 0;
    SRSim_GetJournal(nullptr, 0, &required);
    std::string text(required, '\0');
    EXPECT_EQ(SRSim_GetJournal(text.data(), text.size(), &required), SRSIM_OK);
    text.resize(text.empty() ? 0 : text.size() - 1);
    return text;
}

// A dotted address of its own for every sensor a test makes.
inline std::string freshAddress() {
    static std::atomic<int> next{0};
    const int n = ++next;
    return "10.130." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// One manager for the test; its sensors go with it.
class Manager {
public:
    Manager() : manager_(sensor_manager_create()) { EXPECT_NE(manager_, nullptr) << takeError(); }
    ~Manager() { free_sensor_manager(manager_); }
    Manager(const Manager &) = delete;
    Manager &operator=(const Manager &) = delete;

    // A sensor (not connected) at an address of its own.
    veltrane_sensor *sensor(const char *name = "interface") {
        const std::string address = freshAddress();
        veltrane_sensor *handle = sensor_create(manager_, name, 0, address.c_str(), 40);
        EXPECT_NE(handle, nullptr);
        return handle;
    }
    // A connected sensor that takes images of `profiles` profiles (no
    // acquisition runs: packets come from the tests).
    veltrane_sensor *expecting(int32_t profiles, const char *name = "interface") {
        veltrane_sensor *handle = sensor(name);
        internals(handle).numberOfExpectedProfiles = static_cast<uint32_t>(profiles);
        return handle;
    }
    veltrane_sensor *connected(const char *name = "interface") {
        veltrane_sensor *handle = sensor(name);
        EXPECT_EQ(sensor_try_connect(handle, 60), 0) << takeError();
        return handle;
    }
    veltrane_sensor_manager *handle() const { return manager_; }
    // Frees the manager now (its sensors' handles go with it).
    void free() {
        free_sensor_manager(manager_);
        manager_ = nullptr;
    }

private:
    veltrane_sensor_manager *manager_;
};

// The address of a sensor made by Manager, for the virtual sensor's control.
inline std::string addressOf(veltrane_sensor *handle) {
    return internals(handle).sensorRecord->ipAddress;
}

// One profile-image packet through the library's callback.
inline int32_t deliverProfile(veltrane_sensor *handle, int32_t imageType, int32_t profiles,
                              int32_t width, uint16_t value, int32_t metaDataSize = 0,
                              const uint8_t *metaData = nullptr) {
    const std::size_t n = static_cast<std::size_t>(profiles) * static_cast<std::size_t>(width);
    std::vector<uint16_t> profile(n, value), intensity(n, static_cast<uint16_t>(value + 1)),
        thickness(n, static_cast<uint16_t>(value + 2));
    return veltrane::pil_image_callback(internals(handle).sensorRecord.get(), imageType, 0,
                                        profiles, width, profile.data(), intensity.data(),
                                        thickness.data(), metaDataSize, metaData);
}

// One ZMap packet through the library's callback.
inline int32_t deliverZmap(veltrane_sensor *handle, int32_t imageType, int32_t profiles,
                           int32_t width, uint16_t value, float vertical = 0.1f,
                           float horizontal = 0.1f) {
    const std::size_t n = static_cast<std::size_t>(profiles) * static_cast<std::size_t>(width);
    std::vector<uint16_t> zmap(n, value), intensity(n, static_cast<uint16_t>(value + 1)),
        thickness(n, static_cast<uint16_t>(value + 2));
    return veltrane::zil_image_callback(internals(handle).sensorRecord.get(), imageType, profiles,
                                        width, vertical, horizontal, zmap.data(), intensity.data(),
                                        thickness.data(), 0.0f);
}

// A message from SR_API, on the virtual sensor's thread.
inline void sendMessage(veltrane_sensor *handle, int32_t type, int32_t subType, const char *text) {
    int32_t result = 0;
    ASSERT_EQ(SRSim_SendMessage(addressOf(handle).c_str(), type, subType, 0, text, &result),
              SRSIM_OK)
        << SRSim_LastError();
}

// Polls `condition` (a generous bound: only a broken library reaches it).
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 30000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The standard output of the library goes nowhere while it lives, unless
// the test fails (the failure messages are in it too).
class QuietLog {
public:
    QuietLog() { ::testing::internal::CaptureStdout(); }
    ~QuietLog() {
        const std::string captured = ::testing::internal::GetCapturedStdout();
        if (::testing::Test::HasFailure()) std::fputs(captured.c_str(), stdout);
    }
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;
};

}  // namespace interface_support
