// Three virtual sensors deliver on their own threads while one caller
// thread per sensor waits, counts, fetches and clears; the manager is
// created and freed around every round. Counts, not times: after each round
// every packet and profile the virtual sensor delivered is found in the
// records the bridge stored or the caller cleared.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SR_API.h"
#include "stress_support.hpp"

namespace {

using Plane = veltrane::ImagePlane veltrane::SensorImageData::*;

constexpr int kRounds = 100;
constexpr int kCyclesPerRound = 20;
constexpr int32_t kProfiles = 100;
constexpr int32_t kWidth = 64;
constexpr int32_t kGenerousWaitMs = 60000;  // a bound against hangs only

// One sensor of the round: what it acquires and in which packets.
struct SensorPlan {
    const char *name;
    const char *parameterSet;
    int32_t acquisitionType;
    int32_t packetSize;  // 0: one packet per image
    Plane mainPlane;
    Plane secondPlane;  // the other block its image type carries
};

// Fast and narrow: a short exposure over 16 imager rows allows about 60,000
// profiles a second, some 600 images of 100 x 64 values per sensor.
constexpr char kProfileOnly[] =
    "[acquisition]\nprofile_image_type = 1\nprofile_rate = 1000000\n"
    "[roi]\norigin_x = 992\nwidth = 64\nheight = 16\n[exposure]\ntime_us = 5\n";
constexpr char kProfileIntensity[] =
    "[acquisition]\nprofile_image_type = 9\nprofile_rate = 1000000\n"
    "[roi]\norigin_x = 100\nwidth = 64\nheight = 16\n[exposure]\ntime_us = 5\n[scene]\nseed = "
    "3\nshape = \"dome\"\n";
constexpr char kZmapIntensity[] =
    "[acquisition]\nzmap_image_type = 11\nprofile_rate = 1000000\n"
    "[roi]\norigin_x = 1500\nwidth = 64\nheight = 16\n[exposure]\ntime_us = 5\n[scene]\nseed = "
    "9\nshape = \"steps\"\n";

const SensorPlan kPlans[] = {
    {"stress-profile", kProfileOnly, SR_ACQ_PROFILE, 25, &veltrane::SensorImageData::profile,
     nullptr},
    {"stress-profile-intensity", kProfileIntensity, SR_ACQ_PROFILE, 0,
     &veltrane::SensorImageData::profile, &veltrane::SensorImageData::intensity},
    // 40 + 40 + 20: the last packet of every image is short.
    {"stress-zmap", kZmapIntensity, SR_ACQ_ZMAP, 40, &veltrane::SensorImageData::zmap,
     &veltrane::SensorImageData::intensityZmap},
};
constexpr int kSensors = static_cast<int>(std::size(kPlans));

using Row = std::vector<uint16_t>;

// The rows of the first image a sensor handed out. Every image of an
// acquisition carries the same values; records cut by a clear in the middle
// of an image hold the same rows shifted, never other values.
struct Reference {
    std::vector<uint16_t> image;
    std::set<Row> rows;
};

std::vector<uint16_t> fetch(veltrane_image *image, const SensorPlan &plan) {
    std::vector<uint16_t> values(static_cast<std::size_t>(kWidth) * kProfiles);
    const auto count = static_cast<int32_t>(values.size());
    const int32_t copied = plan.acquisitionType == SR_ACQ_ZMAP
                               ? fill_zmap_raw_data(image, values.data(), count)
                               : fill_profile_raw_data(image, values.data(), count);
    EXPECT_EQ(copied, count);
    return values;
}

void checkAgainst(Reference &reference, const std::vector<uint16_t> &values,
                  const SensorPlan &plan) {
    if (reference.image.empty()) {
        reference.image = values;
        for (int32_t row = 0; row < kProfiles; ++row) {
            reference.rows.emplace(values.begin() + row * kWidth,
                                   values.begin() + (row + 1) * kWidth);
        }
        return;
    }
    if (plan.packetSize == 0) {
        // One packet per image: records stay aligned with the images.
        EXPECT_EQ(values, reference.image) << plan.name;
        return;
    }
    for (int32_t row = 0; row < kProfiles; ++row) {
        const Row got(values.begin() + row * kWidth, values.begin() + (row + 1) * kWidth);
        if (!reference.rows.count(got)) {
            ADD_FAILURE() << plan.name << ": row " << row << " is no row of the delivered images";
            return;
        }
    }
}

// The caller's side for one sensor: wait, count, fetch, copy, clear.
void runCycles(veltrane_sensor *sensor, const SensorPlan &plan, Reference &reference,
               stress::StoreAccount &account) {
    for (int cycle = 0; cycle < kCyclesPerRound; ++cycle) {
        ASSERT_EQ(sensor_wait_for_acquisition_cycle(sensor, 1, kGenerousWaitMs, 1), 0);
        ASSERT_EQ(stress::takeBridgeFailure(), "") << plan.name;
        EXPECT_GE(sensor_get_full_image_count(sensor), 1);
        veltrane_image *image = sensor_get_last_image_data(sensor);
        ASSERT_NE(image, nullptr) << plan.name;
        int32_t width = 0, height = 0;
        get_full_image_size(image, &width, &height);
        ASSERT_EQ(width, kWidth);
        ASSERT_EQ(height, kProfiles);
        checkAgainst(reference, fetch(image, plan), plan);

        veltrane_image *header = sensor_allocate_last_image_data(sensor);
        ASSERT_NE(header, nullptr);
        uint16_t probe = 0;
        EXPECT_EQ(fill_profile_raw_data(header, &probe, 1), 0);  // a header has no values
        deallocate_sensor_image_data(header);

        account.clearKeeping(sensor);
    }
}

std::string addressOf(int round, int sensor) {
    return "10.1." + std::to_string(round) + "." + std::to_string(10 + sensor);
}

veltrane_sensor *prepare(veltrane_sensor_manager *manager, const SensorPlan &plan,
                         const std::string &address, const std::string &parameterSet) {
    veltrane_sensor *sensor = sensor_create(manager, plan.name, 0, address.c_str(), 40);
    EXPECT_NE(sensor, nullptr);
    if (sensor == nullptr) return nullptr;
    EXPECT_EQ(sensor_try_connect(sensor, 5), 0);
    sensor_load_parameters_from_file(sensor, parameterSet.c_str());
    EXPECT_EQ(stress::takeBridgeFailure(), "") << plan.name;
    sensor_configure_3d_image_acquisition(sensor, kProfiles, plan.acquisitionType);
    EXPECT_EQ(stress::takeBridgeFailure(), "") << plan.name;
    // The configuration asks for whole images per packet; smaller packets
    // make records that fill over several callbacks.
    EXPECT_EQ(SR_API_SetPacketSize(stress::internals(sensor).sensorRecord.get(), plan.packetSize),
              0);
    sensor_apply_parameter_set(sensor);
    EXPECT_EQ(stress::takeBridgeFailure(), "") << plan.name;
    return sensor;
}

TEST(StressThreeSensors, EveryDeliveredPacketIsStoredOrClearedOverHundredRounds) {
    stress::ScratchFolder folder("corvane-stress");
    std::vector<std::string> parameterSets;
    for (const SensorPlan &plan : kPlans) {
        parameterSets.push_back(folder.write(std::string(plan.name) + ".toml", plan.parameterSet));
    }
    Reference references[kSensors];
    uint64_t packetsInAll = 0;
    uint64_t profilesInAll = 0;
    stress::SilencedLog silenced;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        veltrane_sensor_manager *manager = sensor_manager_create();
        ASSERT_NE(manager, nullptr) << stress::takeBridgeFailure();

        veltrane_sensor *sensors[kSensors] = {};
        SRSimStats before[kSensors] = {};
        for (int i = 0; i < kSensors; ++i) {
            sensors[i] = prepare(manager, kPlans[i], addressOf(round, i), parameterSets[i]);
            ASSERT_NE(sensors[i], nullptr);
            before[i] = stress::simStats(addressOf(round, i));
        }
        for (veltrane_sensor *sensor : sensors) {
            sensor_start_acquisition(sensor);
            ASSERT_EQ(stress::takeBridgeFailure(), "");
        }

        stress::StoreAccount accounts[kSensors];
        {
            std::vector<std::thread> callers;
            for (int i = 0; i < kSensors; ++i) {
                callers.emplace_back(runCycles, sensors[i], std::cref(kPlans[i]),
                                     std::ref(references[i]), std::ref(accounts[i]));
            }
            for (std::thread &caller : callers) caller.join();
        }

        for (int i = 0; i < kSensors; ++i) {
            // After the stop no callback runs: the counts are final.
            sensor_stop_acquisition(sensors[i]);
            ASSERT_EQ(stress::takeBridgeFailure(), "");
            const SRSimStats after = stress::simStats(addressOf(round, i));
            const uint64_t packets = after.packets_delivered - before[i].packets_delivered;
            const uint64_t profiles = after.profiles_delivered - before[i].profiles_delivered;
            EXPECT_EQ(after.packets_dropped, before[i].packets_dropped);
            EXPECT_EQ(static_cast<uint64_t>(stress::internals(sensors[i]).state.packetCount.load()),
                      packets)
                << kPlans[i].name;
            EXPECT_EQ(accounts[i].values(sensors[i], kPlans[i].mainPlane),
                      static_cast<int64_t>(profiles) * kWidth)
                << kPlans[i].name;
            if (kPlans[i].secondPlane != nullptr) {
                EXPECT_EQ(accounts[i].values(sensors[i], kPlans[i].secondPlane),
                          static_cast<int64_t>(profiles) * kWidth)
                    << kPlans[i].name;
            }
            EXPECT_GE(profiles, static_cast<uint64_t>(kCyclesPerRound * kProfiles));
            packetsInAll += packets;
            profilesInAll += profiles;
        }
        for (veltrane_sensor *sensor : sensors) sensor_disconnect(sensor);
        free_sensor_manager(manager);
        ASSERT_EQ(stress::takeBridgeFailure(), "");
        if (HasFailure()) break;  // one round's report is enough
    }
    RecordProperty("packets_delivered", std::to_string(packetsInAll));
    std::cerr << "delivered and accounted for: " << packetsInAll << " packets, " << profilesInAll
              << " profiles\n";
}

// A fatal report (a wait that times out) on one caller thread while all
// three sensors deliver: the report stops and disconnects every sensor and
// empties the registry under running callbacks; the next manager works.
TEST(StressThreeSensors, FatalReportWhileDeliveringLeavesNothingRunning) {
    stress::ScratchFolder folder("corvane-stress-fatal");
    std::vector<std::string> parameterSets;
    for (const SensorPlan &plan : kPlans) {
        parameterSets.push_back(folder.write(std::string(plan.name) + ".toml", plan.parameterSet));
    }
    stress::SilencedLog silenced;
    constexpr int kFatalRounds = 20;
    for (int round = 0; round < kFatalRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        veltrane_sensor_manager *manager = sensor_manager_create();
        ASSERT_NE(manager, nullptr) << stress::takeBridgeFailure();
        veltrane_sensor *sensors[kSensors] = {};
        for (int i = 0; i < kSensors; ++i) {
            const std::string address = addressOf(200 + round, i);
            sensors[i] = prepare(manager, kPlans[i], address, parameterSets[i]);
            ASSERT_NE(sensors[i], nullptr);
            sensor_start_acquisition(sensors[i]);
        }
        const int failing = round % kSensors;
        std::string failure;
        std::thread caller([&] {
            // A time-out not above the step never looks: always the report.
            sensor_wait_for_acquisition_cycle(sensors[failing], 1, 1, 1);
            failure = stress::takeBridgeFailure();
        });
        for (int i = 0; i < kSensors; ++i) {
            if (i != failing) (void)sensor_get_full_image_count(sensors[i]);
        }
        caller.join();
        EXPECT_EQ(failure, "failure kind 1: FATAL: FAIL: Acquisition timeout reached!");
        for (int i = 0; i < kSensors; ++i) {
            const SRSimStats stats = stress::simStats(addressOf(200 + round, i));
            EXPECT_FALSE(stats.acquiring) << kPlans[i].name;
            EXPECT_FALSE(stats.connected) << kPlans[i].name;
        }
        free_sensor_manager(manager);
        EXPECT_EQ(stress::takeBridgeFailure(), "");
        if (HasFailure()) break;
    }
}

}  // namespace
