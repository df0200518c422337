// The lifetime of a virtual sensor and of its delivery thread, against the
// library's internals: a sensor whose last reference goes on its own
// delivery thread, delivery threads that end once nothing needs them, and
// SR_API_Exit racing callbacks that call back into SR_API.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SR_API.h"
#include "callbacks.hpp"
#include "library.hpp"
#include "sr_sim_control.h"
#include "virtual_sensor.hpp"

namespace {

using namespace std::chrono_literals;
using srsim::VirtualSensor;

// Only against hangs: every wait below ends long before in a sound build.
constexpr auto kPatience = 20s;

template <class Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The process's delivery threads, by their name (the sanitizers' runtimes
// have threads of their own).
int thread_count() {
    int count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == srsim::kDeliveryThreadName) ++count;
        }
        closedir(tasks);
    }
    return count;
}

SRSensorRecord make_record(const char *address) {
    SRSensorRecord record{};
    std::snprintf(record.name, sizeof record.name, "lifetime");
    std::snprintf(record.ipAddress, sizeof record.ipAddress, "%s", address);
    return record;
}

// A latch the message callback waits on.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};
std::atomic<Gate *> gate{nullptr};

int32_t held_message(SRSensorRecord *, int32_t, int32_t, int32_t, const char *) {
    Gate *held = gate.load();
    if (!held) return 0;
    std::unique_lock lock(held->lock);
    held->entered = true;
    held->changed.notify_all();
    held->changed.wait_for(lock, kPatience, [&] { return held->open; });
    return 0;
}

TEST(SensorLifetime, LastReferenceDroppedOnItsOwnDeliveryThread) {
    // The connection-lost message is held on the delivery thread until the
    // test has let go of the sensor: the thread then holds its last
    // reference, and the sensor ends on that thread's way out. Under the
    // sanitizers a thread that joined itself or ran on into the freed
    // sensor would be reported.
    SRSensorRecord record = make_record("192.0.2.31");
    auto sensor = std::make_shared<VirtualSensor>(&record);
    ASSERT_EQ(sensor->connect([] { return true; }), VirtualSensor::ConnectOutcome::Connected);
    std::weak_ptr<VirtualSensor> watch = sensor;
    Gate held;
    gate = &held;
    srsim::callbacks().message = held_message;
    ASSERT_TRUE(sensor->lose_connection());
    {
        std::unique_lock lock(held.lock);
        ASSERT_TRUE(held.changed.wait_for(lock, kPatience, [&] { return held.entered; }));
    }
    EXPECT_EQ(record.status, 0);
    sensor.reset();
    EXPECT_FALSE(watch.expired()) << "the delivery thread holds its sensor while it runs";
    {
        std::lock_guard lock(held.lock);
        held.open = true;
        held.changed.notify_all();
    }
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(eventually([] { return thread_count() == 0; }));
    srsim::callbacks().message = nullptr;
    gate = nullptr;
}

TEST(SensorLifetime, ThreadEndsOnceNeitherConnectedNorBusy) {
    // The threads of earlier tests may still be on their way out.
    ASSERT_TRUE(eventually([] { return thread_count() == 0; }));
    const int before = 0;
    SRSensorRecord record = make_record("192.0.2.32");
    auto sensor = std::make_shared<VirtualSensor>(&record);
    EXPECT_EQ(sensor->run_on_worker([] { return int32_t{7}; }), std::optional<int32_t>(7));
    EXPECT_TRUE(eventually([&] { return thread_count() == before; }))
        << "an unconnected sensor's thread ends after its job";
    ASSERT_EQ(sensor->connect([] { return true; }), VirtualSensor::ConnectOutcome::Connected);
    EXPECT_EQ(thread_count(), before + 1) << "a connected sensor keeps its thread";
    ASSERT_TRUE(sensor->disconnect());
    EXPECT_TRUE(eventually([&] { return thread_count() == before; }));
    // A job after the thread ended starts a new one.
    EXPECT_EQ(sensor->run_on_worker([] { return int32_t{8}; }), std::optional<int32_t>(8));
    sensor->shut_down();
    EXPECT_EQ(sensor->run_on_worker([] { return int32_t{9}; }), std::nullopt)
        << "no thread starts after shut_down";
    EXPECT_TRUE(eventually([&] { return thread_count() == before; }));
}

// Runs `body` in a child process that is killed after `seconds`: a deadlock
// fails the test instead of hanging the suite. Returns the child's exit code
// (128 + signal when killed).
int in_child(int seconds, const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(static_cast<unsigned>(seconds));
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

SRSensorRecord *exit_record = nullptr;
std::atomic<bool> exit_begun{false};
std::atomic<bool> exit_entered{false};

int32_t calls_back_during_exit(SRSensorRecord *, int32_t, int32_t, int32_t, int32_t, uint16_t *,
                               uint16_t *, uint16_t *, int32_t, const uint8_t *) {
    exit_entered = true;
    while (!exit_begun.load()) std::this_thread::sleep_for(1ms);
    // SR_API_Exit is under way on another thread; this call needs the
    // library's state lock, which Exit must not hold while it waits for this
    // callback.
    std::this_thread::sleep_for(20ms);
    SR_API_SetPacketSize(exit_record, 1);
    return 0;
}

TEST(SensorLifetime, ExitWaitsForACallbackThatCallsBackIntoSrApi) {
    // First thing in the test, so that the process forks with one thread.
    const int code = in_child(60, [] {
        SRSensorRecord record = make_record("192.0.2.33");
        exit_record = &record;
        if (SR_API_Initalize(nullptr) != 0) return 1;
        if (SR_API_RegisterPilImageCB(calls_back_during_exit) != 0) return 2;
        if (SR_API_ConnectSensor(&record, 5) != 0) return 3;
        if (SR_API_SetNumberOfProfilesToCapture(&record, 4) != 0) return 4;
        if (SR_API_StartAcquisition(&record) != 0) return 5;
        while (!exit_entered.load()) std::this_thread::sleep_for(1ms);
        std::thread finisher([] {
            std::this_thread::sleep_for(20ms);
            exit_begun = true;
        });
        const int32_t status = SR_API_Exit();
        finisher.join();
        if (status != 0) return 6;
        if (record.status != 0) return 7;
        return 0;
    });
    EXPECT_EQ(code, 0) << "128 + 14 (SIGALRM): SR_API_Exit deadlocked";
}

TEST(SensorLifetime, ManyRecordsConnectedInTurnKeepThreadsBounded) {
    const int code = in_child(120, [] {
        if (SR_API_Initalize(nullptr) != 0) return 1;
        const int before = 0;
        SRSensorRecord keeper = make_record("192.0.2.34");
        if (SR_API_ConnectSensor(&keeper, 5) != 0) return 2;
        // Records of their own, kept: each gets a sensor of its own.
        std::vector<std::unique_ptr<SRSensorRecord>> records;
        for (int i = 0; i < 500; ++i) {
            records.push_back(std::make_unique<SRSensorRecord>(make_record("192.0.2.35")));
            SRSensorRecord &record = *records.back();
            if (SR_API_ConnectSensor(&record, 5) != 0) return 3;
            if (SR_API_DisconnectSensor(&record) != 0) return 4;
            // An injected delivery to an unconnected record also starts a
            // thread that ends once idle.
            int32_t result = 0;
            SRSim_SendMessage("192.0.2.35", SR_MSG_INFO, 0, 0, "x", &result);
        }
        // The keeper's thread, and at most one more still on its way out.
        if (!eventually([&] { return thread_count() <= before + 1; })) return 5;
        if (SR_API_Exit() != 0) return 6;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
