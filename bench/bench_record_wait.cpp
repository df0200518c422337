// Latency of the woken record wait: from the return of the image callback
// that completes a record to the return of veltrane_sensor_wait_for_record
// waiting for it on another thread. Beside it, the same for the polled
// wait (sensor_wait_for_acquisition_cycle with 1 ms steps).
//
//   bench_record_wait [records] [width]     (defaults 5000 and 2048)
//
// The callback runs on this program's thread as SR_API's delivery thread
// would run it; the library's log goes to /dev/null.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "callbacks.hpp"
#include "sensor.hpp"
#include "veltrane.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double median_us;
    double p99_us;
    double max_us;
    std::size_t early;  // waits that returned before the callback did
};

Figures figures(std::vector<double> latencies) {
    Figures result{};
    for (double &latency : latencies) {
        if (latency < 0) {
            ++result.early;
            latency = 0;  // it returned before the callback did: no delay after it
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double fraction) {
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<std::size_t>(fraction * latencies.size()))];
    };
    result.median_us = at(0.5);
    result.p99_us = at(0.99);
    result.max_us = latencies.back();
    return result;
}

veltrane::Sensor &internals(veltrane_sensor *handle) {
    return *reinterpret_cast<veltrane::Sensor *>(handle);
}

// A packet that completes a record of one profile.
class Packet {
public:
    explicit Packet(int32_t width) : width_(width), values_(static_cast<std::size_t>(width), 7) {}
    void deliver(veltrane_sensor *sensor) {
        veltrane::pil_image_callback(internals(sensor).sensorRecord.get(), 1, 0, 1, width_,
                                     values_.data(), values_.data(), values_.data(), 0, nullptr);
    }

private:
    int32_t width_;
    std::vector<uint16_t> values_;
};

// Each round: the waiter waits for the next record, the packet that
// completes it is delivered once the wait runs, and both return times are
// taken.
std::vector<double> woken(veltrane_sensor *sensor, Packet &packet, int records) {
    std::vector<Clock::time_point> callbackReturned(records), waitReturned(records);
    std::atomic<int> done{0};
    std::thread waiter([&] {
        for (int i = 0; i < records; ++i) {
            uint64_t sequence = 0;
            const int32_t status =
                veltrane_sensor_wait_for_record(sensor, static_cast<uint64_t>(i), 1, -1, &sequence);
            waitReturned[i] = Clock::now();
            if (status != VELTRANE_STATUS_OK || sequence != static_cast<uint64_t>(i) + 1)
                std::abort();
            done.store(i + 1);
        }
    });
    veltrane_sensor_counters counters{};
    counters.size = sizeof counters;
    for (int i = 0; i < records; ++i) {
        do {  // until the wait sleeps for record i + 1
            veltrane_sensor_get_counters(sensor, &counters);
        } while (counters.waits_running == 0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // let it fall asleep
        packet.deliver(sensor);
        callbackReturned[i] = Clock::now();
        while (done.load() != i + 1) std::this_thread::yield();
    }
    waiter.join();
    std::vector<double> latencies(records);
    for (int i = 0; i < records; ++i) {
        latencies[i] =
            std::chrono::duration<double, std::micro>(waitReturned[i] - callbackReturned[i])
                .count();
    }
    return latencies;
}

// The same for the polled wait, which looks at the store every step.
std::vector<double> polled(veltrane_sensor *sensor, Packet &packet, int records) {
    std::vector<Clock::time_point> callbackReturned(records), waitReturned(records);
    std::atomic<int> waiting{-1}, done{-1};
    std::thread waiter([&] {
        for (int i = 0; i < records; ++i) {
            sensor_clear_image_data(sensor);
            waiting.store(i);
            sensor_wait_for_acquisition_cycle(sensor, 1, 60000, 1);
            waitReturned[i] = Clock::now();
            done.store(i);
        }
    });
    for (int i = 0; i < records; ++i) {
        while (waiting.load() != i) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(1500));  // some way into a step
        packet.deliver(sensor);
        callbackReturned[i] = Clock::now();
        while (done.load() != i) std::this_thread::yield();
    }
    waiter.join();
    std::vector<double> latencies(records);
    for (int i = 0; i < records; ++i) {
        latencies[i] =
            std::chrono::duration<double, std::micro>(waitReturned[i] - callbackReturned[i])
                .count();
    }
    return latencies;
}

void print(const char *what, int records, const Figures &f) {
    std::fprintf(
        stderr,
        "%-40s records %6d  median %8.1f us  p99 %8.1f us  max %9.1f us  returned first %zu\n",
        what, records, f.median_us, f.p99_us, f.max_us, f.early);
}

}  // namespace

int main(int argc, char **argv) {
    const int records = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int32_t width = argc > 2 ? std::atoi(argv[2]) : 2048;
    if (records < 1 || width < 1) {
        std::fprintf(stderr, "usage: bench_record_wait [records >= 1] [width >= 1]\n");
        return 2;
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;  // the library's log
    veltrane_sensor_manager *manager = sensor_manager_create();
    veltrane_sensor *sensor = sensor_create(manager, "bench", 0, "10.250.0.1", 40);
    if (manager == nullptr || sensor == nullptr) return 1;
    internals(sensor).numberOfExpectedProfiles = 1;
    Packet packet(width);

    print("veltrane_sensor_wait_for_record", records, figures(woken(sensor, packet, records)));
    const int polledRecords = std::max(1, records / 10);
    print("sensor_wait_for_acquisition_cycle, 1 ms", polledRecords,
          figures(polled(sensor, packet, polledRecords)));
    free_sensor_manager(manager);
    return 0;
}
