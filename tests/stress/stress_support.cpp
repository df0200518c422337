/*
 * Backs the stress tests with scoped helpers and bridge-side checks. The log and folder helpers
 * undo their effect on destruction, so their scope must enclose the work that needs them. The
 * store accounting moves records out of a sensor, then adds them to those still stored.
 */
#include "stress_support.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <system_error>

#include <gtest/gtest.h>

namespace stress {

// rdbuf returns the buffer it replaces; null_ is declared before previous_, so it exists by then.
SilencedLog::SilencedLog() : previous_(std::cout.rdbuf(&null_)) {}

// Runs before null_ is destroyed, so std::cout never points at a dead buffer.
SilencedLog::~SilencedLog() { std::cout.rdbuf(previous_); }

ScratchFolder::ScratchFolder(const std::string &prefix) {
    // The clock tells processes apart, the serial folders of one process.
    static std::atomic<int> serial{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() /
            (prefix + "-" + std::to_string(stamp) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    // With an error code, a failed removal cannot throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ScratchFolder::write(const std::string &name, const std::string &text) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out << text;
    // Closing flushes, so a late write error shows in the check below.
    out.close();
    EXPECT_TRUE(out) << "cannot write " << file;
    return file.string();
}

std::string takeBridgeFailure() {
    char text[4096] = {};
    const int32_t kind = veltrane_take_last_error(text, sizeof text);
    if (kind == VELTRANE_ERROR_NONE) return {};
    // Tests compare this whole string, for example "failure kind 1: FATAL: ...".
    return "failure kind " + std::to_string(kind) + ": " + text;
}

SRSimStats simStats(const std::string &address) {
    SRSimStats stats{};
    const int32_t code = SRSim_GetStats(address.c_str(), &stats);
    EXPECT_EQ(code, SRSIM_OK) << SRSim_LastError();
    return stats;
}

veltrane::Sensor &internals(veltrane_sensor *handle) {
    return *reinterpret_cast<veltrane::Sensor *>(handle);
}

void StoreAccount::clearKeeping(veltrane_sensor *handle) {
    // The store's own clear, which hands the records over in the same step,
    // so no record can join the store between the copy and the clear.
    std::vector<std::shared_ptr<veltrane::SensorImageData>> taken =
        internals(handle).images().takeRecords();
    cleared_.insert(cleared_.end(), taken.begin(), taken.end());
}

// The member pointer picks the plane: 100 profiles of width 64 add 6,400, whichever list holds
// them.
int64_t StoreAccount::values(veltrane_sensor *handle,
                             veltrane::ImagePlane veltrane::SensorImageData::*plane) {
    int64_t total = 0;
    for (const auto &record : cleared_) total += ((*record).*plane).valueCount();
    for (const auto &record : internals(handle).images().records()) {
        total += ((*record).*plane).valueCount();
    }
    return total;
}

}  // namespace stress
