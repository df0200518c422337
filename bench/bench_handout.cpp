// Hand-out: fill_profile_raw_data of a 2048 x 2000 record against memcpy of
// the same bytes, and against a plain memcpy per chunk of the same layout
// (the bar any special copy of the fill has to clear).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "image_record.hpp"
#include "veltrane.h"

namespace {

constexpr int32_t kWidth = 2048;
constexpr int32_t kHeight = 2000;
constexpr int32_t kCount = kWidth * kHeight;

void setBytes(benchmark::State &state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCount * sizeof(uint16_t));
}

// Argument: profiles per packet (one chunk per packet).
void BM_FillProfileRawData(benchmark::State &state) {
    const auto packetProfiles = static_cast<int32_t>(state.range(0));
    veltrane::SensorImageData record(kWidth, kHeight, 1, kHeight);
    std::vector<uint16_t> packet(static_cast<std::size_t>(packetProfiles) * kWidth, 42);
    for (int32_t p = 0; p < kHeight / packetProfiles; ++p) {
        record.profile.append(packet.data(), static_cast<int32_t>(packet.size()));
    }
    std::vector<uint16_t> buffer(kCount);
    auto *image = reinterpret_cast<veltrane_image *>(&record);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fill_profile_raw_data(image, buffer.data(), kCount));
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

void BM_Memcpy(benchmark::State &state) {
    std::vector<uint16_t> source(kCount, 42), buffer(kCount);
    for (auto _ : state) {
        std::memcpy(buffer.data(), source.data(), kCount * sizeof(uint16_t));
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

// Argument: profiles per chunk; each chunk in a malloc block of its own, as
// the store keeps packets, copied with one memcpy each.
void BM_MemcpyPerChunk(benchmark::State &state) {
    const auto chunkProfiles = static_cast<int32_t>(state.range(0));
    const std::size_t chunkBytes =
        static_cast<std::size_t>(chunkProfiles) * kWidth * sizeof(uint16_t);
    struct Free {
        void operator()(void *block) const { std::free(block); }
    };
    std::vector<std::unique_ptr<unsigned char, Free>> chunks;
    for (int32_t p = 0; p < kHeight / chunkProfiles; ++p) {
        chunks.emplace_back(static_cast<unsigned char *>(std::malloc(chunkBytes)));
        std::memset(chunks.back().get(), 42, chunkBytes);
    }
    std::vector<uint16_t> buffer(kCount);
    for (auto _ : state) {
        auto *out = reinterpret_cast<unsigned char *>(buffer.data());
        for (const auto &chunk : chunks) {
            std::memcpy(out, chunk.get(), chunkBytes);
            out += chunkBytes;
        }
        benchmark::ClobberMemory();
    }
    setBytes(state);
}

BENCHMARK(BM_FillProfileRawData)->Arg(100)->Arg(1000)->Arg(2000);
BENCHMARK(BM_MemcpyPerChunk)->Arg(100)->Arg(1000)->Arg(2000);
BENCHMARK(BM_Memcpy);

}  // namespace

BENCHMARK_MAIN();
