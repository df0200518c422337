// One packet through the profile-image callback at one profile per packet
// (2048 wide), the cost that counts when SR_API sends many small packets.
// Beside it, the same run's virtual-sensor filter calls the callback makes
// (SR_API_MedianFilter 1 x 1, SR_API_SmoothImage level 0) and a memcpy of the
// packet's blocks into warm memory: the bridge's share of a packet is the
// callback's time less the filter calls'.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "SR_API.h"
#include "bridge_bench_sensor.hpp"
#include "sr_sim_control.h"

namespace {

using bench::kWidth;
using bench::planesOf;

constexpr int32_t kImageProfiles = 1000;

struct Block {
    Block() : profile(kWidth, 100), intensity(kWidth, 200), laserLineThickness(kWidth, 3) {}
    std::vector<uint16_t> profile, intensity, laserLineThickness;
};

// Packets of one profile; the store is cleared after every image, as a
// consumer that keeps up would, so that the run holds about one image.
void BM_PacketCallback(benchmark::State &state) {
    const auto imageType = static_cast<int32_t>(state.range(0));
    Block block;
    const bench::BridgeSensor sensor(kImageProfiles);
    SRSim_ClearJournal();  // both runs begin with an empty journal
    int32_t inImage = 0;
    for (auto _ : state) {
        sensor.deliver(imageType, 1, block.profile.data(), block.intensity.data(),
                       block.laserLineThickness.data());
        if (++inImage == kImageProfiles) {
            state.PauseTiming();
            sensor.sensor().clearImageData();
            inImage = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The virtual sensor's part of the callback: its two filter calls.
void BM_PacketFilterCalls(benchmark::State &state) {
    Block block;
    SRSim_ClearJournal();
    for (auto _ : state) {
        SR_API_MedianFilter(1, 1, 1, kWidth, 1, block.profile.data(), block.profile.data());
        SR_API_SmoothImage(block.profile.data(), kWidth, 1, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The floor: the packet's blocks copied into warm memory.
void BM_PacketCopy(benchmark::State &state) {
    const auto imageType = static_cast<int32_t>(state.range(0));
    Block block;
    const uint16_t *sources[3] = {block.profile.data(), block.intensity.data(),
                                  block.laserLineThickness.data()};
    std::vector<uint16_t> target(static_cast<std::size_t>(kWidth) * kImageProfiles * 3);
    std::size_t at = 0;
    for (auto _ : state) {
        for (int plane = 0; plane < planesOf(imageType); ++plane) {
            std::memcpy(target.data() + at, sources[plane], kWidth * sizeof(uint16_t));
            at += kWidth;
        }
        if (at == target.size()) at = 0;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Argument: image type (1 profile, 3 profile + intensity + thickness).
BENCHMARK(BM_PacketCallback)->ArgName("type")->Arg(1)->Arg(3);
BENCHMARK(BM_PacketFilterCalls);
BENCHMARK(BM_PacketCopy)->ArgName("type")->Arg(1)->Arg(3);

BENCHMARK_MAIN();
