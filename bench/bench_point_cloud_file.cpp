// Saving a point cloud to its text file: header plus one append, the way a
// save does it. Two ways to feed it:
//   bench_point_cloud_file [benchmark options]
//       a generated cloud of 1,000,000 points with all columns;
//   bench_point_cloud_file --points=<raw file> --out=<text file> [benchmark options]
//       the arrays of a raw file (uint32 count, then coordinates float32 x3,
//       intensity uint16, laser line thickness uint16, profile index uint32,
//       column index uint32, little-endian), so that bench_point_cloud_file.py
//       can compare the same lines against numpy.savetxt.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "point_cloud.hpp"
#include "point_cloud_file.hpp"

namespace {

using veltrane::PointCloud;

// Parallel columns of one cloud: coordinates holds three floats per point, x, y, z in turn, and
// the other vectors one value per point, so entry i of each belongs to coordinates 3i to 3i + 2.
struct Arrays {
    uint32_t pointCount = 0;
    std::vector<float> coordinates;
    std::vector<uint16_t> intensity;
    std::vector<uint16_t> laserLineThickness;
    std::vector<uint32_t> profileIndex;
    std::vector<uint32_t> columnIndex;
};

// A sensor-like cloud: profiles of 2000 columns, millimetre coordinates.
Arrays generated(uint32_t pointCount) {
    Arrays a;
    a.pointCount = pointCount;
    // The fixed seed repeats the same random sequence on each run, which keeps the text lengths,
    // and so the timings, comparable.
    std::mt19937 random(1);
    std::uniform_real_distribution<float> lateral(-60.0f, 60.0f);
    std::uniform_real_distribution<float> height(-20.0f, 80.0f);
    std::uniform_int_distribution<int> intensity(0, 1023);
    for (uint32_t i = 0; i < pointCount; ++i) {
        a.coordinates.push_back(lateral(random));
        // The integer division comes before the cast, so y steps by 0.1 per profile: point 4001
        // gets y 0.2, profile index 2 and column index 1.
        a.coordinates.push_back(static_cast<float>(i / 2000) * 0.1f);
        a.coordinates.push_back(height(random));
        a.intensity.push_back(static_cast<uint16_t>(intensity(random)));
        a.laserLineThickness.push_back(static_cast<uint16_t>(i % 13));
        a.profileIndex.push_back(i / 2000);
        a.columnIndex.push_back(i % 2000);
    }
    return a;
}

template <typename T>
void readInto(std::ifstream &in, std::vector<T> &v, std::size_t count) {
    // Sizing first gives read() memory to fill. A short read sets the stream's fail state, which
    // readRaw checks once at the end.
    v.resize(count);
    in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(count * sizeof(T)));
}

Arrays readRaw(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    Arrays a;
    // The count comes first because it sizes the arrays after it. If the file cannot be opened it
    // stays 0, and the reads below ask for nothing.
    in.read(reinterpret_cast<char *>(&a.pointCount), sizeof a.pointCount);
    // The size_t factor widens the product, which could wrap in 32 bits for a large count.
    readInto(in, a.coordinates, std::size_t{3} * a.pointCount);
    readInto(in, a.intensity, a.pointCount);
    readInto(in, a.laserLineThickness, a.pointCount);
    readInto(in, a.profileIndex, a.pointCount);
    readInto(in, a.columnIndex, a.pointCount);
    // Stream failure is sticky, so this one test covers the opening and all six reads. Extra bytes
    // after the last array go unnoticed.
    if (!in) {
        throw std::runtime_error("cannot read point arrays from " + path);
    }
    return a;
}

// The writer logs progress lines; they would drown the benchmark's table.
class SilencedCout {
public:
    // A null buffer also sets badbit, so insertions into std::cout are dropped; putting the old
    // buffer back clears that state.
    SilencedCout() : previous_(std::cout.rdbuf(nullptr)) {}
    ~SilencedCout() { std::cout.rdbuf(previous_); }
    // A copy would restore the buffer a second time, perhaps while another silencer is active.
    SilencedCout(const SilencedCout &) = delete;
    SilencedCout &operator=(const SilencedCout &) = delete;

private:
    std::streambuf *previous_;
};

void saveCloud(benchmark::State &state, const PointCloud &cloud, const std::string &out) {
    SilencedCout silenced;
    for (auto _ : state) {
        veltrane::writePointCloudFileHeader(out, 0.1f);
        const uint32_t lastId = veltrane::appendPointCloudToFile(out, true, cloud, 0);
        benchmark::DoNotOptimize(lastId);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cloud.pointCount);
    // The size is taken once, after the loop, so the byte rate assumes that each iteration left a
    // file of the same length.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(out)));
}

// Returns the text after the prefix and closes the gap in argv, lowering argc. With "prog --out=a
// --x" it returns "a" and leaves "prog --x". The last duplicate wins; an absent option gives an
// empty string.
std::string takeOption(int &argc, char **argv, std::string_view name) {
    std::string value;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.substr(0, name.size()) == name) {
            value = std::string(arg.substr(name.size()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return value;
}

}  // namespace

int main(int argc, char **argv) {
    // Both options must be taken out before benchmark::Initialize, or they would be reported as
    // unrecognized below.
    const std::string rawPath = takeOption(argc, argv, "--points=");
    std::string outPath = takeOption(argc, argv, "--out=");
    if (outPath.empty()) {
        outPath = (std::filesystem::temp_directory_path() / "bench_point_cloud_file.txt").string();
    }
    const Arrays arrays = rawPath.empty() ? generated(1000000) : readRaw(rawPath);
    std::unique_ptr<PointCloud> cloud;
    {
        SilencedCout silenced;
        cloud =
            std::make_unique<PointCloud>(arrays.pointCount, arrays.coordinates.data(),
                                         arrays.intensity.data(), arrays.laserLineThickness.data(),
                                         arrays.profileIndex.data(), arrays.columnIndex.data());
    }
    // The cloud is passed by reference instead of being copied into the registration, so it must
    // live until the benchmarks have run. The Arg only labels the row with the point count;
    // saveCloud does not read it.
    benchmark::RegisterBenchmark("SavePointCloud/all_columns", saveCloud, std::cref(*cloud),
                                 outPath)
        ->Arg(static_cast<int64_t>(arrays.pointCount))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    {
        SilencedCout silenced;
        // Destroying the cloud here, not at the end of main, keeps anything its destructor prints
        // silenced too.
        cloud.reset();
    }
    return 0;
}
