// Record assignment, the registry lookup and clearing while packets arrive,
// on the real callbacks (the virtual sensor provides the filters).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "callbacks.hpp"
#include "fatal_error.hpp"
#include "sensor.hpp"
#include "veltrane.h"
#include "vendor_session.hpp"

using veltrane::Sensor;
using veltrane::VendorSession;

namespace {

// The C handle is taken to be the address of the Sensor itself, so pass only handles that came
// from sensor_create. The reference owns nothing and can go stale once the manager is freed.
Sensor &internals(veltrane_sensor *handle) { return *reinterpret_cast<Sensor *>(handle); }

// Sensors of one manager of their own, registered as sensor_create does;
// freeing the manager at the end destroys them.
class RegisteredSensors {
public:
    RegisteredSensors() : manager_(sensor_manager_create()) {}
    ~RegisteredSensors() { free_sensor_manager(manager_); }
    // A copy would free the same manager a second time in its destructor.
    RegisteredSensors(const RegisteredSensors &) = delete;
    RegisteredSensors &operator=(const RegisteredSensors &) = delete;

    Sensor &add(const char *name) {
        veltrane_sensor *handle = sensor_create(manager_, name, 0, "127.0.0.1", 40);
        EXPECT_NE(handle, nullptr);
        return internals(handle);
    }
    veltrane_sensor_manager *manager() const { return manager_; }

private:
    veltrane_sensor_manager *manager_;
};

// Sends one packet by calling the image callback directly on the caller's thread, with the first
// block filled with `value`. Only the record pointer names the sensor, so the callback has to find
// it through the registry. The callback's own result comes back: 0 when the packet was taken, -1
// once the sensor has left the registry.
int32_t deliver(Sensor &sensor, int32_t profiles, int32_t width, uint16_t value,
                int32_t imageType = 1) {
    std::vector<uint16_t> block(static_cast<std::size_t>(profiles) * width, value);
    std::vector<uint16_t> other(block.size(), 0);
    return veltrane::pil_image_callback(sensor.sensorRecord.get(), imageType, 0, profiles, width,
                                        block.data(), other.data(), other.data(), 0, nullptr);
}

// One row of the table below: `expected` is set on the sensor, then `packets` packets of
// `packetProfiles` profiles each arrive. `fullImages` is what fullImageCount() must return after
// the last one.
struct AssignmentCase {
    uint32_t expected;
    int32_t packetProfiles;
    int packets;
    std::vector<int32_t> assigned;  // assignedProfiles per record, oldest first
    int32_t fullImages;
};

class RecordAssignment : public ::testing::TestWithParam<AssignmentCase> {};

}  // namespace

TEST_P(RecordAssignment, PacketsJoinTheNewestRecordWhileItLacksProfiles) {
    const AssignmentCase &c = GetParam();
    RegisteredSensors registered;
    Sensor &sensor = registered.add("assign");
    sensor.numberOfExpectedProfiles = c.expected;
    for (int i = 0; i < c.packets; ++i) ASSERT_EQ(deliver(sensor, c.packetProfiles, 4, 7), 0);
    std::vector<int32_t> assigned;
    uint64_t sequence = 0;
    for (const auto &record : sensor.images().records()) {
        assigned.push_back(record->assignedProfiles);
        // The height is the expected count, not the assigned one: packets of 30 against 100 leave
        // a record with 120 assigned and a height of 100.
        EXPECT_EQ(record->height, static_cast<int32_t>(c.expected));
        EXPECT_EQ(record->width, 4);
        EXPECT_EQ(record->sequence, ++sequence);
    }
    EXPECT_EQ(assigned, c.assigned);
    EXPECT_EQ(sensor.images().fullImageCount(), c.fullImages);
    EXPECT_EQ(sensor.state.packetCount.load(), c.packets);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, RecordAssignment,
    ::testing::Values(
        AssignmentCase{100, 25, 4, {100}, 1}, AssignmentCase{100, 25, 5, {100, 25}, 1},
        AssignmentCase{100, 30, 4, {120}, 0}, AssignmentCase{100, 30, 5, {120, 30}, 1},
        AssignmentCase{100, 150, 2, {150, 150}, 1},  // too many values: never complete
        // No expected count: every packet starts its own record.
        AssignmentCase{0, 10, 3, {10, 10, 10}, 2}));

TEST(RecordAssignment, RaisedExpectedCountReopensTheNewestRecord) {
    RegisteredSensors registered;
    Sensor &sensor = registered.add("raise");
    sensor.numberOfExpectedProfiles = 10;
    deliver(sensor, 10, 4, 1);
    // The record was full at 10 of 10. With 20 expected it lacks 10 again, so the second packet
    // joins it and one record of 20 remains instead of two.
    sensor.numberOfExpectedProfiles = 20;
    deliver(sensor, 10, 4, 2);
    const auto records = sensor.images().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->assignedProfiles, 20);
}

TEST(RecordAssignment, SequenceNumbersGoOnAcrossClears) {
    RegisteredSensors registered;
    Sensor &sensor = registered.add("sequence");
    sensor.numberOfExpectedProfiles = 2;
    deliver(sensor, 2, 4, 1);
    deliver(sensor, 2, 4, 1);
    sensor.clearImageData();
    deliver(sensor, 2, 4, 1);
    const auto records = sensor.images().records();
    ASSERT_EQ(records.size(), 1u);
    // Each packet of 2 fills a record of its own, so the first two take numbers 1 and 2. Clearing
    // drops those records without resetting the counter.
    EXPECT_EQ(records[0]->sequence, 3u);
}

TEST(SensorLookup, FindsRegisteredRecordsOnlyAndNeverADetachedOne) {
    RegisteredSensors registered;
    Sensor &first = registered.add("first");
    Sensor &second = registered.add("second");
    VendorSession &session = VendorSession::instance();
    EXPECT_EQ(session.findSensor(second.sensorRecord.get()).get(), &second);
    // A record that no sensor owns must give a null result.
    SRSensorRecord stranger{};
    EXPECT_EQ(session.findSensor(&stranger), nullptr);
    // This packet leaves the single image that the last check counts; the one rejected after
    // detaching must add none.
    EXPECT_EQ(deliver(first, 1, 4, 1), 0);

    // A fatal report ends the session: the sensors leave the registry.
    ::testing::internal::CaptureStdout();
    // The report writes its line and then throws, so the capture has to start before the call and
    // is read after the exception.
    EXPECT_THROW(veltrane::report_fatal_error("lookup test"), veltrane::FatalErrorException);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FATAL: lookup test\n");
    EXPECT_TRUE(first.isDetached());
    EXPECT_EQ(session.findSensor(first.sensorRecord.get()), nullptr);
    EXPECT_EQ(deliver(first, 1, 4, 1), -1);
    // The handle stays valid after it left the registry.
    EXPECT_EQ(first.images().size(), 1u);
}

TEST(ImageStore, ClearingWhilePacketsArriveIsSafe) {
    RegisteredSensors registered;
    Sensor &sensor = registered.add("clear");
    sensor.numberOfExpectedProfiles = 50;
    constexpr int32_t kWidth = 32;
    std::atomic<bool> stop{false};
    std::atomic<int> unhandled{0};
    std::thread producer([&] {
        // Values run from 1 to 1000 and wrap (1000 % 1000 + 1 = 1), so 0 is never sent. A zero
        // read back would be memory that no packet had filled.
        for (uint16_t value = 1; !stop.load(); value = static_cast<uint16_t>(value % 1000 + 1)) {
            if (deliver(sensor, 10, kWidth, value) != 0) unhandled.fetch_add(1);
        }
    });
    // One complete image: 50 profiles of 32 values make 1600, filled by five packets of 10
    // profiles.
    std::vector<uint16_t> buffer(50 * kWidth);
    for (int round = 0; round < 2000; ++round) {
        // Null while no image is complete; the round then only clears. The pointer is used only
        // before this thread's own clear, so just the producer runs alongside the copy.
        if (veltrane::SensorImageData *image = sensor.images().handOutNewestComplete()) {
            ASSERT_EQ(image->profile.copyTo(buffer.data(), static_cast<int32_t>(buffer.size())),
                      static_cast<int32_t>(buffer.size()));
            for (uint16_t v : buffer) ASSERT_TRUE(v >= 1 && v <= 1000);
        }
        sensor.clearImageData();
    }
    stop = true;
    // Joined before the counter is read and before the locals the thread captured by reference go
    // away.
    producer.join();
    EXPECT_EQ(unhandled.load(), 0);
}

TEST(SensorRecord, FieldsAreCutToFitAndCarryTheUnknownCommandCallback) {
    const std::string longName(300, 'n');
    // Built directly, without a manager. The 300-character name is cut to 259 and the 18-character
    // address to its first 16, which is why the expected address ends in a dot.
    Sensor sensor(longName.c_str(), 7, "192.168.100.200.77", 40);
    const SRSensorRecord &record = *sensor.sensorRecord;
    EXPECT_EQ(record.index, 7);
    EXPECT_EQ(std::string(record.name), std::string(259, 'n'));
    EXPECT_EQ(std::string(record.ipAddress), "192.168.100.200.");
    EXPECT_EQ(record.port, 40);
    ASSERT_NE(record.unknownCommandCallback, nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(record.unknownCommandCallback(sensor.sensorRecord.get()), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "unknown command received for sensor: " + std::string(259, 'n') + "\n");
}

TEST(SensorLookup, RegistryChangesWhileCallbacksSearchIt) {
    RegisteredSensors registered;
    Sensor &delivering = registered.add("busy");
    delivering.numberOfExpectedProfiles = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> handled{0};
    std::thread vendor([&] {
        while (!stop.load()) {
            if (deliver(delivering, 4, 8, 3) == 0) handled.fetch_add(1);
            // Clearing after each delivery keeps the store from growing for as long as the loop
            // spins.
            delivering.clearImageData();
        }
    });
    // Deliveries run before the registry changes, so that the changes below
    // overlap searches however the threads are scheduled.
    while (handled.load() == 0) std::this_thread::yield();
    // Sensors of a second manager join and all leave with it while the
    // callbacks search.
    std::vector<const SRSensorRecord *> joined;
    {
        // Leaving this block frees the second manager, so its 300 sensors go while the vendor
        // thread is still searching.
        RegisteredSensors joining;
        for (int i = 0; i < 300; ++i) joined.push_back(joining.add("joining").sensorRecord.get());
    }
    stop = true;
    vendor.join();
    EXPECT_GT(handled.load(), 0);
    for (const SRSensorRecord *record : joined) {
        // These records went with their manager, so the pointers serve only as lookup keys and
        // must not be dereferenced here.
        EXPECT_EQ(VendorSession::instance().findSensor(record), nullptr);
    }
    EXPECT_EQ(deliver(delivering, 4, 8, 3), 0);  // the other manager's sensor stays
}
