// Races between the caller's threads and the virtual sensor's delivery
// threads: stop and shut-down while callbacks run, callbacks that call back
// into SR_API, injected deliveries from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SR_API.h"
#include "sr_sim_control.h"

namespace {

using namespace std::chrono_literals;

// Number of threads currently inside on_profile. The counters and the hold flag are atomic because
// the delivery thread and the test's own threads use them at once.
std::atomic<int> inside{0};
// Entries into on_profile that found another call still inside. It has to stay 0, since a sensor's
// callbacks run one at a time.
std::atomic<int> overlaps{0};
std::atomic<uint64_t> packets{0};
// While true, a callback that has counted its packet stays in on_profile and so keeps the delivery
// thread occupied.
std::atomic<bool> hold{false};

int32_t on_profile(SRSensorRecord *, int32_t, int32_t, int32_t profiles, int32_t width,
                   uint16_t *profile, uint16_t *, uint16_t *, int32_t, const uint8_t *) {
    // fetch_add returns the value before the addition, so 0 means this call is alone; a second
    // call arriving meanwhile sees 1 and is recorded as an overlap.
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    // Filter in place from the callback, as the bridge does.
    SR_API_MedianFilter(3, 3, 1, width, profiles, profile, profile);
    // Counted before the hold loop, so wait_for_packets(1) can return while that very callback is
    // still held.
    packets.fetch_add(1);
    while (hold.load()) std::this_thread::sleep_for(1ms);
    // Left only after the hold loop, so a test that reads 0 once a stop has returned knows the
    // callback had finished.
    inside.fetch_sub(1);
    return 0;
}

// Each test starts with a connected sensor and a loaded parameter set but no running acquisition,
// and ends with SR_API_Exit.
class SimThreads : public ::testing::Test {
protected:
    void SetUp() override {
        SRSim_Reset();
        inside = 0;
        overlaps = 0;
        packets = 0;
        hold = false;
        ASSERT_EQ(SR_API_Initalize(nullptr), 0);
        ASSERT_EQ(SR_API_RegisterPilImageCB(on_profile), 0);
        std::snprintf(record_.name, sizeof record_.name, "race");
        std::snprintf(record_.ipAddress, sizeof record_.ipAddress, "192.0.2.7");
        {
            // The inner scope closes the stream, so the text is on disk before the library loads
            // the file.
            std::ofstream set(path_);
            // 20 profiles in packets of 5 make four callbacks per image, beginning at profiles 0,
            // 5, 10 and 15.
            set << "[acquisition]\nprofiles = 20\npacket_size = 5\nprofile_rate = 0\n"
                   "[roi]\nwidth = 64\n";
        }
        ASSERT_EQ(SR_API_ConnectSensor(&record_, 5), 0);
        ASSERT_EQ(SR_API_LoadParameterSetFromFile(&record_, path_.c_str()), 0);
    }
    void TearDown() override {
        // A failed assertion can leave a test with the hold still set; it is released first
        // because the exit waits for the running callback.
        hold = false;
        EXPECT_EQ(SR_API_Exit(), 0);
        std::remove(path_.c_str());
    }
    // `n` is a total since SetUp, not an increment, so callers add to packets.load() for later
    // packets. The ASSERT leaves only this helper: after a time-out the calling test is marked
    // failed but runs on.
    void wait_for_packets(uint64_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (packets.load() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GE(packets.load(), n);
    }
    SRSensorRecord record_{};
    // One file per test: ctest runs the tests of this suite in parallel
    // processes in the same folder.
    std::string path_ = std::string("test_sim_threads_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".toml";
};

TEST_F(SimThreads, StopAndStartRepeatedlyWhileDelivering) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(SR_API_StartAcquisition(&record_), 0);
        wait_for_packets(packets.load() + 2);
        ASSERT_EQ(SR_API_StopAcquisition(&record_), 0);
        EXPECT_EQ(inside.load(), 0) << "a callback runs after the stop returned";
    }
    EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(SimThreads, ConcurrentStartsStartOneAcquisition) {
    // Two callers racing to start the same sensor: exactly one acquisition
    // runs; the other caller is told one is running.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> started{0};
        std::atomic<int> refused{0};
        // Both threads spin on this flag, so their calls start nearly together instead of being
        // staggered by thread creation.
        std::atomic<bool> go{false};
        std::vector<std::thread> starters;
        for (int t = 0; t < 2; ++t) {
            starters.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                const int32_t status = SR_API_StartAcquisition(&record_);
                if (status == 0) started.fetch_add(1);
                // The loser gets -8 because acquisition_ is already set. Any other status raises
                // neither counter, and the checks below then fail.
                if (status == -8) refused.fetch_add(1);
            });
        }
        go = true;
        for (auto &t : starters) t.join();
        ASSERT_EQ(started.load(), 1) << "round " << round;
        ASSERT_EQ(refused.load(), 1) << "round " << round;
        // Without this stop the next round would find the sensor busy and both starts would be
        // refused.
        ASSERT_EQ(SR_API_StopAcquisition(&record_), 0);
    }
    SRSimStats stats{};
    ASSERT_EQ(SRSim_GetStats("192.0.2.7", &stats), SRSIM_OK);
    // One winner in each of 200 rounds. A refused start returns before the sensor raises this
    // counter.
    EXPECT_EQ(stats.acquisitions_started, 200u);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(SimThreads, StartWhileAnotherThreadStopsNeverReplacesARunningCallback) {
    // A start racing a stop that is waiting for a held callback must neither
    // free the acquisition under that callback nor lose its own start.
    hold = true;
    // The hold is already set, so the first callback of this acquisition parks in on_profile.
    ASSERT_EQ(SR_API_StartAcquisition(&record_), 0);
    wait_for_packets(1);
    std::thread stopper([&] { EXPECT_EQ(SR_API_StopAcquisition(&record_), 0); });
    std::this_thread::sleep_for(20ms);  // the stopper now waits for the held callback
    // The stop has only marked the acquisition as stopping; it stays in place until the callback
    // returns, so the sensor still counts as busy.
    EXPECT_EQ(SR_API_StartAcquisition(&record_), -8);
    hold = false;
    stopper.join();
    EXPECT_EQ(inside.load(), 0);
    // Read after the stop has returned, when no callback can raise the count any more.
    const uint64_t before = packets.load();
    ASSERT_EQ(SR_API_StartAcquisition(&record_), 0);
    // Two further packets show that the earlier stopper did not drop the new acquisition.
    wait_for_packets(before + 2);
    ASSERT_EQ(SR_API_StopAcquisition(&record_), 0);
}

TEST_F(SimThreads, HugeTriggerCountsKeepCounting) {
    // The pulse count of the meta-data wraps around like a hardware counter.
    {
        std::ofstream set(path_);
        set << "[acquisition]\nprofiles = 2\nmeta_data = true\n[roi]\nwidth = 8\n"
               "[trigger]\nmode = \"external\"\ndivider = 65535\n";
    }
    // Loaded before the start, because an acquisition keeps the settings it was started with.
    ASSERT_EQ(SR_API_LoadParameterSetFromFile(&record_, path_.c_str()), 0);
    ASSERT_EQ(SR_API_StartAcquisition(&record_), 0);
    // With no delay, the first call gives 2147483647 / 65535 = 32768 profiles and leaves 32767
    // pulses. The second then divides 2147516414, more than an int32_t holds, hence the 64-bit
    // sum. After three calls the 32-bit pulse count has wrapped to 2147483645.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SRSim_Trigger("192.0.2.7", INT32_MAX), SRSIM_OK);
    wait_for_packets(1);
    ASSERT_EQ(SR_API_StopAcquisition(&record_), 0);
    SRSimStats stats{};
    ASSERT_EQ(SRSim_GetStats("192.0.2.7", &stats), SRSIM_OK);
    // This total is kept in 64 bits, apart from the wrapping count, and the divider does not
    // reduce it.
    EXPECT_EQ(stats.trigger_pulses, 3ull * INT32_MAX);
}

TEST_F(SimThreads, ConcurrentConnectsAndDisconnectsHaveOneWinner) {
    // SetUp left the sensor connected; each round has to begin unconnected for one connect to win.
    ASSERT_EQ(SR_API_DisconnectSensor(&record_), 0);
    for (int round = 0; round < 200; ++round) {
        for (const bool connecting : {true, false}) {
            std::atomic<int> won{0};
            std::atomic<bool> go{false};
            std::vector<std::thread> callers;
            for (int t = 0; t < 2; ++t) {
                callers.emplace_back([&] {
                    while (!go.load()) std::this_thread::yield();
                    const int32_t status = connecting ? SR_API_ConnectSensor(&record_, 5)
                                                      : SR_API_DisconnectSensor(&record_);
                    if (status == 0) won.fetch_add(1);
                });
            }
            go = true;
            for (auto &t : callers) t.join();
            ASSERT_EQ(won.load(), 1)
                << (connecting ? "connect" : "disconnect") << " round " << round;
            // The status is written before the winning call returns, so it is settled once both
            // threads are joined.
            ASSERT_EQ(record_.status, connecting ? SR_STATUS_CONNECTED : 0);
        }
    }
    ASSERT_EQ(SR_API_ConnectSensor(&record_, 5), 0);
}

TEST_F(SimThreads, StopWaitsForAHeldCallback) {
    hold = true;
    ASSERT_EQ(SR_API_StartAcquisition(&record_), 0);
    wait_for_packets(1);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        SR_API_StopAcquisition(&record_);
        stopped = true;
    });
    std::this_thread::sleep_for(50ms);
    // The sleep cannot cause a false failure: however slow the machine, a correct stop does not
    // return while the hold is set.
    EXPECT_FALSE(stopped.load());
    hold = false;  // the owner of the hold sees the stop and lets go
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(inside.load(), 0);
}

TEST_F(SimThreads, InjectedDeliveriesFromManyThreadsNeverOverlapGenerated) {
    ASSERT_EQ(SR_API_StartAcquisition(&record_), 0);
    std::vector<std::thread> injectors;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        injectors.emplace_back([&] {
            // Three profiles of 16 columns, 48 values. Each thread has its own block, so no two
            // injectors share a buffer.
            std::vector<uint16_t> block(3 * 16, 7);
            for (int i = 0; i < 50; ++i) {
                int32_t result = -1;
                if (SRSim_DeliverProfilePacket("192.0.2.7", 1, 3, 16, block.data(), nullptr,
                                               nullptr, &result) != SRSIM_OK) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto &t : injectors) t.join();
    // Stopped only after the injectors are joined, so generated packets compete with the injected
    // ones throughout.
    ASSERT_EQ(SR_API_StopAcquisition(&record_), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(overlaps.load(), 0);
    SRSimStats stats{};
    ASSERT_EQ(SRSim_GetStats("192.0.2.7", &stats), SRSIM_OK);
    // 4 threads with 50 packets each; generated packets are not part of this count.
    EXPECT_EQ(stats.injected_packets, 200u);
}

TEST_F(SimThreads, ExitWhileDeliveringAndInjecting) {
    ASSERT_EQ(SR_API_StartAcquisition(&record_), 0);
    std::atomic<bool> done{false};
    std::thread injector([&] {
        std::vector<uint16_t> block(16, 1);
        while (!done.load()) {
            // The status is ignored because the loop goes on injecting during and after the exit,
            // when a delivery may be refused.
            SRSim_DeliverProfilePacket("192.0.2.7", 1, 1, 16, block.data(), nullptr, nullptr,
                                       nullptr);
        }
    });
    wait_for_packets(10);
    EXPECT_EQ(SR_API_Exit(), 0);
    EXPECT_EQ(inside.load(), 0);
    // The injector is still running here, so an unchanged count also shows that its later attempts
    // reach no callback.
    const uint64_t after_exit = packets.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(packets.load(), after_exit) << "a callback ran after SR_API_Exit returned";
    done = true;
    injector.join();
    ASSERT_EQ(SR_API_Initalize(nullptr), 0);  // for the fixture's teardown
}

TEST_F(SimThreads, JournalAndFaultsFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Any of the four threads may take the injected fault, so the statuses of the
                // calls below are not checked.
                if (t == 0) SRSim_FailNext("SR_API_SetPacketTimeOut", -99, "x", 1);
                SR_API_SetPacketTimeOut(&record_, 10);
                size_t required = 0;
                // A null buffer of size 0 asks only for the required size, while other threads
                // keep adding entries.
                SRSim_GetJournal(nullptr, 0, &required);
            }
        });
    }
    for (auto &t : threads) t.join();
    size_t required = 0;
    SRSim_GetJournal(nullptr, 0, &required);
    // 4 threads with 200 calls each make 800, so the journal must need more than 16000, an average
    // above 20 per call.
    EXPECT_GT(required, 800u * 20);
}

}  // namespace
