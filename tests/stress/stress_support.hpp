// Helpers of the stress and soak tests: a silenced bridge log, parameter-set
// files in a scratch folder, the virtual sensor's counters, and the image
// store accounting that keeps every record the caller cleared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "image_record.hpp"
#include "sensor.hpp"
#include "sr_sim_control.h"
#include "veltrane.h"

namespace stress {

// Sends std::cout to nowhere while it lives: the bridge logs a line or two
// per packet, which would make the test logs huge. Install it before the
// first SR_API thread exists and drop it after the last one is joined.
class SilencedLog {
public:
    SilencedLog();
    ~SilencedLog();
    SilencedLog(const SilencedLog &) = delete;
    SilencedLog &operator=(const SilencedLog &) = delete;

private:
    class NullBuffer : public std::streambuf {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
    };
    NullBuffer null_;
    std::streambuf *previous_;
};

// A folder under the system's temporary folder, removed with its files.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    // Writes `text` to a file of that name in the folder; returns its path.
    std::string write(const std::string &name, const std::string &text) const;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The calling thread's bridge failure as text ("" when there was none).
std::string takeBridgeFailure();

// Counters of the virtual sensor at `address`; fails the test when unknown.
SRSimStats simStats(const std::string &address);

veltrane::Sensor &internals(veltrane_sensor *handle);

// Everything one sensor's store held: the records the caller cleared (kept
// alive here, so that packets still being appended to them are counted) and
// the records still stored. Counted only once no callback runs any more.
class StoreAccount {
public:
    // Clears the sensor's store (as sensor_clear_image_data does), keeping
    // its records.
    void clearKeeping(veltrane_sensor *handle);
    // Values in `plane` of every record cleared so far and still stored.
    int64_t values(veltrane_sensor *handle, veltrane::ImagePlane veltrane::SensorImageData::*plane);
    std::size_t clearedRecords() const { return cleared_.size(); }

private:
    std::vector<std::shared_ptr<veltrane::SensorImageData>> cleared_;
};

}  // namespace stress
