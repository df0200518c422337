// The sequence-numbered interface through the C functions: the woken record
// wait and each way it ends, counted references that outlive clears and
// drops, the record limit, the counters and the records' metadata.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "c_interface_support.hpp"

using namespace interface_support;

namespace {

constexpr int32_t kWidth = 8;
// The tests mostly tell the sensor to expect this many profiles, so one packet of this height
// completes a record and a smaller one leaves it open.
constexpr int32_t kProfiles = 4;
constexpr int32_t kProfileType = 1;     // profile plane only
constexpr int32_t kThreePlaneType = 3;  // profile, intensity, laser line thickness
constexpr int32_t kNeverCompleteType = 99;
constexpr int32_t kNoTimeLimit = -1;

// A complete single-plane profile record of `value`s.
void deliverRecord(veltrane_sensor *sensor, uint16_t value) {
    // A failed ASSERT returns from this helper only; the calling test runs on and fails at its own
    // checks.
    ASSERT_EQ(deliverProfile(sensor, kProfileType, kProfiles, kWidth, value), 0);
}

veltrane_sensor_counters countersOf(veltrane_sensor *sensor) {
    veltrane_sensor_counters counters{};
    // The size has to be set before the call, because the library fills only the fields that it
    // covers and refuses a size that is too small.
    counters.size = sizeof counters;
    EXPECT_EQ(veltrane_sensor_get_counters(sensor, &counters), VELTRANE_STATUS_OK);
    return counters;
}

veltrane_record_info infoOf(const veltrane_record *record) {
    veltrane_record_info info{};
    info.size = sizeof info;
    EXPECT_EQ(veltrane_record_get_info(record, &info), VELTRANE_STATUS_OK);
    return info;
}

// A plane's values, uint16 each.
std::vector<uint16_t> planeOf(const veltrane_record *record, int32_t plane) {
    veltrane_record_info info = infoOf(record);
    // A plane the record does not have reports 0 values. The vector is then empty and the fill
    // gets a size of 0, which it accepts even with a null buffer.
    std::vector<uint16_t> values(static_cast<std::size_t>(info.plane_values[plane]));
    // Starting at -1 shows a fill that reports success without setting the count, which an initial
    // 0 would hide for empty planes.
    int64_t copied = -1;
    EXPECT_EQ(veltrane_record_fill(record, plane, values.data(),
                                   static_cast<int64_t>(values.size() * sizeof(uint16_t)), &copied),
              VELTRANE_STATUS_OK);
    EXPECT_EQ(copied, static_cast<int64_t>(values.size()));
    return values;
}

struct WaitResult {
    int32_t status = -1;
    uint64_t sequence = 0;
};

// A wait without time limit on a thread of its own.
std::future<WaitResult> waitInBackground(veltrane_sensor *sensor, uint64_t after = 0,
                                         int32_t count = 1) {
    // The values are captured by copy because this function returns while the wait still runs. The
    // explicit launch policy starts a thread at once; a deferred task would not begin until get(),
    // and the tests could not end it from outside.
    return std::async(std::launch::async, [=] {
        WaitResult result;
        result.status =
            veltrane_sensor_wait_for_record(sensor, after, count, kNoTimeLimit, &result.sequence);
        return result;
    });
}

// Once the wait runs (an ending counts only for waits begun before it),
// `action` ends it.
WaitResult endWith(veltrane_sensor *sensor, std::future<WaitResult> &waiting,
                   const std::function<void()> &action) {
    // The count must be exactly 1, so this helper suits a sensor with a single wait running.
    // Acting earlier could put the ending before the wait, which would then run on without limit.
    if (!eventually([&] { return countersOf(sensor).waits_running == 1; })) {
        ADD_FAILURE() << "the wait never began";
        // Returning would destroy the future, whose destructor joins the thread and would hang the
        // whole test program.
        std::abort();  // the waiting thread cannot be left behind
    }
    action();
    if (waiting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the wait never ended";
        std::abort();
    }
    return waiting.get();
}

}  // namespace

TEST(RecordWait, EveryWaitIsWokenByAPacketFromAnotherThread) {
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    // No time limit: only a wake-up can end them.
    constexpr int kWaits = 8;
    std::vector<std::future<WaitResult>> waits;
    for (int i = 0; i < kWaits; ++i) waits.push_back(waitInBackground(sensor));
    // A record delivered too early would be found by a late wait without any wake-up, so all eight
    // have to be running before the packet arrives.
    ASSERT_TRUE(eventually([&] { return countersOf(sensor).waits_running == kWaits; }));
    std::thread([&] { deliverRecord(sensor, 7); }).join();
    for (auto &waiting : waits) {
        const WaitResult result = waiting.get();
        EXPECT_EQ(result.status, VELTRANE_STATUS_OK);
        // The waits all get the same number: finding a record does not use it up.
        EXPECT_EQ(result.sequence, 1u);
    }
}

TEST(RecordWait, FindsTheNthCompleteRecordAfterASequenceNumber) {
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    for (uint16_t value = 1; value <= 3; ++value) deliverRecord(sensor, value);
    // One of four profiles opens the record and gives it its number, but does not complete it.
    ASSERT_EQ(deliverProfile(sensor, kProfileType, 1, kWidth, 4), 0);  // 4 begins, incomplete

    // The count is taken among the complete records with a number above `after`. After 1 with
    // count 2 passes over record 2 and returns 3; after 2 with count 2 finds only record 3 and has
    // to time out.
    struct Case {
        uint64_t after;
        int32_t count;
        int32_t status;
        uint64_t sequence;
    };
    const Case cases[] = {
        {0, 1, VELTRANE_STATUS_OK, 1},
        {0, 2, VELTRANE_STATUS_OK, 2},
        {1, 2, VELTRANE_STATUS_OK, 3},
        {2, 2, VELTRANE_STATUS_TIMED_OUT, 0},
        {3, 1, VELTRANE_STATUS_TIMED_OUT, 0},  // 4 is not complete
        {0, 0, VELTRANE_STATUS_INVALID_ARGUMENT, 0},
    };
    for (const Case &c : cases) {
        uint64_t sequence = 0;
        // A limit of 0 asks for an answer at once. The sequence starts at 0 and must still be 0
        // when the wait finds nothing.
        EXPECT_EQ(veltrane_sensor_wait_for_record(sensor, c.after, c.count, 0, &sequence), c.status)
            << "after " << c.after << " count " << c.count;
        EXPECT_EQ(sequence, c.sequence);
    }
    // The three missing profiles join record 4, so it is found under the number it got when it was
    // opened.
    ASSERT_EQ(deliverProfile(sensor, kProfileType, 3, kWidth, 4), 0);
    uint64_t sequence = 0;
    EXPECT_EQ(veltrane_sensor_wait_for_record(sensor, 3, 1, 0, &sequence), VELTRANE_STATUS_OK);
    EXPECT_EQ(sequence, 4u);
    // Cleared records are not waited for; new ones go on with the numbers.
    sensor_clear_image_data(sensor);
    EXPECT_EQ(veltrane_sensor_wait_for_record(sensor, 0, 1, 0, nullptr), VELTRANE_STATUS_TIMED_OUT);
    deliverRecord(sensor, 5);
    EXPECT_EQ(veltrane_sensor_wait_for_record(sensor, 0, 1, 0, &sequence), VELTRANE_STATUS_OK);
    // The clear removes the records but does not restart the numbering, so a caller may keep its
    // last number across it.
    EXPECT_EQ(sequence, 5u);
}

TEST(RecordWait, TimesOutAfterItsTime) {
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    // The clock is read before the call, so the measured time includes the whole wait. Only a
    // lower bound is checked, because a busy machine may take longer to return.
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(veltrane_sensor_wait_for_record(sensor, 0, 1, 50, nullptr),
              VELTRANE_STATUS_TIMED_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(50));
}

// Each case pairs an action with the status it must produce. The name becomes the suffix of the
// generated test.
struct EndingCase {
    const char *name;
    int32_t status;
    // Ends the wait on `sensor` (connected) of `manager`; may run several times.
    std::function<void(Manager &, veltrane_sensor *)> action;
};

class RecordWaitEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(RecordWaitEnding, EndsTheWaitWithItsStatusAndNoReport) {
    const EndingCase &c = GetParam();
    QuietLog quiet;
    Manager keeper;  // SR_API stays up when the sensor's own manager goes
    auto manager = std::make_unique<Manager>();
    veltrane_sensor *sensor = manager->connected();
    // connected() takes no profile count, so it is set by hand. No packet is delivered here, which
    // leaves the action as the only thing that can end the wait.
    internals(sensor).numberOfExpectedProfiles = kProfiles;
    // Emptying the journal first limits the later search for SR_API_Exit to the calls made while
    // the wait was being ended.
    SRSim_ClearJournal();
    std::future<WaitResult> waiting = waitInBackground(sensor);
    const WaitResult result = endWith(sensor, waiting, [&] { c.action(*manager, sensor); });
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.sequence, 0u);
    // Once the manager is freed its sensor may no longer be asked for counters, so the check is
    // left out for that case.
    if (manager->handle() != nullptr) {
        EXPECT_EQ(countersOf(sensor).waits_running, 0u);
    }
    EXPECT_EQ(journal().find("SR_API_Exit"), std::string::npos);
    // SR_API stays usable.
    EXPECT_NE(keeper.connected(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RecordWaitEnding,
    ::testing::Values(
        EndingCase{"stop", VELTRANE_STATUS_STOPPED,
                   [](Manager &, veltrane_sensor *s) { veltrane_sensor_stop_acquisition(s); }},
        EndingCase{"disconnect", VELTRANE_STATUS_DISCONNECTED,
                   [](Manager &, veltrane_sensor *s) { veltrane_sensor_disconnect(s); }},
        EndingCase{"connection_lost", VELTRANE_STATUS_CONNECTION_LOST,
                   [](Manager &, veltrane_sensor *s) {
                       sendMessage(s, SR_MSG_CONNECTION_STATUS, 0, "gone");
                   }},
        EndingCase{"cancel", VELTRANE_STATUS_CANCELLED,
                   [](Manager &, veltrane_sensor *s) { veltrane_sensor_cancel_waits(s); }},
        EndingCase{
            "error_message", VELTRANE_STATUS_SENSOR_ERROR,
            [](Manager &, veltrane_sensor *s) { sendMessage(s, SR_MSG_ERROR, 4, "laser hot"); }},
        EndingCase{"manager_freed", VELTRANE_STATUS_SESSION_ENDED,
                   [](Manager &m, veltrane_sensor *) { m.free(); }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RecordWait, AnErrorMessageBeforeTheWaitIsNoEndingOfIt) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    sendMessage(sensor, SR_MSG_ERROR, 1, "earlier");
    // The earlier message is counted, yet the wait reports a time-out and not a sensor error: an
    // error ends only a wait that is already running.
    EXPECT_EQ(veltrane_sensor_wait_for_record(sensor, 0, 1, 0, nullptr), VELTRANE_STATUS_TIMED_OUT);
    EXPECT_EQ(countersOf(sensor).error_messages, 1u);
}

TEST(RecordWait, ARecordFoundWinsOverAnEnding) {
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    deliverRecord(sensor, 1);
    // The record is already there when the waits are cancelled. The wait below has no time limit,
    // so it must look for a record before it thinks of blocking.
    veltrane_sensor_cancel_waits(sensor);
    uint64_t sequence = 0;
    EXPECT_EQ(veltrane_sensor_wait_for_record(sensor, 0, 1, kNoTimeLimit, &sequence),
              VELTRANE_STATUS_OK);
    EXPECT_EQ(sequence, 1u);
}

TEST(RecordWait, EndsAtOnceWhenTheSessionHasEnded) {
    QuietLog quiet;
    Manager keeper;
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    veltrane::Sensor &internal = internals(sensor);
    // The extra reference keeps the sensor object alive after its manager is freed, so that the
    // call below still has a valid sensor to work on.
    std::shared_ptr<veltrane::Sensor> held = internal.shared_from_this();
    manager.free();
    // Also for a wait begun after the end.
    EXPECT_EQ(veltrane_sensor_wait_for_record(sensor, 0, 1, kNoTimeLimit, nullptr),
              VELTRANE_STATUS_SESSION_ENDED);
}

TEST(RecordReference, SurvivesAClearAndFillsEveryPlane) {
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(2);
    // Three bytes for each of the two profiles, numbered from 10 to 15 so that a shifted or
    // shortened copy is noticed.
    std::vector<uint8_t> meta(2 * 3);
    for (std::size_t i = 0; i < meta.size(); ++i) meta[i] = static_cast<uint8_t>(10 + i);
    ASSERT_EQ(deliverProfile(sensor, kThreePlaneType, 2, kWidth, 100, 3, meta.data()), 0);
    veltrane_record *record = nullptr;
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 1, &record), VELTRANE_STATUS_OK);
    ASSERT_NE(record, nullptr);
    sensor_clear_image_data(sensor);
    // A new record with other values follows the clear. If the taken record shared its storage
    // with it, the planes below would show values from 900 up and not from 100.
    deliverProfile(sensor, kThreePlaneType, 2, kWidth, 900);  // the clear's successor

    const std::size_t n = 2 * kWidth;
    EXPECT_EQ(planeOf(record, VELTRANE_PLANE_PROFILE), std::vector<uint16_t>(n, 100));
    EXPECT_EQ(planeOf(record, VELTRANE_PLANE_INTENSITY), std::vector<uint16_t>(n, 101));
    EXPECT_EQ(planeOf(record, VELTRANE_PLANE_LASER_LINE_THICKNESS), std::vector<uint16_t>(n, 102));
    EXPECT_TRUE(planeOf(record, VELTRANE_PLANE_ZMAP).empty());
    // The buffer is four bytes longer than the data. The fill must report the 6 bytes it copied
    // and leave the marker bytes behind them untouched.
    std::vector<uint8_t> metaCopy(meta.size() + 4, 0xEE);
    int64_t copied = 0;
    EXPECT_EQ(veltrane_record_fill(record, VELTRANE_PLANE_META_DATA, metaCopy.data(),
                                   static_cast<int64_t>(metaCopy.size()), &copied),
              VELTRANE_STATUS_OK);
    EXPECT_EQ(copied, static_cast<int64_t>(meta.size()));
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), metaCopy.begin()));
    EXPECT_EQ(metaCopy.back(), 0xEE);

    const veltrane_record_info info = infoOf(record);
    EXPECT_EQ(info.sequence, 1u);
    EXPECT_EQ(info.completion, 1u);
    EXPECT_EQ(info.flags & VELTRANE_RECORD_COMPLETE, VELTRANE_RECORD_COMPLETE);
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.height, 2);
    EXPECT_EQ(info.image_type, kThreePlaneType);
    EXPECT_EQ(info.meta_data_size, 3);
    EXPECT_EQ(info.plane_values[VELTRANE_PLANE_META_DATA], 6);

    // The pointer starts with a value that is not null and is not dereferenced, so the check shows
    // that a refused take sets it to null itself.
    veltrane_record *gone = reinterpret_cast<veltrane_record *>(1);
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 1, &gone), VELTRANE_STATUS_RECORD_CLEARED);
    EXPECT_EQ(gone, nullptr);
    veltrane_record_release(record);
    // Releasing null is allowed, so a caller can release without checking whether the take
    // succeeded.
    veltrane_record_release(nullptr);
}

TEST(RecordReference, ByNumberOrTheNewestComplete) {
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    veltrane_record *record = nullptr;
    // Sequence number 0 asks for the newest complete record, and there is none yet.
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 0, &record), VELTRANE_STATUS_NO_RECORD);
    deliverRecord(sensor, 1);
    deliverRecord(sensor, 2);
    ASSERT_EQ(deliverProfile(sensor, kProfileType, 1, kWidth, 3), 0);  // 3: incomplete

    ASSERT_EQ(veltrane_sensor_take_record(sensor, 0, &record), VELTRANE_STATUS_OK);
    // Record 3 is newer but still open, so number 0 passes it over. Asking for 3 by its number
    // does return it, with the complete flag missing and only the 8 values of its one profile.
    EXPECT_EQ(infoOf(record).sequence, 2u);
    veltrane_record_release(record);
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 3, &record), VELTRANE_STATUS_OK);
    const veltrane_record_info incomplete = infoOf(record);
    EXPECT_EQ(incomplete.flags & VELTRANE_RECORD_COMPLETE, 0u);
    EXPECT_EQ(incomplete.completion, 0u);
    EXPECT_EQ(incomplete.plane_values[VELTRANE_PLANE_PROFILE], kWidth);
    veltrane_record_release(record);
    // A number that has not been given out yet is told apart from a record that was cleared or
    // dropped.
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 4, &record), VELTRANE_STATUS_NO_RECORD);
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 1, nullptr), VELTRANE_STATUS_INVALID_ARGUMENT);
}

TEST(RecordReference, FillTakesWholeValuesAndRefusesBadArguments) {
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    deliverRecord(sensor, 5);
    veltrane_record *record = nullptr;
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 0, &record), VELTRANE_STATUS_OK);
    // The marker value in the fourth place shows whether the fill writes a half value from the
    // seventh byte.
    std::vector<uint16_t> buffer(4, 0xBEEF);
    int64_t copied = -1;
    // 7 bytes hold three whole values.
    EXPECT_EQ(veltrane_record_fill(record, VELTRANE_PLANE_PROFILE, buffer.data(), 7, &copied),
              VELTRANE_STATUS_OK);
    EXPECT_EQ(copied, 3);
    EXPECT_EQ(buffer, (std::vector<uint16_t>{5, 5, 5, 0xBEEF}));
    EXPECT_EQ(veltrane_record_fill(record, VELTRANE_PLANE_COUNT, buffer.data(), 8, &copied),
              VELTRANE_STATUS_INVALID_ARGUMENT);
    // A refused call sets the count to 0, so the 3 of the call before cannot be mistaken for its
    // result.
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(veltrane_record_fill(record, -1, buffer.data(), 8, nullptr),
              VELTRANE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(veltrane_record_fill(record, VELTRANE_PLANE_PROFILE, nullptr, 8, nullptr),
              VELTRANE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(veltrane_record_fill(record, VELTRANE_PLANE_PROFILE, buffer.data(), -2, nullptr),
              VELTRANE_STATUS_INVALID_ARGUMENT);
    // A null buffer is accepted when its size is 0, but refused above with a size of 8.
    EXPECT_EQ(veltrane_record_fill(record, VELTRANE_PLANE_PROFILE, nullptr, 0, &copied),
              VELTRANE_STATUS_OK);
    EXPECT_EQ(copied, 0);
    veltrane_record_release(record);
}

TEST(RecordReference, ManyThreadsTakeFillAndReleaseWhileAnotherClears) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        // The value runs from 1 to 500 and starts again at 1: 500 % 500 + 1 is 1. It does not
        // become 0, the value the readers' buffers start with.
        for (uint16_t value = 1; !stop.load(); value = static_cast<uint16_t>(value % 500 + 1)) {
            deliverRecord(sensor, value);
        }
    });
    std::thread clearer([&] {
        while (!stop.load()) sensor_clear_image_data(sensor);
    });
    std::atomic<int> whole{0}, broken{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                veltrane_record *record = nullptr;
                // Right after a clear there may be no complete record; such a round is skipped and
                // counts neither as whole nor as broken.
                if (veltrane_sensor_take_record(sensor, 0, &record) != VELTRANE_STATUS_OK) continue;
                std::vector<uint16_t> values(kProfiles * kWidth);
                int64_t copied = 0;
                veltrane_record_fill(record, VELTRANE_PLANE_PROFILE, values.data(),
                                     static_cast<int64_t>(values.size() * 2), &copied);
                // A record is filled with a single value, so two different values in one copy
                // would mean that parts of two records were mixed or that the memory was reused
                // during the copy.
                const bool same = copied == static_cast<int64_t>(values.size()) &&
                                  std::all_of(values.begin(), values.end(),
                                              [&](uint16_t v) { return v == values[0]; });
                (same ? whole : broken).fetch_add(1);
                veltrane_record_release(record);
            }
        });
    }
    // The readers finish first and the flag is set afterwards, so packets and clears keep coming
    // during all of their rounds.
    for (auto &reader : readers) reader.join();
    stop = true;
    producer.join();
    clearer.join();
    EXPECT_EQ(broken.load(), 0);
    // Without this check the test would also pass if each round had been skipped.
    EXPECT_GT(whole.load(), 0);
}

TEST(RecordLimit, DropsTheOldestCompleteRecordAndCountsIt) {
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    EXPECT_EQ(veltrane_sensor_set_record_limit(sensor, -1), VELTRANE_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(veltrane_sensor_set_record_limit(sensor, 2), VELTRANE_STATUS_OK);
    deliverRecord(sensor, 1);
    veltrane_record *first = nullptr;
    // Record 1 is taken before the limit pushes it out, so its values can be checked after the
    // drop.
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 1, &first), VELTRANE_STATUS_OK);
    // Record 3 pushes out 1 and record 4 pushes out 2. That leaves 3 and 4 stored and two drops
    // counted, while the completed count still includes all four.
    for (uint16_t value = 2; value <= 4; ++value) deliverRecord(sensor, value);

    veltrane_sensor_counters counters = countersOf(sensor);
    EXPECT_EQ(counters.records_stored, 2u);
    EXPECT_EQ(counters.records_dropped, 2u);
    EXPECT_EQ(counters.records_completed, 4u);
    veltrane_record *record = nullptr;
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 2, &record), VELTRANE_STATUS_RECORD_DROPPED);
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 3, &record), VELTRANE_STATUS_OK);
    veltrane_record_release(record);
    // A reference to a dropped record stays whole.
    EXPECT_EQ(planeOf(first, VELTRANE_PLANE_PROFILE), std::vector<uint16_t>(kProfiles * kWidth, 1));
    veltrane_record_release(first);

    // An incomplete record stays while a complete one can go; with none
    // complete the oldest goes.
    ASSERT_EQ(veltrane_sensor_set_record_limit(sensor, 0), VELTRANE_STATUS_OK);
    // The clear empties the store but keeps the numbering and the drop count, so the next record
    // is 5 and the count goes on from 2.
    sensor_clear_image_data(sensor);
    ASSERT_EQ(deliverProfile(sensor, kNeverCompleteType, kProfiles, kWidth, 0), 0);  // 5
    deliverRecord(sensor, 6);
    ASSERT_EQ(veltrane_sensor_set_record_limit(sensor, 2), VELTRANE_STATUS_OK);
    // Records 5, 6 and 7 are now one too many. Record 5 is the oldest but incomplete, so 6 has to
    // go in its place.
    deliverRecord(sensor, 7);
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 5, &record), VELTRANE_STATUS_OK);
    veltrane_record_release(record);
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 6, &record), VELTRANE_STATUS_RECORD_DROPPED);
    ASSERT_EQ(veltrane_sensor_set_record_limit(sensor, 1), VELTRANE_STATUS_OK);  // drops 7 at once
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 7, &record), VELTRANE_STATUS_RECORD_DROPPED);
    // Neither 5 nor 8 is complete, so age decides and 5 is dropped.
    ASSERT_EQ(deliverProfile(sensor, kNeverCompleteType, kProfiles, kWidth, 0), 0);  // 8
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 5, &record), VELTRANE_STATUS_RECORD_DROPPED);
    counters = countersOf(sensor);
    EXPECT_EQ(counters.records_stored, 1u);
    // The five are 1, 2, 6, 7 and 5. Records 3 and 4 left through the clear and are not counted as
    // drops.
    EXPECT_EQ(counters.records_dropped, 5u);
    EXPECT_EQ(counters.last_sequence, 8u);
}

TEST(ClearThrough, RemovesTheTakenRecordsKeepsTheRestAndCountsNoDrop) {
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    for (uint16_t value = 1; value <= 3; ++value) deliverRecord(sensor, value);
    ASSERT_EQ(deliverProfile(sensor, kProfileType, 1, kWidth, 4), 0);  // 4: being filled
    veltrane_record *taken = nullptr;
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 2, &taken), VELTRANE_STATUS_OK);

    // The bound is inclusive: records 1 and 2 go, while 3 and the half-filled 4 stay.
    ASSERT_EQ(veltrane_sensor_clear_records_through(sensor, 2), VELTRANE_STATUS_OK);
    veltrane_record *record = nullptr;
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 1, &record), VELTRANE_STATUS_RECORD_CLEARED);
    EXPECT_EQ(veltrane_sensor_take_record(sensor, 2, &record), VELTRANE_STATUS_RECORD_CLEARED);
    EXPECT_EQ(planeOf(taken, VELTRANE_PLANE_PROFILE), std::vector<uint16_t>(kProfiles * kWidth, 2));
    veltrane_record_release(taken);
    // The record being filled goes on filling and completes.
    ASSERT_EQ(deliverProfile(sensor, kProfileType, kProfiles - 1, kWidth, 4), 0);
    uint64_t sequence = 0;
    // Asking after 3 leaves record 4 as the only possible answer, so this fails if the clear had
    // closed or renumbered it.
    EXPECT_EQ(veltrane_sensor_wait_for_record(sensor, 3, 1, 0, &sequence), VELTRANE_STATUS_OK);
    EXPECT_EQ(sequence, 4u);
    veltrane_sensor_counters counters = countersOf(sensor);
    EXPECT_EQ(counters.records_stored, 2u);
    EXPECT_EQ(counters.records_dropped, 0u);
    EXPECT_EQ(counters.records_completed, 4u);

    // Numbers not given out yet change nothing beyond the newest record.
    ASSERT_EQ(veltrane_sensor_clear_records_through(sensor, UINT64_MAX), VELTRANE_STATUS_OK);
    EXPECT_EQ(countersOf(sensor).records_stored, 0u);
    // The clear up to the largest number applied only to the records of that moment. A new one is
    // stored as usual and gets number 5.
    deliverRecord(sensor, 5);
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 5, &record), VELTRANE_STATUS_OK);
    veltrane_record_release(record);
}

TEST(Counters, CountWhatTheCallbacksGotAndSurviveAClear) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    // Two packets of two profiles make one record of four, so this completes records 1 and 2.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(deliverProfile(sensor, kProfileType, 2, kWidth, 1), 0);
    ASSERT_EQ(deliverZmap(sensor, 10, kProfiles, kWidth, 1), 0);
    ASSERT_EQ(deliverProfile(sensor, kProfileType, 2, kWidth, 1), 0);  // begins a fourth record
    sendMessage(sensor, SR_MSG_ERROR, 2, "one");
    sendMessage(sensor, SR_MSG_INFO, 0, "no error");
    veltrane_sensor_counters counters = countersOf(sensor);
    EXPECT_EQ(counters.packets, 6u);
    // The four packets bring 8 profiles, the ZMap brings 4 and the last packet 2, which makes 14.
    EXPECT_EQ(counters.profiles, 14u);
    EXPECT_EQ(counters.records_completed, 3u);  // two profile records, then the ZMap one
    EXPECT_EQ(counters.records_stored, 4u);
    EXPECT_EQ(counters.last_sequence, 4u);
    // The fourth record is open, so the newest complete number stays one behind the last number
    // given out.
    EXPECT_EQ(counters.last_completed_sequence, 3u);
    // Only the error message counts; the information message does not.
    EXPECT_EQ(counters.error_messages, 1u);
    EXPECT_EQ(counters.packets_dropped, 0u);
    sensor_clear_image_data(sensor);
    const veltrane_sensor_counters cleared = countersOf(sensor);
    EXPECT_EQ(cleared.records_stored, 0u);
    EXPECT_EQ(cleared.packets, counters.packets);
    EXPECT_EQ(cleared.records_completed, counters.records_completed);
    EXPECT_EQ(cleared.last_sequence, counters.last_sequence);
}

TEST(Counters, APointCloudPacketLetGoIsCountedAsDropped) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(1);
    const float point[3] = {1.0f, 2.0f, 3.0f};
    auto deliverCloud = [&] {
        return veltrane::point_cloud_callback(internals(sensor).sensorRecord.get(), 0, 1, 1, point,
                                              nullptr, nullptr, nullptr, nullptr);
    };
    ASSERT_EQ(deliverCloud(), 0);  // the whole point cloud: the next one is held back
    // The second callback blocks until it is let go, so it needs a thread of its own; called here,
    // it would keep the test from reaching the stop.
    std::future<int32_t> held = std::async(std::launch::async, deliverCloud);
    // The pause gives the second callback time to be waiting when the stop comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    veltrane_sensor_stop_acquisition(sensor);  // lets it go (SR_API refuses: not connected)
    EXPECT_EQ(held.get(), -1);
    const veltrane_sensor_counters counters = countersOf(sensor);
    // The packet that was let go counts as received and as dropped.
    EXPECT_EQ(counters.packets, 2u);
    EXPECT_EQ(counters.packets_dropped, 1u);
}

TEST(Counters, AndInfoTakeOnlyTheFieldsTheirSizeHolds) {
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    deliverRecord(sensor, 1);
    // A caller that knows only the first two fields of the counters.
    veltrane_sensor_counters counters;
    // The fill pattern makes a field that the library wrote distinguishable from one it left
    // alone, which zeros would not.
    std::memset(&counters, 0xAB, sizeof counters);
    counters.size = 16;
    ASSERT_EQ(veltrane_sensor_get_counters(sensor, &counters), VELTRANE_STATUS_OK);
    // The size stays the caller's own; it is not replaced by the size the library knows.
    EXPECT_EQ(counters.size, 16u);
    EXPECT_EQ(counters.records_stored, 1u);
    EXPECT_EQ(counters.packets, 1u);
    EXPECT_EQ(counters.profiles, 0xABABABABABABABABull);  // beyond its size: untouched
    // Four bytes leave no room for the counters, so the call is refused instead of succeeding with
    // nothing filled in.
    counters.size = 4;
    EXPECT_EQ(veltrane_sensor_get_counters(sensor, &counters), VELTRANE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(veltrane_sensor_get_counters(sensor, nullptr), VELTRANE_STATUS_INVALID_ARGUMENT);

    veltrane_record *record = nullptr;
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 0, &record), VELTRANE_STATUS_OK);
    veltrane_record_info info;
    std::memset(&info, 0xCD, sizeof info);
    info.size = 0;
    EXPECT_EQ(veltrane_record_get_info(record, &info), VELTRANE_STATUS_INVALID_ARGUMENT);
    info.size = 16;
    ASSERT_EQ(veltrane_record_get_info(record, &info), VELTRANE_STATUS_OK);
    EXPECT_EQ(info.sequence, 1u);
    EXPECT_EQ(info.completion, 0xCDCDCDCDCDCDCDCDull);
    EXPECT_EQ(veltrane_record_get_info(nullptr, &info), VELTRANE_STATUS_INVALID_ARGUMENT);
    veltrane_record_release(record);
}

TEST(RecordInfo, CarriesTheTimesAndResolutionsOfItsPackets) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = manager.expecting(kProfiles);
    // The three readings enclose the two packets, so each packet time has a lower and an upper
    // bound without assuming how long a delivery takes.
    const int64_t before = veltrane_steady_clock_ns();
    ASSERT_EQ(deliverZmap(sensor, 10, 2, kWidth, 1, 0.25f, 0.125f), 0);
    const int64_t between = veltrane_steady_clock_ns();
    ASSERT_EQ(deliverZmap(sensor, 10, 2, kWidth, 1, 9.0f, 9.0f),
              0);  // joins: its resolutions stay out
    const int64_t after = veltrane_steady_clock_ns();
    veltrane_record *record = nullptr;
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 1, &record), VELTRANE_STATUS_OK);
    const veltrane_record_info info = infoOf(record);
    veltrane_record_release(record);
    EXPECT_GE(info.first_packet_ns, before);
    EXPECT_LE(info.first_packet_ns, between);
    EXPECT_GE(info.last_packet_ns, between);
    EXPECT_LE(info.last_packet_ns, after);
    EXPECT_EQ(info.packets, 2);
    EXPECT_EQ(info.assigned_profiles, kProfiles);
    EXPECT_EQ(info.flags & VELTRANE_RECORD_ZMAP_RESOLUTION, VELTRANE_RECORD_ZMAP_RESOLUTION);
    // Both values are exact in binary, so they can be compared without a tolerance. They differ
    // from each other, which would reveal a swap of vertical and horizontal.
    EXPECT_EQ(info.zmap_vertical_resolution, 0.25f);
    EXPECT_EQ(info.zmap_horizontal_resolution, 0.125f);
    // The transport resolution the sensor was made with; no region read yet.
    EXPECT_EQ(info.flags & VELTRANE_RECORD_TRANSPORT_RESOLUTION,
              VELTRANE_RECORD_TRANSPORT_RESOLUTION);
    EXPECT_EQ(info.transport_resolution, 0.1f);
    EXPECT_EQ(info.flags & VELTRANE_RECORD_ORIGIN, 0u);
    EXPECT_EQ(info.meta_data_size, 0);

    // A profile record has no ZMap resolutions.
    ASSERT_EQ(deliverProfile(sensor, kProfileType, kProfiles, kWidth, 1), 0);
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 2, &record), VELTRANE_STATUS_OK);
    // The flag tells whether the resolution fields mean anything, so a reader has to check it
    // before using them.
    EXPECT_EQ(infoOf(record).flags & VELTRANE_RECORD_ZMAP_RESOLUTION, 0u);
    veltrane_record_release(record);
}

TEST(RecordInfo, TheStatusReturningStartReadsTheRegionAndTransportResolution) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = manager.connected();
    // The arguments are the x origin, the width, the y origin and the height, as the checks on
    // origin and width at the end show.
    ASSERT_EQ(sensor_set_roi(sensor, 64, 256, 32, 100), 0);
    ASSERT_EQ(veltrane_sensor_configure_image_acquisition(sensor, 20, SR_ACQ_PROFILE),
              VELTRANE_STATUS_OK);
    // Changed behind the library's back (a parameter set could do the same).
    ASSERT_EQ(SR_API_SetTransportResolution(internals(sensor).sensorRecord.get(), 0.5f), 0);
    // Emptying the journal leaves out the calls made while preparing, so the reads found below
    // come from the start itself.
    SRSim_ClearJournal();
    ASSERT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_OK);
    const std::string calls = journal();
    EXPECT_NE(calls.find("SR_API_GetTransportResolution("), std::string::npos) << calls;
    // The region has to be read before the acquisition starts. If that read were missing, find()
    // would return the largest possible position and the comparison would fail as well.
    EXPECT_LT(calls.find("SR_API_GetROI("), calls.find("SR_API_StartAcquisition(")) << calls;
    uint64_t sequence = 0;
    // Here the packets come from the started acquisition and not from a test helper, so a limit of
    // one minute keeps a failure from hanging the test.
    ASSERT_EQ(veltrane_sensor_wait_for_record(sensor, 0, 1, 60000, &sequence), VELTRANE_STATUS_OK);
    ASSERT_EQ(veltrane_sensor_stop_acquisition(sensor), VELTRANE_STATUS_OK);
    veltrane_record *record = nullptr;
    ASSERT_EQ(veltrane_sensor_take_record(sensor, sequence, &record), VELTRANE_STATUS_OK);
    const veltrane_record_info info = infoOf(record);
    veltrane_record_release(record);
    const uint32_t known = VELTRANE_RECORD_TRANSPORT_RESOLUTION | VELTRANE_RECORD_ORIGIN;
    EXPECT_EQ(info.flags & known, known);
    // The sensor was made with 0.1, so 0.5 shows that the value was read again at the start and
    // not taken from what the library remembered.
    EXPECT_EQ(info.transport_resolution, 0.5f);
    EXPECT_EQ(info.origin_x, 64);
    EXPECT_EQ(info.origin_y, 32);
    EXPECT_EQ(info.width, 256);
    // The height is the 20 profiles configured for the acquisition, not the 100 rows of the
    // region.
    EXPECT_EQ(info.height, 20);
}
