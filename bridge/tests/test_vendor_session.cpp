// The vendor session: managers created and freed from many threads at once,
// failures inside a free, and fatal reports that must not reach a session
// begun after the export that makes them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "c_interface_support.hpp"
#include "fatal_error.hpp"
#include "sensor.hpp"
#include "sr_sim_control.h"
#include "veltrane.h"
#include "vendor_session.hpp"

using veltrane::VendorSession;

using interface_support::journal;
using interface_support::QuietLog;
using interface_support::takeError;

// Checks how managers share one vendor session: it runs while a manager is left, the last free
// shuts SR_API down, and a fatal report ends it and raises its generation. The tests force the
// critical orderings with threads, promises and failures armed in the simulator, then read the
// journal to see which SR_API calls were made. A keeper manager appears wherever the session must
// outlive another manager. The journal is cleared after the setup, so an exact comparison covers
// just the step under test.
TEST(VendorSession, ManagersMadeAndFreedOnManyThreadsAtOnce) {
    QuietLog quiet;
    veltrane_sensor_manager *keeper = sensor_manager_create();
    ASSERT_NE(keeper, nullptr);
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures, t] {
            for (int round = 0; round < kRounds; ++round) {
                veltrane_sensor_manager *manager = sensor_manager_create();
                // The thread number and the round go into the address, so sensors alive at the
                // same time on different threads never share one. The last part is round + 1 and
                // runs from 1 to 50.
                const std::string address =
                    "10.90." + std::to_string(t) + "." + std::to_string(round + 1);
                veltrane_sensor *sensor = sensor_create(manager, "many", 0, address.c_str(), 40);
                // The null checks come first, so a failed creation is counted without trying to
                // connect.
                if (manager == nullptr || sensor == nullptr || sensor_try_connect(sensor, 5) != 0) {
                    failures.fetch_add(1);
                }
                free_sensor_manager(manager);
                free_sensor_manager(manager);  // a second free of the same handle: nothing
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Every free above left the keeper's session running.
    SRSim_ClearJournal();
    free_sensor_manager(keeper);
    EXPECT_EQ(journal(), "SR_API_Exit() = 0\n");
}

// Each of the two frees may find itself the last one. Deciding that and shutting down must be one
// step, or the journal would show two exits, or none.
TEST(VendorSession, TwoLastManagersFreedAtOnceShutDownOnce) {
    QuietLog quiet;
    for (int round = 0; round < 50; ++round) {
        veltrane_sensor_manager *first = sensor_manager_create();
        veltrane_sensor_manager *second = sensor_manager_create();
        SRSim_ClearJournal();
        std::promise<void> go;
        // A shared future lets both threads wait for the same signal, so their frees begin as
        // close together as possible.
        std::shared_future<void> start = go.get_future().share();
        std::thread a([&] {
            start.wait();
            free_sensor_manager(first);
        });
        std::thread b([&] {
            start.wait();
            free_sensor_manager(second);
        });
        go.set_value();
        a.join();
        b.join();
        ASSERT_EQ(journal(), "SR_API_Exit() = 0\n") << "round " << round;
    }
}

// The journal shows the order inside the free: the stop fails, its text is fetched, and the sensor
// is still disconnected. No SR_API_Exit follows, because the keeper holds the session, and no
// error is left behind for the caller.
TEST(VendorSession, AFailingStopInsideAFreeIsContainedAndLeavesTheOthersRunning) {
    QuietLog quiet;
    veltrane_sensor_manager *keeper = sensor_manager_create();
    veltrane_sensor_manager *freed = sensor_manager_create();
    veltrane_sensor *sensor = sensor_create(freed, "stopfails", 0, "10.91.0.1", 40);
    ASSERT_EQ(sensor_try_connect(sensor, 5), 0);
    SRSim_ClearJournal();
    ASSERT_EQ(SRSim_FailNext("SR_API_StopAcquisition", -7, "stop refused", 1), SRSIM_OK);
    free_sensor_manager(freed);  // must return: the nested report takes no lock
    EXPECT_EQ(takeError(), "");
    EXPECT_EQ(journal(), "SR_API_StopAcquisition(\"stopfails\") = -7\n"
                         "SR_API_GetErrorMsg(-7, *) = 0\n"
                         "SR_API_DisconnectSensor(\"stopfails\") = 0\n");
    free_sensor_manager(keeper);
}

// The scope ties the thread to the session in which its export began. The two promises fix the
// order: the scope is opened, the main thread's report ends that session, a new one starts, and
// only then does the late report run.
TEST(VendorSession, AReportFromAnExportOfAnEndedSessionLeavesTheNewOneAlone) {
    QuietLog quiet;
    veltrane_sensor_manager *old = sensor_manager_create();
    const uint64_t before = VendorSession::instance().generation();
    std::promise<void> begun, sessionRenewed;
    std::future<std::string> late = std::async(std::launch::async, [&] {
        // Must be open before begun is signalled; otherwise the session could end before the scope
        // belongs to it.
        VendorSession::ExportScope exportOfTheOldSession;
        begun.set_value();
        sessionRenewed.get_future().wait();
        try {
            veltrane::report_fatal_error("late failure");
        } catch (const veltrane::FatalErrorException &error) {
            return std::string(error.what());
        }
        return std::string();
    });
    begun.get_future().wait();
    EXPECT_THROW(veltrane::report_fatal_error("first"), veltrane::FatalErrorException);
    // Ending the session raises the generation by one. Creating the next manager does not raise
    // it, so the same value is expected again at the end.
    EXPECT_EQ(VendorSession::instance().generation(), before + 1);
    veltrane_sensor_manager *renewed = sensor_manager_create();
    veltrane_sensor *sensor = sensor_create(renewed, "renewed", 0, "10.91.0.2", 40);
    ASSERT_EQ(sensor_try_connect(sensor, 5), 0);
    SRSim_ClearJournal();
    sessionRenewed.set_value();
    EXPECT_EQ(late.get(), "FATAL: late failure");
    // Logged and thrown, but no clean-up: the new session runs on.
    EXPECT_EQ(journal(), "");
    EXPECT_EQ(VendorSession::instance().generation(), before + 1);
    free_sensor_manager(old);
    free_sensor_manager(renewed);
}

// The wait runs on its own thread while the main thread frees the manager.
TEST(VendorSession, AWaitOnASensorWhoseManagerIsFreedEnds) {
    QuietLog quiet;
    veltrane_sensor_manager *keeper = sensor_manager_create();
    veltrane_sensor_manager *freed = sensor_manager_create();
    veltrane_sensor *sensor = sensor_create(freed, "released", 0, "10.91.0.3", 40);
    std::future<std::string> ended = std::async(std::launch::async, [sensor] {
        sensor_wait_for_acquisition_cycle(sensor, 1, 600000, 10);
        // Taken on the thread that waited, right after the wait returns.
        return takeError();
    });
    // However far the wait has got: the free ends it for good, and the sensor
    // stays (parked) while the keeper's session runs.
    free_sensor_manager(freed);
    // get() blocks until the wait has returned, so a wait that the free does not end would hold up
    // the test here.
    EXPECT_EQ(ended.get(), "ENDED: Sensor released with its manager!");
    free_sensor_manager(keeper);
}
