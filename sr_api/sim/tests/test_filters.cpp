// The filters against straightforward references: the median by sorting each
// window, the smoothing by summing each box, both with clamped coordinates.
#include "filters.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Image = std::vector<uint16_t>;

// Coordinates outside the image take the nearest edge: with size 5, -2 becomes 0 and 6 becomes 4.
// The size must be at least 1, since std::clamp needs its lower bound not to exceed the upper.
int clamp(long long i, int size) { return static_cast<int>(std::clamp<long long>(i, 0, size - 1)); }

// Random values over the whole range, with runs of the extremes and of equal
// values (ties are where selection networks usually go wrong).
Image random_image(int width, int height, unsigned seed) {
    // A fixed seed gives the same image on each run, so a failing case can be repeated.
    std::mt19937 rng(seed);
    Image image(static_cast<size_t>(width) * height);
    for (auto &v : image) {
        // Five of the eight outcomes draw from a handful of values, which makes ties frequent; the
        // other three take the low 16 bits of a fresh draw.
        switch (rng() % 8) {
            case 0: v = 0; break;
            case 1: v = 65535; break;
            case 2: v = static_cast<uint16_t>(rng() % 3); break;
            case 3: v = static_cast<uint16_t>(65533 + rng() % 3); break;
            case 4: v = 1000; break;
            default: v = static_cast<uint16_t>(rng());
        }
    }
    return image;
}

Image reference_median(const Image &in, int width, int height, int kx, int ky) {
    Image out(in.size());
    std::vector<uint16_t> window;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            window.clear();
            // The window reaches half the kernel to each side, so kernel sizes must be odd: 5
            // gives -2..2, while 4 would give the same five positions.
            for (int dy = -(ky / 2); dy <= ky / 2; ++dy)
                for (int dx = -(kx / 2); dx <= kx / 2; ++dx)
                    window.push_back(in[static_cast<size_t>(clamp(y + dy, height)) * width +
                                        clamp(x + dx, width)]);
            // Only the middle element has to be in its sorted place. With odd sizes the count is
            // odd and size / 2 is the exact median, index 4 of 0..8 for 3 x 3.
            std::nth_element(window.begin(), window.begin() + window.size() / 2, window.end());
            out[static_cast<size_t>(y) * width + x] = window[window.size() / 2];
        }
    return out;
}

// How many of the positions centre - r .. centre + r clamp to `index`.
long long multiplicity(int index, int centre, int r, int size) {
    const long long lo = static_cast<long long>(centre) - r,
                    hi = static_cast<long long>(centre) + r;
    // With a single pixel both edges are the same index, which takes every position. This must
    // come first, because the branch for index 0 would count only the positions up to 0.
    if (size == 1) return hi - lo + 1;
    // Everything at or below 0 lands on index 0: centre 1 and r 3 cover -2..4, and 0 - (-2) + 1 =
    // 3 positions clamp to it.
    if (index == 0) return std::max(0LL, std::min(hi, 0LL) - lo + 1);
    // The mirror case at the far edge: size 5, centre 3 and r 3 cover 0..6, so index 4 receives 4,
    // 5 and 6, which is 6 - 4 + 1 = 3.
    if (index == size - 1)
        return std::max(0LL, hi - std::max(lo, static_cast<long long>(index)) + 1);
    return lo <= index && index <= hi ? 1 : 0;
}

// Median from the distinct pixels and their multiplicities; works for kernels
// far larger than the image, where the window-sorting reference would not finish.
Image weighted_reference_median(const Image &in, int width, int height, int kx, int ky) {
    Image out(in.size());
    // Zero-based position of the median among all kx * ky window entries. The product is formed in
    // 64 bits because 70001 * 70001 does not fit in 32.
    const unsigned long long rank =
        static_cast<unsigned long long>(kx) * static_cast<unsigned long long>(ky) / 2;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The map keeps its values in ascending order, so adding up the counts walks through
            // the sorted window without storing it.
            std::map<uint16_t, unsigned long long> counts;
            for (int r = 0; r < height; ++r)
                for (int c = 0; c < width; ++c) {
                    // Rows and columns clamp independently, so the weight of a pixel is the
                    // product of the two counts.
                    const long long w =
                        multiplicity(r, y, ky / 2, height) * multiplicity(c, x, kx / 2, width);
                    if (w > 0)
                        counts[in[static_cast<size_t>(r) * width + c]] +=
                            static_cast<unsigned long long>(w);
                }
            unsigned long long seen = 0;
            for (const auto &[value, count] : counts) {
                seen += count;
                // The first value whose running count exceeds the rank covers that position. With
                // rank 4, four zeros and five sevens, seen is 4 after the zeros, which is not
                // enough, and 9 after the sevens, so the median is 7.
                if (seen > rank) {
                    out[static_cast<size_t>(y) * width + x] = value;
                    break;
                }
            }
        }
    return out;
}

Image reference_smooth(const Image &in, int width, int height, int level) {
    if (level == 0) return in;
    Image out(in.size());
    // Number of pixels in the box, repeated edges included: 9 at level 1 and 81 at level 4.
    const uint64_t area = static_cast<uint64_t>(2 * level + 1) * (2 * level + 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint64_t sum = 0;
            for (int dy = -level; dy <= level; ++dy)
                for (int dx = -level; dx <= level; ++dx)
                    sum += in[static_cast<size_t>(clamp(y + dy, height)) * width +
                              clamp(x + dx, width)];
            // Integer form of sum / area + 1/2 rounded down, which rounds halves up without
            // floating point. A sum of 65535 over 9 gives (131070 + 9) / 18 = 7282.
            out[static_cast<size_t>(y) * width + x] =
                static_cast<uint16_t>((2 * sum + area) / (2 * area));
        }
    return out;
}

// Kernel width and height, both odd, followed by the size of the image they are applied to.
struct MedianCase {
    int kx, ky, width, height;
};

// Gives names such as 3x3_on_67x23. They become test name suffixes, which GoogleTest requires to
// be unique and limited to letters, digits and underscores, so the same case must not be listed
// twice.
std::string name_of(const MedianCase &c) {
    return std::to_string(c.kx) + "x" + std::to_string(c.ky) + "_on_" + std::to_string(c.width) +
           "x" + std::to_string(c.height);
}

// GoogleTest finds this by argument-dependent lookup and prints the case by name in a failure, not
// as raw bytes.
void PrintTo(const MedianCase &c, std::ostream *os) { *os << name_of(c); }

class MedianFilter : public ::testing::TestWithParam<MedianCase> {};

// Runs one kernel and image size twice against the same reference, first from a constant source
// into its own target, then with source and target being the same block.
TEST_P(MedianFilter, EqualsSortedWindowsIntoSeparateTargetAndInPlace) {
    const auto [kx, ky, width, height] = GetParam();
    // The seed is derived from the case, so different sizes mostly get different pixels while each
    // case stays repeatable.
    const Image source =
        random_image(width, height, static_cast<unsigned>(kx * 131 + ky * 17 + width + height));
    const Image expected = reference_median(source, width, height, kx, ky);

    // The filler makes a pixel the filter never wrote show up as a mismatch, unless the expected
    // value happens to be 0xBEEF itself.
    Image target(source.size(), 0xBEEF);
    srsim::median_filter(kx, ky, 1, width, height, source.data(), target.data());
    EXPECT_EQ(target, expected) << "separate target";

    Image image = source;
    // Passing one pointer twice requires that the filter does not take already written results for
    // source pixels.
    srsim::median_filter(kx, ky, 1, width, height, image.data(), image.data());
    EXPECT_EQ(image, expected) << "in place";
}

// Kernel sizes of every path (3 x 3, 5 x 5, the general networks up to 7, the
// histogram beyond), on widths around the vector lengths and on images of one
// row or column, or smaller than the kernel.
INSTANTIATE_TEST_SUITE_P(
    Kernels, MedianFilter,
    ::testing::Values(MedianCase{1, 1, 17, 9}, MedianCase{3, 3, 67, 23}, MedianCase{5, 5, 70, 21},
                      MedianCase{3, 3, 1, 1}, MedianCase{3, 3, 1, 40}, MedianCase{3, 3, 40, 1},
                      MedianCase{5, 5, 2, 3}, MedianCase{5, 5, 1, 33}, MedianCase{5, 5, 33, 1},
                      MedianCase{5, 5, 4, 4}, MedianCase{3, 3, 16, 16}, MedianCase{5, 5, 32, 7},
                      MedianCase{1, 3, 35, 12}, MedianCase{3, 1, 35, 12}, MedianCase{1, 5, 29, 13},
                      MedianCase{5, 1, 29, 13}, MedianCase{7, 3, 41, 11}, MedianCase{3, 7, 41, 11},
                      MedianCase{3, 5, 37, 9}, MedianCase{5, 3, 37, 9}, MedianCase{7, 7, 45, 15},
                      MedianCase{1, 7, 20, 20}, MedianCase{7, 1, 20, 20}, MedianCase{7, 5, 3, 2},
                      MedianCase{9, 9, 50, 30}, MedianCase{1, 9, 30, 30}, MedianCase{9, 1, 30, 30},
                      MedianCase{11, 3, 40, 12}, MedianCase{3, 11, 40, 12},
                      MedianCase{15, 15, 40, 35}, MedianCase{9, 9, 1, 1}, MedianCase{21, 13, 5, 3},
                      MedianCase{33, 9, 1, 20}, MedianCase{9, 33, 20, 1},
                      MedianCase{3, 3, 1, 70001}, MedianCase{5, 5, 2, 70001},
                      MedianCase{3, 3, 2, 2}, MedianCase{3, 3, 5, 3}, MedianCase{3, 3, 33, 2}),
    [](const auto &info) { return name_of(info.param); });

TEST(MedianFilterLargeKernels, KernelsFarLargerThanTheImageWeighTheRepeatedEdges) {
    // The weighted reference is itself checked against sorted windows first.
    const Image small = random_image(6, 4, 7);
    // Half of 13 x 9 is 6 x 4, as large as the image, so the windows overhang the edges and
    // exercise the repeated counts, yet are small enough to sort.
    EXPECT_EQ(weighted_reference_median(small, 6, 4, 13, 9), reference_median(small, 6, 4, 13, 9));

    // Sorting is out of the question here: a single 70001 x 70001 window would hold about 4.9
    // billion values for each pixel.
    const struct {
        int kx, ky, width, height;
    } cases[] = {{101, 51, 7, 5},
                 {1, 10001, 3, 4},
                 {20001, 3, 5, 2},
                 {70001, 70001, 3, 2}};  // the last over 2^32
    for (const auto &c : cases) {
        const Image source = random_image(c.width, c.height, static_cast<unsigned>(c.kx + c.ky));
        Image target(source.size());
        srsim::median_filter(c.kx, c.ky, 1, c.width, c.height, source.data(), target.data());
        EXPECT_EQ(target, weighted_reference_median(source, c.width, c.height, c.kx, c.ky))
            << c.kx << "x" << c.ky << " on " << c.width << "x" << c.height;
    }
}

// Builds the expected image by feeding the reference its own output once per pass, then compares
// both a separate target and an in-place run with it.
TEST(MedianFilterPasses, EachPassFiltersTheResultOfTheLast) {
    // Odd and even pass counts both occur, so a result left in the wrong one of two alternating
    // buffers would be noticed. The 1 x 1 kernel must leave the image unchanged however many
    // passes run.
    const struct {
        int kx, ky, passes;
    } cases[] = {{3, 3, 3}, {5, 5, 2}, {7, 3, 2}, {9, 9, 2}, {1, 1, 5}};
    const int width = 37, height = 19;
    for (const auto &c : cases) {
        const Image source =
            random_image(width, height, static_cast<unsigned>(c.passes * 7 + c.kx));
        Image expected = source;
        for (int p = 0; p < c.passes; ++p)
            expected = reference_median(expected, width, height, c.kx, c.ky);

        Image target(source.size());
        srsim::median_filter(c.kx, c.ky, c.passes, width, height, source.data(), target.data());
        EXPECT_EQ(target, expected) << c.kx << "x" << c.ky << " passes " << c.passes;
        Image image = source;
        srsim::median_filter(c.kx, c.ky, c.passes, width, height, image.data(), image.data());
        EXPECT_EQ(image, expected) << c.kx << "x" << c.ky << " passes " << c.passes << " in place";
    }
}

// Source and target overlap at different offsets, so writing the target overwrites part of the
// source. The expected image therefore comes from the separate copy, and only the target is
// compared afterwards.
TEST(MedianFilterOverlap, BlocksSharingPartOfTheirMemoryGiveTheSameResult) {
    const int width = 23, height = 11;
    const size_t count = static_cast<size_t>(width) * height;
    const Image source = random_image(width, height, 99);
    for (const int kx : {3, 5, 9}) {
        const Image expected = reference_median(source, width, height, kx, kx);
        // The target starts a little over one row before the source, one value after it, exactly
        // one row after it, or almost two rows after it.
        for (const ptrdiff_t shift :
             {ptrdiff_t{-25}, ptrdiff_t{1}, ptrdiff_t{width}, ptrdiff_t{40}}) {
            // With 50 spare values on each side, the shifts from -25 to 40 keep the whole target
            // inside the block.
            Image memory(count + 100);
            uint16_t *src = memory.data() + 50;
            std::copy(source.begin(), source.end(), src);
            uint16_t *dst = src + shift;
            srsim::median_filter(kx, kx, 1, width, height, src, dst);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst))
                << kx << " shift " << shift;
        }
    }
}

TEST(MedianFilterValues, ConstantAndExtremeImagesStayExact) {
    for (const uint16_t value : {uint16_t{0}, uint16_t{1}, uint16_t{65534}, uint16_t{65535}}) {
        for (const int k : {3, 5, 7, 9}) {
            // The median of equal values is that value, so two passes must change nothing, even at
            // both ends of the 16-bit range.
            Image image(64 * 9, value);
            srsim::median_filter(k, k, 2, 64, 9, image.data(), image.data());
            EXPECT_TRUE(
                std::all_of(image.begin(), image.end(), [&](uint16_t v) { return v == value; }))
                << value << " " << k;
        }
    }
    // An isolated spike of the maximum on zeros (and a hole in the maximum) is removed.
    Image spike(50 * 20, 0), hole(50 * 20, 65535);
    // Row 10, column 25 of an image 50 wide. Every window that reaches it holds it just once, as
    // one of 9 or of 25 values, so it can never be the median.
    spike[10 * 50 + 25] = 65535;
    hole[10 * 50 + 25] = 0;
    srsim::median_filter(3, 3, 1, 50, 20, spike.data(), spike.data());
    srsim::median_filter(5, 5, 1, 50, 20, hole.data(), hole.data());
    EXPECT_EQ(*std::max_element(spike.begin(), spike.end()), 0);
    EXPECT_EQ(*std::min_element(hole.begin(), hole.end()), 65535);
}

TEST(FilterThreads, ImagesFilteredAtTheSameTimeFromSeveralThreadsMatchOneAtATime) {
    // The filters keep no shared state: SR_API's delivery threads call them at once.
    const int width = 300, height = 40;
    std::vector<Image> images, expected;
    // The expected images are made one after another before any thread starts. The four
    // combinations differ: kernel widths 3, 5, 3, 5 with smoothing levels 1 to 4, so state leaking
    // between calls would tend to alter a result.
    for (unsigned i = 0; i < 4; ++i) {
        images.push_back(random_image(width, height, 200 + i));
        Image e = images.back();
        srsim::median_filter(3 + 2 * (i % 2), 3, 1, width, height, e.data(), e.data());
        srsim::smooth_image(e.data(), width, height, static_cast<int>(i % 4) + 1);
        expected.push_back(std::move(e));
    }
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it; the images are captured
    // by reference and must outlive the threads.
    for (unsigned i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                // Each round needs a fresh copy, since both filters overwrite their input.
                Image image = images[i];
                srsim::median_filter(3 + 2 * (i % 2), 3, 1, width, height, image.data(),
                                     image.data());
                srsim::smooth_image(image.data(), width, height, static_cast<int>(i % 4) + 1);
                EXPECT_EQ(image, expected[i]);
            }
        });
    // Joining comes before the captured vectors go out of scope; destroying a thread that is still
    // joinable would also end the program.
    for (auto &t : threads) t.join();
}

// The level sets the box to 2 * level + 1 pixels a side; level 0 leaves the image as it is.
struct SmoothCase {
    int level, width, height;
};

class SmoothImage : public ::testing::TestWithParam<SmoothCase> {};

TEST_P(SmoothImage, EqualsTheRoundedBoxMean) {
    const auto [level, width, height] = GetParam();
    Image image =
        random_image(width, height, static_cast<unsigned>(level * 1000 + width * 7 + height));
    // The reference has to be computed first, because smooth_image replaces the pixels it reads.
    const Image expected = reference_smooth(image, width, height, level);
    srsim::smooth_image(image.data(), width, height, level);
    EXPECT_EQ(image, expected);
}

// Covers the unchanged level 0, widths just around 64, single pixels, rows and columns, images
// smaller than the box or exactly its size (9 x 9 at level 4), the full sensor width, and a column
// with more rows than 16 bits can count.
INSTANTIATE_TEST_SUITE_P(Levels, SmoothImage,
                         ::testing::Values(SmoothCase{0, 31, 7}, SmoothCase{1, 67, 23},
                                           SmoothCase{2, 66, 21}, SmoothCase{3, 65, 19},
                                           SmoothCase{4, 64, 17}, SmoothCase{1, 1, 1},
                                           SmoothCase{4, 1, 1}, SmoothCase{2, 1, 30},
                                           SmoothCase{3, 30, 1}, SmoothCase{4, 5, 3},
                                           SmoothCase{4, 9, 9}, SmoothCase{4, 2048, 3},
                                           SmoothCase{2, 1, 70001}),
                         [](const auto &info) {
                             // The name holds all three fields, so two cases share a name only if
                             // they are equal.
                             return "level" + std::to_string(info.param.level) + "_on_" +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST(SmoothImageValues, ExtremesAndConstantsAreKept) {
    for (const uint16_t value : {uint16_t{0}, uint16_t{65535}}) {
        for (int level = 1; level <= 4; ++level) {
            // The mean of equal values is that value. At level 4 the box sum of 65535 is 81 *
            // 65535 = 5308335, so a sum kept in 16 bits would fail here.
            Image image(40 * 12, value);
            srsim::smooth_image(image.data(), 40, 12, level);
            EXPECT_TRUE(
                std::all_of(image.begin(), image.end(), [&](uint16_t v) { return v == value; }));
        }
    }
    // Rounding is half up of the exact mean: a single 65535 among zeros in a
    // 3 x 3 box gives 65535 / 9 = 7281.67 -> 7282.
    Image image(9 * 9, 0);
    image[4 * 9 + 4] = 65535;
    srsim::smooth_image(image.data(), 9, 9, 1);
    EXPECT_EQ(image[4 * 9 + 4], 7282);
    // The box around (3, 3) covers rows and columns 2..4 and still contains the spike at (4, 4);
    // the one around (2, 2) ends at 3 and misses it, so the mean there is 0.
    EXPECT_EQ(image[3 * 9 + 3], 7282);
    EXPECT_EQ(image[2 * 9 + 2], 0);
}

TEST(SmoothImageLevels, HigherLevelsSmoothMore) {
    const int width = 200, height = 60;
    const Image source = random_image(width, height, 5);
    // Larger than any roughness this image can reach, so level 0 passes and sets the baseline for
    // level 1.
    double previous = 1e300;
    for (int level = 0; level <= 4; ++level) {
        // Every level starts again from the source; smoothing the previous result would measure
        // repeated smoothing, not the level.
        Image image = source;
        srsim::smooth_image(image.data(), width, height, level);
        double roughness = 0;  // sum of squared differences of horizontal neighbours
        for (int y = 0; y < height; ++y)
            for (int x = 1; x < width; ++x) {
                // Working in double keeps the square exact: 65535 squared is 4294836225, more than
                // a 32-bit int can hold.
                const double d = double(image[y * width + x]) - double(image[y * width + x - 1]);
                roughness += d * d;
            }
        // The comparison is strict, so two levels giving equally rough images would fail as well.
        EXPECT_LT(roughness, previous) << "level " << level;
        previous = roughness;
    }
}

}  // namespace
