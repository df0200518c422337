// Image planes and records: completeness by type, fills and buffer sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "image_record.hpp"

using veltrane::ImagePlane;
using veltrane::SensorImageData;

namespace {

// Counts up from `first` and wraps after 65535: ramp(3, 65534) holds 65534, 65535, 0. Neighbours
// differ, so a value copied to the wrong place shows.
std::vector<uint16_t> ramp(int32_t count, uint16_t first = 0) {
    std::vector<uint16_t> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), first);
    return values;
}

enum Plane { kLive, kProfile, kIntensity, kLlt, kZmap, kIntensityZmap, kLltZmap };

ImagePlane &plane(SensorImageData &record, Plane which) {
    switch (which) {
        case kLive: return record.liveImage;
        case kProfile: return record.profile;
        case kIntensity: return record.intensity;
        case kLlt: return record.laserLineThickness;
        case kZmap: return record.zmap;
        case kIntensityZmap: return record.intensityZmap;
        // Stands for kLltZmap and gives every path a return. A Plane added to the enum needs its
        // own case, or it lands here.
        default: return record.laserLineThicknessZmap;
    }
}

struct CompletenessCase {
    int32_t imageType;
    std::vector<Plane> planes;  // the planes that must be full
};

class Completeness : public ::testing::TestWithParam<CompletenessCase> {};

}  // namespace

TEST_P(Completeness, EveryNamedPlaneMustHoldWidthTimesHeight) {
    const CompletenessCase &c = GetParam();
    const int32_t width = 4, height = 3;
    // All the profiles count as assigned from the start, yet without values the record must be
    // incomplete.
    SensorImageData record(width, height, c.imageType, height);
    EXPECT_FALSE(record.isComplete());
    const std::vector<uint16_t> full = ramp(width * height);
    // For type 3 the record is checked after 0, 1 and 2 full planes and may turn complete only
    // with the third.
    for (std::size_t i = 0; i < c.planes.size(); ++i) {
        // Until the last named plane is full the record is not complete.
        EXPECT_FALSE(record.isComplete()) << "after " << i << " planes";
        plane(record, c.planes[i]).append(full.data(), width * height);
    }
    EXPECT_TRUE(record.isComplete());
    // One value too many in a named plane breaks it again.
    plane(record, c.planes.back()).append(full.data(), 1);
    // The last plane now holds 13 values where 4 x 3 = 12 are due: the count must match exactly,
    // not just be reached.
    EXPECT_FALSE(record.isComplete());
}

INSTANTIATE_TEST_SUITE_P(
    ImageTypes, Completeness,
    ::testing::Values(CompletenessCase{0, {kLive}}, CompletenessCase{1, {kProfile}},
                      CompletenessCase{2, {kIntensity}},
                      CompletenessCase{3, {kProfile, kIntensity, kLlt}},
                      CompletenessCase{9, {kProfile, kIntensity}}, CompletenessCase{10, {kZmap}},
                      CompletenessCase{11, {kZmap, kIntensityZmap}},
                      CompletenessCase{12, {kZmap, kIntensityZmap, kLltZmap}}));

TEST(Completeness, UnknownTypeIsNeverComplete) {
    // Values between and outside the types of the suite above. All seven planes get their 2 x 2
    // values, so no missing plane can explain the result.
    for (int32_t type : {4, 5, 13, -1}) {
        SensorImageData record(2, 2, type, 2);
        const std::vector<uint16_t> full = ramp(4);
        for (Plane p : {kLive, kProfile, kIntensity, kLlt, kZmap, kIntensityZmap, kLltZmap}) {
            plane(record, p).append(full.data(), 4);
        }
        EXPECT_FALSE(record.isComplete()) << "type " << type;
    }
}

TEST(Completeness, ProfilesWorthOfValuesAheadOfTheHeightAreNotComplete) {
    // 30-profile packets joining a 100-profile record: 120 profiles' worth.
    SensorImageData record(8, 100, 1, 0);
    const std::vector<uint16_t> packet = ramp(30 * 8);
    // 4 x 240 = 960 values, where 8 x 100 = 800 would be a full plane. A check for "at least"
    // would pass here.
    for (int i = 0; i < 4; ++i) record.profile.append(packet.data(), 30 * 8);
    EXPECT_EQ(record.profile.valueCount(), 120 * 8);
    EXPECT_FALSE(record.isComplete());
}

struct FillCase {
    // Values per append, in order; an empty list leaves the plane empty.
    std::vector<int32_t> chunkCounts;
    // The count asked of copyTo, which may be zero or negative.
    int32_t count;
    // The smaller of count and the values in the plane, and 0 for a negative count.
    int32_t expected;
};

class Fill : public ::testing::TestWithParam<FillCase> {};

TEST_P(Fill, CopiesTheFirstValuesInArrivalOrderAndLeavesTheRest) {
    const FillCase &c = GetParam();
    ImagePlane profile;
    // The numbering runs on from chunk to chunk. No case delivers over 1000 values, so none wraps
    // or equals the 0xBEEF filling.
    uint16_t next = 1;
    std::vector<uint16_t> delivered;
    for (int32_t n : c.chunkCounts) {
        std::vector<uint16_t> block = ramp(n, next);
        next = static_cast<uint16_t>(next + n);
        profile.append(block.data(), n);
        delivered.insert(delivered.end(), block.begin(), block.end());
    }
    // Eight spare values show a write past the end. A negative count is raised to 0 before the
    // cast, so -3 gets all eight too.
    const std::size_t room = static_cast<std::size_t>(std::max(c.count, 0)) + 8;
    std::vector<uint16_t> buffer(room, 0xBEEF);
    EXPECT_EQ(profile.copyTo(buffer.data(), c.count), c.expected);
    for (int32_t i = 0; i < c.expected; ++i) ASSERT_EQ(buffer[i], delivered[i]) << i;
    // Starts at the expected count, not the requested one: with 500 values and a count of 501, the
    // last requested place must stay untouched as well.
    for (std::size_t i = static_cast<std::size_t>(c.expected); i < room; ++i) {
        ASSERT_EQ(buffer[i], 0xBEEF) << "written past the copied values at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, Fill,
    ::testing::Values(FillCase{{1000}, 100, 100},  // count below the plane
                      FillCase{{250, 250, 250, 250}, 1000, 1000},
                      FillCase{{250, 250, 250, 250}, 600, 600},  // stops inside a chunk
                      FillCase{{250, 250}, 501, 500},            // plane below count
                      FillCase{{}, 10, 0},                       // empty plane
                      FillCase{{5, 7}, 0, 0}, FillCase{{5, 7}, -3, 0}));

TEST(Fill, NullBufferCopiesNothing) {
    ImagePlane profile;
    const std::vector<uint16_t> block = ramp(10);
    profile.append(block.data(), 10);
    // The plane holds ten values, so the 0 comes from the null buffer and not from an empty plane.
    EXPECT_EQ(profile.copyTo(nullptr, 10), 0);
}

TEST(Fill, HeaderCopyKeepsTheHeaderAndHasNoValues) {
    SensorImageData record(16, 4, 1, 4);
    const std::vector<uint16_t> block = ramp(64);
    record.profile.append(block.data(), 64);
    // The copy constructor takes over the four header fields but leaves the planes empty, so the
    // 64 values stay with `record` alone.
    SensorImageData copy(record);
    EXPECT_EQ(copy.width, 16);
    EXPECT_EQ(copy.height, 4);
    EXPECT_EQ(copy.imageType, 1);
    EXPECT_EQ(copy.assignedProfiles, 4);
    std::vector<uint16_t> buffer(64);
    EXPECT_EQ(copy.profile.copyTo(buffer.data(), 64), 0);
    EXPECT_EQ(copy.zmap.copyTo(buffer.data(), 64), 0);
}

struct BufferSizeCase {
    int32_t width;
    int32_t height;
    int32_t expected;  // -1: does not fit
};

class RawDataBuffer : public ::testing::TestWithParam<BufferSizeCase> {};

TEST_P(RawDataBuffer, CountFitsInSigned32BitBytes) {
    const BufferSizeCase &c = GetParam();
    SensorImageData record(c.width, c.height, 1, 0);
    // The result counts 16-bit values while the limit is on bytes: 2048 x 2000 gives 4,096,000
    // values, which take 8,192,000 bytes.
    EXPECT_EQ(veltrane::rawDataBufferCount(record), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RawDataBuffer,
    ::testing::Values(BufferSizeCase{2048, 2000, 2048 * 2000}, BufferSizeCase{0, 100, 0},
                      BufferSizeCase{32768, 32767, 32768 * 32767},  // 2^31 - 2^15 bytes
                      BufferSizeCase{32768, 32768, -1},             // 2^31 bytes
                      BufferSizeCase{65536, 65536, -1},             // wraps to 0 in 32 bits
                      BufferSizeCase{-1, 10, -1}));

TEST(Fill, LargeFillsGiveTheSameValuesAtAnyBufferAlignment) {
    // Over the streaming size, with chunks of odd lengths and a buffer that
    // starts off a 16-byte boundary.
    ImagePlane plane;
    std::vector<uint16_t> delivered;
    uint16_t next = 0;
    // 2,991,512 values in all. The odd lengths make later chunks start at odd positions in the
    // buffer, whatever the alignment of its start.
    for (int32_t n : {204800, 204799, 1, 333333, 1048576, 3, 1200000}) {
        std::vector<uint16_t> block = ramp(n, next);
        next = static_cast<uint16_t>(next + n);
        plane.append(block.data(), n);
        delivered.insert(delivered.end(), block.begin(), block.end());
    }
    const auto total = static_cast<int32_t>(delivered.size());
    // Offsets count 16-bit values: 1 and 3 shift the start by 2 and 6 bytes, while 8 shifts it by
    // 16 and so keeps the alignment of offset 0.
    for (std::size_t offset : {0u, 1u, 3u, 8u}) {
        std::vector<uint16_t> storage(delivered.size() + 16, 0xBEEF);
        uint16_t *buffer = storage.data() + offset;
        // Five values fewer than the plane holds, so the copy has to stop inside the last chunk.
        ASSERT_EQ(plane.copyTo(buffer, total - 5), total - 5);
        ASSERT_TRUE(std::equal(delivered.begin(), delivered.end() - 5, buffer)) << offset;
        // The filling begins where the copy ended: 21 values are left to check at offset 0 and 13
        // at offset 8.
        for (std::size_t i = delivered.size() - 5 + offset; i < storage.size(); ++i) {
            ASSERT_EQ(storage[i], 0xBEEF) << "written past the copied values, offset " << offset;
        }
    }
}

TEST(Completeness, AProductBeyond32BitsIsNotMetByItsWrappedValue) {
    // 65536 x 65537 wraps to 65536 in 32 bits.
    SensorImageData record(65536, 65537, 1, 1);
    // Exactly the wrapped number of values, so a product taken in 32 bits would call this record
    // complete.
    const std::vector<uint16_t> block(65536, 1);
    record.profile.append(block.data(), 65536);
    EXPECT_FALSE(record.isComplete());
}
