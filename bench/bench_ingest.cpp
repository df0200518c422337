// Ingest: image packets through the profile-image callback on a thread other
// than the caller's, as SR_API delivers them, against malloc + memcpy of the
// same blocks in the same pattern. As in a real run the caller's thread frees
// the records image by image while the vendor thread goes on delivering.
#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#if defined(__GLIBC__)
#  include <malloc.h>
#endif
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge_bench_sensor.hpp"

namespace {

using bench::kWidth;
using bench::planesOf;

constexpr int32_t kImageProfiles = 1000;
constexpr std::size_t kMaxBlocksPerImage = 3 * 100;

struct Packets {
    explicit Packets(int32_t profiles)
        : profiles(profiles),
          profile(static_cast<std::size_t>(profiles) * kWidth),
          intensity(profile.size()),
          laserLineThickness(profile.size()) {
        for (std::size_t i = 0; i < profile.size(); ++i) {
            profile[i] = static_cast<uint16_t>(i * 7);
            intensity[i] = static_cast<uint16_t>(i * 3);
            laserLineThickness[i] = static_cast<uint16_t>(i);
        }
    }
    int packetsPerImage() const { return kImageProfiles / profiles; }
    std::size_t bytes() const { return profile.size() * sizeof(uint16_t); }
    const uint16_t *plane(int index) const {
        return index == 0   ? profile.data()
               : index == 1 ? intensity.data()
                            : laserLineThickness.data();
    }
    int32_t profiles;
    std::vector<uint16_t> profile, intensity, laserLineThickness;
};

// A thread that runs one job per request, like SR_API's delivery thread.
class VendorThread {
public:
    explicit VendorThread(std::function<void()> job)
        : job_(std::move(job)),
          thread_([this] { run(); }) {}
    ~VendorThread() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    // Runs the job once on the vendor thread and waits for it.
    void deliver() {
        std::unique_lock<std::mutex> guard(lock_);
        ++requested_;
        wake_.notify_all();
        wake_.wait(guard, [this] { return done_ == requested_; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stop_ || done_ < requested_; });
            if (stop_) return;
            guard.unlock();
            job_();
            guard.lock();
            ++done_;
            wake_.notify_all();
        }
    }

    std::function<void()> job_;
    std::mutex lock_;
    std::condition_variable wake_;
    uint64_t requested_ = 0, done_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

void setBytes(benchmark::State &state, int32_t imageType) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageProfiles * kWidth *
                            sizeof(uint16_t) * planesOf(imageType));
}

// One iteration: one image of packets through the callback, then the
// caller's thread frees it (sensor_clear_image_data).
void BM_IngestCallback(benchmark::State &state) {
    const auto imageType = static_cast<int32_t>(state.range(0));
    Packets packets(static_cast<int32_t>(state.range(1)));
    const bench::BridgeSensor sensor(kImageProfiles);
    VendorThread vendor([&] {
        for (int p = 0; p < packets.packetsPerImage(); ++p) {
            sensor.deliver(imageType, packets.profiles, packets.profile.data(),
                           packets.intensity.data(), packets.laserLineThickness.data());
        }
    });
    for (auto _ : state) {
        vendor.deliver();
        sensor.sensor().clearImageData();
    }
    setBytes(state, imageType);
}

// The same blocks copied into fresh malloc blocks on the vendor thread and
// freed image by image on the caller's thread.
void BM_IngestMallocMemcpy(benchmark::State &state) {
    const auto imageType = static_cast<int32_t>(state.range(0));
    const Packets packets(static_cast<int32_t>(state.range(1)));
    const int packetsPerImage = packets.packetsPerImage();
    const std::size_t bytes = packets.bytes();
    std::array<void *, kMaxBlocksPerImage> blocks{};
    std::size_t used = 0;
    VendorThread vendor([&] {
        for (int p = 0; p < packetsPerImage; ++p) {
            for (int plane = 0; plane < planesOf(imageType); ++plane) {
                void *block = std::malloc(bytes);
                std::memcpy(block, packets.plane(plane), bytes);
                blocks[used++] = block;
            }
        }
    });
    for (auto _ : state) {
        vendor.deliver();
        benchmark::DoNotOptimize(blocks.data());
        benchmark::ClobberMemory();
        for (std::size_t i = 0; i < used; ++i) std::free(blocks[i]);
        used = 0;
    }
    setBytes(state, imageType);
}

// The bar for the callback under the default allocator: the same blocks, in
// the same pattern, copied into malloc blocks that stay allocated (their
// pages mapped) from image to image.
void BM_IngestMemcpyWarm(benchmark::State &state) {
    const auto imageType = static_cast<int32_t>(state.range(0));
    const Packets packets(static_cast<int32_t>(state.range(1)));
    const int packetsPerImage = packets.packetsPerImage();
    const std::size_t bytes = packets.bytes();
    std::vector<void *> blocks;
    for (int i = 0; i < packetsPerImage * planesOf(imageType); ++i) {
        blocks.push_back(std::malloc(bytes));
        std::memset(blocks.back(), 0, bytes);
    }
    VendorThread vendor([&] {
        std::size_t used = 0;
        for (int p = 0; p < packetsPerImage; ++p) {
            for (int plane = 0; plane < planesOf(imageType); ++plane) {
                std::memcpy(blocks[used++], packets.plane(plane), bytes);
            }
        }
    });
    for (auto _ : state) {
        vendor.deliver();
        benchmark::DoNotOptimize(blocks.data());
        benchmark::ClobberMemory();
    }
    setBytes(state, imageType);
    for (void *block : blocks) std::free(block);
}

// Arguments: image type (1 profile, 3 profile + intensity + thickness),
// profiles per packet.
#define INGEST_ARGS                                                                                \
  ->Args({1, 100})->Args({1, 1000})->Args({3, 100})->Args({3, 1000})->UseRealTime()
BENCHMARK(BM_IngestCallback) INGEST_ARGS;
BENCHMARK(BM_IngestMallocMemcpy) INGEST_ARGS;
BENCHMARK(BM_IngestMemcpyWarm) INGEST_ARGS;

}  // namespace

// glibc hands freed image memory back to the system or keeps it depending on
// how small allocations happen to interleave with the blocks (the virtual
// sensor's journal of the filter calls among them), so that either variant
// swings between page-fault-bound and cache-bound runs. A fixed allocator
// configuration for the whole process makes the comparison repeatable;
// --keep-default-malloc measures the default behaviour instead.
int main(int argc, char **argv) {
    bool keepDefault = false;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep-default-malloc") == 0) {
            keepDefault = true;
        } else {
            args.push_back(argv[i]);
        }
    }
#if defined(__GLIBC__)
    if (!keepDefault) {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_TOP_PAD, 64 << 20);
    }
#endif
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
