// The virtual sensor's per-sensor getters (what SmartRay.get_roi and the
// bridge's start reach) and a setter for comparison: each costs the lookup of
// its sensor, the read of its settings and its journal entry.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "SR_API.h"
#include "sr_sim_control.h"

namespace {

int32_t SR_API_CALL ignore_message(SRSensorRecord *, int32_t, int32_t, int32_t, const char *) {
    return 0;
}

// SR_API up with one connected sensor for the whole run.
SRSensorRecord &connected_record() {
    static SRSensorRecord record = [] {
        SRSensorRecord r{};
        std::strcpy(r.name, "bench");
        std::strcpy(r.ipAddress, "10.88.0.1");
        r.port = 40;
        SR_API_Initalize(ignore_message);
        SR_API_ConnectSensor(&r, 5);
        return r;
    }();
    return record;
}

void BM_GetROI(benchmark::State &state) {
    SRSensorRecord &record = connected_record();
    int32_t x = 0, width = 0, y = 0, height = 0;
    SRSim_ClearJournal();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SR_API_GetROI(&record, &x, &width, &y, &height));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GetExposureTime(benchmark::State &state) {
    SRSensorRecord &record = connected_record();
    int32_t value = 0;
    SRSim_ClearJournal();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SR_API_GetExposureTime(&record, 0, &value));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SetPacketSize(benchmark::State &state) {
    SRSensorRecord &record = connected_record();
    SRSim_ClearJournal();
    for (auto _ : state) {
        benchmark::DoNotOptimize(SR_API_SetPacketSize(&record, 0));
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_GetROI);
BENCHMARK(BM_GetExposureTime);
BENCHMARK(BM_SetPacketSize);

BENCHMARK_MAIN();
