// The filter calls the bridge makes for every packet, at their defaults:
// SR_API_MedianFilter 1 x 1 (one pass) and SR_API_SmoothImage level 0 leave
// the block as it is, so what they cost is the call and its journal entry.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "SR_API.h"
#include "sr_sim_control.h"

namespace {

// A packet's profile block: `profiles` rows of 2048 values.
std::vector<uint16_t> block(int64_t profiles) {
    return std::vector<uint16_t>(static_cast<std::size_t>(profiles) * 2048, 1000);
}

void BM_MedianFilter1x1(benchmark::State &state) {
    const int32_t profiles = static_cast<int32_t>(state.range(0));
    auto values = block(profiles);
    SRSim_ClearJournal();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            SR_API_MedianFilter(1, 1, 1, 2048, profiles, values.data(), values.data()));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SmoothImageLevel0(benchmark::State &state) {
    const int32_t profiles = static_cast<int32_t>(state.range(0));
    auto values = block(profiles);
    SRSim_ClearJournal();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SR_API_SmoothImage(values.data(), 2048, profiles, 0));
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Profiles per packet: one profile per packet is where the call costs most
// against the data it carries.
BENCHMARK(BM_MedianFilter1x1)->ArgName("profiles")->Arg(1)->Arg(100);
BENCHMARK(BM_SmoothImageLevel0)->ArgName("profiles")->Arg(1)->Arg(100);

BENCHMARK_MAIN();
