// Generation and delivery throughput of the virtual sensor: profiles of width
// 2048 delivered to a profile callback that only counts them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "SR_API.h"

namespace {

// Measures how fast profiles reach a registered callback. Each run writes a parameter set,
// connects one sensor and loads the set, then times start, wait and stop. The callback and the
// benchmark loop share only this counter, which is zeroed before every start.
std::atomic<uint64_t> profiles_seen{0};

int32_t count_profiles(SRSensorRecord *, int32_t, int32_t, int32_t profiles, int32_t, uint16_t *,
                       uint16_t *, uint16_t *, int32_t, const uint8_t *) {
    profiles_seen.fetch_add(static_cast<uint64_t>(profiles), std::memory_order_relaxed);
    return 0;
}

void BM_Delivery(benchmark::State &state) {
    const int packet_size = static_cast<int>(state.range(0));
    const int image_type = static_cast<int>(state.range(1));
    const int image_profiles = static_cast<int>(state.range(2));
    const std::string path = "bench_delivery_" + std::to_string(packet_size) + ".toml";
    {
        std::ofstream set(path);
        set << "[acquisition]\nprofiles = " << image_profiles << "\nprofile_rate = 0\n"
            << "packet_size = " << packet_size << "\nprofile_image_type = " << image_type
            << "\n[roi]\nwidth = 2048\n";
    }
    SR_API_Initalize(nullptr);
    SR_API_RegisterPilImageCB(count_profiles);
    SRSensorRecord record{};
    std::snprintf(record.name, sizeof record.name, "bench");
    std::snprintf(record.ipAddress, sizeof record.ipAddress, "192.0.2.1");
    if (SR_API_ConnectSensor(&record, 5) != 0 ||
        SR_API_LoadParameterSetFromFile(&record, path.c_str()) != 0) {
        state.SkipWithError("virtual sensor set-up failed");
        return;
    }
    const uint64_t kProfilesPerIteration = std::max<uint64_t>(100'000, 10ull * image_profiles);
    for (auto _ : state) {
        profiles_seen = 0;
        SR_API_StartAcquisition(&record);
        while (profiles_seen.load(std::memory_order_relaxed) < kProfilesPerIteration) {
            std::this_thread::yield();
        }
        SR_API_StopAcquisition(&record);
        state.SetItemsProcessed(state.items_processed() +
                                static_cast<int64_t>(profiles_seen.load()));
    }
    state.counters["width"] = 2048;
    SR_API_Exit();
    std::remove(path.c_str());
}

}  // namespace

// packet size (0: one packet per image), image data type, profiles per image
// (the large images are memory-bound: every packet's profile block is written
// whole; the first iteration also faults the packet blocks in)
BENCHMARK(BM_Delivery)
    ->ArgNames({"packet", "type", "profiles"})
    ->Args({0, 1, 1000})
    ->Args({100, 1, 1000})
    ->Args({1, 1, 1000})
    ->Args({0, 3, 1000})
    ->Args({0, 1, 10000})
    ->Args({0, 1, 100000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
