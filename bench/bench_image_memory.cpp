// Images of 100 to 100,000 profiles of 2048 values through the profile-image
// callback on this thread while a consumer thread fetches the newest image,
// copies it out and clears the store, as bench_end_to_end.py does through
// SmartRay but without the virtual sensor's generation of the packets: the
// bridge's own rate at each size, and its image memory. `peak_live_MB` is
// the most memory the records held at once, `peak_held_MB` the most of it
// and the spare blocks together (`held_ratio` the one over the other).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "bridge_bench_sensor.hpp"

namespace {

using bench::kWidth;

void BM_ImageMemory(benchmark::State &state) {
    const auto imageProfiles = static_cast<int32_t>(state.range(0));
    const auto packetProfiles =
        state.range(1) == 0 ? imageProfiles : static_cast<int32_t>(state.range(1));
    std::vector<uint16_t> packet(static_cast<std::size_t>(packetProfiles) * kWidth, 500);
    std::vector<uint16_t> zeros(packet.size(), 0);
    const bench::BridgeSensor bridge(imageProfiles);
    veltrane_sensor *handle = bridge.handle();
    veltrane::Sensor &sensor = bridge.sensor();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> fetchedProfiles{0};
    std::thread consumer([&] {
        std::vector<uint16_t> buffer(static_cast<std::size_t>(imageProfiles) * kWidth);
        while (!stop.load(std::memory_order_relaxed)) {
            veltrane_image *image = sensor_get_last_image_data(handle);
            if (image == nullptr) {
                std::this_thread::yield();  // nothing new: let the callbacks have the store
                continue;
            }
            int32_t width = 0, height = 0;
            get_full_image_size(image, &width, &height);
            fill_profile_raw_data(image, buffer.data(), width * height);
            fetchedProfiles.fetch_add(static_cast<uint64_t>(height), std::memory_order_relaxed);
            sensor_clear_image_data(handle);
        }
    });
    const int packets = imageProfiles / packetProfiles;
    for (auto _ : state) {
        for (int p = 0; p < packets; ++p) {
            bridge.deliver(1, packetProfiles, packet.data(), zeros.data(), zeros.data());
        }
    }
    stop = true;
    consumer.join();
    const veltrane::BlockPool::Counts counts = sensor.images().blockCounts();
    state.SetItemsProcessed(state.iterations() * imageProfiles);
    state.counters["fetched_per_s"] = benchmark::Counter(
        static_cast<double>(fetchedProfiles.load()), benchmark::Counter::kIsRate);
    state.counters["image_MB"] = imageProfiles * kWidth * 2 / 1e6;
    state.counters["peak_live_MB"] = static_cast<double>(counts.peakLiveBytes) / 1e6;
    state.counters["peak_held_MB"] = static_cast<double>(counts.peakHeldBytes) / 1e6;
    state.counters["held_ratio"] =
        counts.peakLiveBytes == 0
            ? 0.0
            : static_cast<double>(counts.peakHeldBytes) / static_cast<double>(counts.peakLiveBytes);
}

}  // namespace

// Profiles per image, profiles per packet (0: one packet per image).
BENCHMARK(BM_ImageMemory)
    ->ArgNames({"profiles", "packet"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1})
    ->UseRealTime();

// The bridge logs every image on standard output; run with >/dev/null and
// --benchmark_out, or read the BM_ lines.
BENCHMARK_MAIN();
