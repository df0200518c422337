// Recycled image blocks: the pool's rules on its own, then through the
// callbacks and the C interface: blocks of records that go are taken by the
// records that follow, never while a reference still holds them, within the
// bound, and freed when the acquisition ends or on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#if defined(__linux__)
#  include <unistd.h>
#endif

#include "block_pool.hpp"
#include "c_interface_support.hpp"
#include "large_block.hpp"

using namespace interface_support;
using veltrane::BlockPool;
using veltrane::ImageChunk;

namespace {

constexpr int32_t kWidth = 64;
constexpr int32_t kProfileType = 1;
constexpr int32_t kThreePlaneType = 3;
constexpr std::size_t kBlock = 4096;

// `count` chunks of fresh blocks of `bytes` bytes each.
std::vector<ImageChunk> chunks(std::size_t count, std::size_t bytes) {
    std::vector<ImageChunk> made(count);
    for (ImageChunk &chunk : made) {
        chunk.data.reset(static_cast<unsigned char *>(std::malloc(bytes)));
        chunk.bytes = bytes;
    }
    return made;
}

std::vector<const void *> addresses(const std::vector<ImageChunk> &made) {
    std::vector<const void *> out;
    for (const ImageChunk &chunk : made) out.push_back(chunk.data.get());
    return out;
}

std::size_t kept(const std::vector<ImageChunk> &given) {
    return static_cast<std::size_t>(std::count_if(
        given.begin(), given.end(), [](const ImageChunk &chunk) { return !chunk.data; }));
}

struct RecycleCase {
    const char *name;
    bool recycling;
    std::size_t bound;
    std::size_t blocks;  // of kBlock bytes, given back at once
    std::size_t keptBlocks;
};

class PoolRecycle : public ::testing::TestWithParam<RecycleCase> {};

veltrane_sensor_counters countersOf(veltrane_sensor *sensor) {
    veltrane_sensor_counters counters{};
    counters.size = sizeof counters;
    EXPECT_EQ(veltrane_sensor_get_counters(sensor, &counters), VELTRANE_STATUS_OK);
    return counters;
}

// Every value of every plane of the record `record`'s type equals what
// deliverProfile gave its packets: `value`, +1, +2 by plane.
bool holdsItsValues(const veltrane_record *record, uint16_t value) {
    veltrane_record_info info{};
    info.size = sizeof info;
    if (veltrane_record_get_info(record, &info) != VELTRANE_STATUS_OK) return false;
    const int32_t planes[] = {VELTRANE_PLANE_PROFILE, VELTRANE_PLANE_INTENSITY,
                              VELTRANE_PLANE_LASER_LINE_THICKNESS};
    for (int32_t p = 0; p < (info.image_type == kThreePlaneType ? 3 : 1); ++p) {
        std::vector<uint16_t> values(static_cast<std::size_t>(info.plane_values[planes[p]]));
        int64_t copied = 0;
        if (veltrane_record_fill(record, planes[p], values.data(),
                                 static_cast<int64_t>(values.size() * sizeof(uint16_t)),
                                 &copied) != VELTRANE_STATUS_OK ||
            copied != static_cast<int64_t>(values.size()) || values.empty())
            return false;
        const auto expected = static_cast<uint16_t>(value + p);
        if (!std::all_of(values.begin(), values.end(), [&](uint16_t v) { return v == expected; }))
            return false;
    }
    return true;
}

// A sensor of `manager` expecting `profiles` per record, recycling its
// records' blocks as a start does.
veltrane_sensor *recyclingSensor(Manager &manager, int32_t profiles) {
    veltrane_sensor *sensor = manager.expecting(profiles);
    internals(sensor).images().setRecycling(true);
    return sensor;
}

// What a record numbered `sequence` holds in these tests.
uint16_t valueFor(uint64_t sequence) { return static_cast<uint16_t>(sequence % 1000 * 3 + 1); }

}  // namespace

TEST_P(PoolRecycle, KeepsWhatFitsTheBoundWhileOn) {
    const RecycleCase &c = GetParam();
    BlockPool pool;
    pool.bound(c.bound);
    pool.setRecycling(c.recycling);
    std::vector<ImageChunk> given = chunks(c.blocks, kBlock);
    pool.recycle(given);
    EXPECT_EQ(kept(given), c.keptBlocks);
    EXPECT_EQ(pool.counts().spareBlocks, c.keptBlocks);
    EXPECT_EQ(pool.counts().spareBytes, c.keptBlocks * kBlock);
    EXPECT_LE(pool.counts().spareBytes, c.bound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PoolRecycle,
    ::testing::Values(RecycleCase{"off", false, 10 * kBlock, 3, 0},
                      RecycleCase{"within", true, 10 * kBlock, 3, 3},
                      RecycleCase{"exactly", true, 3 * kBlock, 3, 3},
                      RecycleCase{"beyond", true, 2 * kBlock + kBlock / 2, 3, 2},
                      RecycleCase{"no bound", true, 0, 3, 0},
                      RecycleCase{"block larger than the bound", true, kBlock - 1, 1, 0}),
    [](const auto &info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST(BlockPool, HandsOutSpareBlocksOfTheSameSizeOnly) {
    BlockPool pool;
    pool.bound(100 * kBlock);
    pool.setRecycling(true);
    std::vector<ImageChunk> given = chunks(2, kBlock);
    const std::vector<const void *> spare = addresses(given);
    pool.recycle(given);

    veltrane::Block other = pool.take(kBlock + 2);  // no spare block of that size
    EXPECT_EQ(std::count(spare.begin(), spare.end(), other.get()), 0);
    EXPECT_EQ(pool.counts().reused, 0u);
    veltrane::Block first = pool.take(kBlock);
    veltrane::Block second = pool.take(kBlock);
    veltrane::Block third = pool.take(kBlock);  // none left: fresh
    EXPECT_EQ(std::count(spare.begin(), spare.end(), first.get()), 1);
    EXPECT_EQ(std::count(spare.begin(), spare.end(), second.get()), 1);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(std::count(spare.begin(), spare.end(), third.get()), 0);
    EXPECT_EQ(pool.counts().reused, 2u);
    EXPECT_EQ(pool.counts().spareBytes, 0u);
}

TEST(BlockPool, FreshBlocksOfEverySizeAreWholeAndLargeOnesOnHugePageBounds) {
    constexpr std::size_t kHuge = corvane::kHugePageBytes;
    // Around the size from which blocks are aligned, and a ragged large one.
    for (const std::size_t bytes :
         {std::size_t{1}, kBlock, kHuge - 1, kHuge, kHuge + 1, 3 * kHuge + 4097}) {
        SCOPED_TRACE(bytes);
        BlockPool pool;
        veltrane::Block block = pool.take(bytes);
        ASSERT_NE(block, nullptr);
        std::memset(block.get(), 0xA5, bytes);  // every byte is the block's (ASan checks)
        EXPECT_EQ(block[bytes - 1], 0xA5);
        const auto address = reinterpret_cast<std::uintptr_t>(block.get());
        if (bytes >= kHuge) {
            EXPECT_EQ(address % kHuge, 0u);
        }
        EXPECT_EQ(pool.counts().liveBytes, bytes);
    }
}

#if defined(__linux__)
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A block a little above a huge page, written whole, holds about its own
// size: its tail is not a second huge page. Eight of them, so that the
// kernel's approximate resident count cannot hide the difference (8 x 2 MiB).
TEST(BlockPool, ALargeBlockHoldsNoMoreThanItsSize) {
#  if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory is several times what the blocks hold";
#  endif
    constexpr std::size_t kBytes = corvane::kHugePageBytes + 4096;
    constexpr int kBlocks = 8;
    BlockPool pool;
    std::vector<veltrane::Block> blocks;
    const std::size_t before = residentBytes();
    for (int i = 0; i < kBlocks; ++i) {
        blocks.push_back(pool.take(kBytes));
        std::memset(blocks.back().get(), 1, kBytes);
    }
    const std::size_t grown = residentBytes() - std::min(before, residentBytes());
    // Half-way between the blocks' own bytes and a second huge page each
    // (room for a sanitizer's shadow memory).
    EXPECT_LT(grown, kBlocks * (kBytes + corvane::kHugePageBytes / 2));
}
#endif

TEST(BlockPool, ABlockBeyondMemoryThrowsAndCountsNothing) {
    // Sizes no allocator gives are refused before one is asked (ASan would
    // stop the process at such a request).
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    for (const std::size_t bytes :
         {kMax, kMax - corvane::kHugePageBytes + 2, static_cast<std::size_t>(PTRDIFF_MAX) + 1}) {
        SCOPED_TRACE(bytes);
        BlockPool pool;
        EXPECT_THROW(pool.take(bytes), std::bad_alloc);
        EXPECT_EQ(pool.counts().liveBytes, 0u);
    }
}

TEST(BlockPool, ANewBoundOffAndReleaseFreeTheSpareBlocks) {
    struct Step {
        const char *name;
        void (*act)(BlockPool &);
        bool stillRecycles;
    };
    const Step steps[] = {
        {"the same bound", [](BlockPool &pool) { pool.bound(8 * kBlock); }, true},
        {"release", [](BlockPool &pool) { pool.release(); }, true},
        {"a new bound", [](BlockPool &pool) { pool.bound(9 * kBlock); }, true},
        {"off", [](BlockPool &pool) { pool.setRecycling(false); }, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        BlockPool pool;
        pool.bound(8 * kBlock);
        pool.setRecycling(true);
        std::vector<ImageChunk> given = chunks(4, kBlock);
        pool.recycle(given);
        step.act(pool);
        const bool same = std::string(step.name) == "the same bound";
        EXPECT_EQ(pool.counts().spareBlocks, same ? 4u : 0u);
        std::vector<ImageChunk> again = chunks(1, kBlock);
        pool.recycle(again);
        EXPECT_EQ(kept(again), step.stillRecycles ? 1u : 0u);
    }
    BlockPool pool;
    pool.bound(8 * kBlock);
    pool.setRecycling(true);
    std::vector<ImageChunk> given = chunks(3, kBlock);
    pool.recycle(given);
    EXPECT_EQ(pool.release(), 3 * kBlock);
    EXPECT_EQ(pool.release(), 0u);
}

// Through the callbacks: a store's records take the blocks of the records
// cleared before them, bounded by two records of the newest size.
TEST(RecycledBlocks, ClearedRecordsBlocksGoToTheNextRecordsWithinTwoRecords) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = recyclingSensor(manager, 4);
    veltrane::ImageStore &store = internals(sensor).images();
    const std::size_t recordBytes = 3 * 4 * kWidth * sizeof(uint16_t);
    uint64_t reusedBefore = 0;
    for (int round = 0; round < 5; ++round) {
        for (uint64_t r = 0; r < 3; ++r) {
            for (int p = 0; p < 4; ++p) {
                const uint64_t sequence = countersOf(sensor).last_sequence + (p == 0 ? 1 : 0);
                ASSERT_EQ(deliverProfile(sensor, kThreePlaneType, 1, kWidth, valueFor(sequence)),
                          0);
            }
        }
        const uint64_t newest = countersOf(sensor).last_sequence;
        veltrane_record *record = nullptr;
        ASSERT_EQ(veltrane_sensor_take_record(sensor, newest, &record), VELTRANE_STATUS_OK);
        EXPECT_TRUE(holdsItsValues(record, valueFor(newest)));
        veltrane_record_release(record);
        sensor_clear_image_data(sensor);
        const veltrane::BlockPool::Counts counts = store.blockCounts();
        EXPECT_EQ(counts.bound, 2 * recordBytes);
        EXPECT_EQ(counts.spareBytes, 2 * recordBytes);  // three records cleared, two kept
        EXPECT_EQ(counts.liveBytes, 0u);
        EXPECT_EQ(counts.peakLiveBytes, 3 * recordBytes);
        EXPECT_EQ(counts.peakHeldBytes, 3 * recordBytes);  // spare blocks were all taken again
        if (round > 0) {
            EXPECT_EQ(counts.reused - reusedBefore, 2 * 12u);
        }
        reusedBefore = counts.reused;
    }
    uint64_t freed = 0;
    EXPECT_EQ(veltrane_sensor_release_spare_memory(sensor, &freed), VELTRANE_STATUS_OK);
    EXPECT_EQ(freed, 2 * recordBytes);
    EXPECT_EQ(veltrane_sensor_release_spare_memory(sensor, nullptr), VELTRANE_STATUS_OK);
    EXPECT_EQ(store.blockCounts().spareBytes, 0u);
}

// A record a reference holds keeps its blocks: the records made after a
// clear take other blocks, and both keep their own values.
TEST(RecycledBlocks, AReferencedRecordSharesNoBlockWithTheRecordsAfterIt) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = recyclingSensor(manager, 2);
    for (uint16_t value : {10, 20}) {
        ASSERT_EQ(deliverProfile(sensor, kThreePlaneType, 1, kWidth, value), 0);
        ASSERT_EQ(deliverProfile(sensor, kThreePlaneType, 1, kWidth, value), 0);
    }
    veltrane_record *held = nullptr;
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 2, &held), VELTRANE_STATUS_OK);
    for (int round = 0; round < 6; ++round) {
        sensor_clear_image_data(sensor);  // record 1 goes to the pool, record 2 stays held
        const auto value = static_cast<uint16_t>(100 + round * 10);
        ASSERT_EQ(deliverProfile(sensor, kThreePlaneType, 1, kWidth, value), 0);
        ASSERT_EQ(deliverProfile(sensor, kThreePlaneType, 1, kWidth, value), 0);
        veltrane_record *fresh = nullptr;
        ASSERT_EQ(veltrane_sensor_take_record(sensor, 0, &fresh), VELTRANE_STATUS_OK);
        EXPECT_TRUE(holdsItsValues(fresh, value));
        veltrane_record_release(fresh);
        EXPECT_TRUE(holdsItsValues(held, 20));
    }
    EXPECT_GT(internals(sensor).images().blockCounts().reused, 0u);
    veltrane_record_release(held);
}

// Records outlive their sensor through a reference: their blocks are freed
// then (no pool to go back to), which ASan's leak check and use checks see.
TEST(RecycledBlocks, AReferenceOutlivingItsSensorFreesItsBlocks) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = recyclingSensor(manager, 1);
    ASSERT_EQ(deliverProfile(sensor, kThreePlaneType, 1, kWidth, 7), 0);
    veltrane_record *held = nullptr;
    ASSERT_EQ(veltrane_sensor_take_record(sensor, 1, &held), VELTRANE_STATUS_OK);
    manager.free();
    EXPECT_TRUE(holdsItsValues(held, 7));
    veltrane_record_release(held);
}

// The acquisition's end frees the spare blocks and keeps none after it.
TEST(RecycledBlocks, TheAcquisitionsEndFreesTheSpareBlocks) {
    QuietLog quiet;
    struct Ending {
        const char *name;
        void (*end)(veltrane_sensor *);
    };
    const Ending endings[] = {
        {"stop", [](veltrane_sensor *s) { EXPECT_EQ(veltrane_sensor_stop_acquisition(s), 0); }},
        {"disconnect", [](veltrane_sensor *s) { EXPECT_EQ(veltrane_sensor_disconnect(s), 0); }},
        {"lost connection",
         [](veltrane_sensor *s) {
             sendMessage(s, SR_MSG_CONNECTION_STATUS, SR_CONNECTION_CLOSED, "closed");
         }},
    };
    for (const Ending &ending : endings) {
        SCOPED_TRACE(ending.name);
        Manager manager;
        veltrane_sensor *sensor = manager.connected();
        ASSERT_EQ(veltrane_sensor_start_acquisition(sensor), VELTRANE_STATUS_OK) << takeError();
        veltrane::ImageStore &store = internals(sensor).images();
        // The virtual sensor's own packets come meanwhile; these are the test's.
        internals(sensor).numberOfExpectedProfiles = 1;
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(deliverProfile(sensor, kProfileType, 1, kWidth, 5), 0);
        sensor_clear_image_data(sensor);
        ASSERT_TRUE(eventually([&] { return store.blockCounts().spareBytes > 0; }));
        ending.end(sensor);
        EXPECT_EQ(store.blockCounts().spareBytes, 0u);
        internals(sensor).numberOfExpectedProfiles = 1;
        ASSERT_EQ(deliverProfile(sensor, kProfileType, 1, kWidth, 5), 0);
        sensor_clear_image_data(sensor);
        EXPECT_EQ(store.blockCounts().spareBytes, 0u);
    }
}

// The delivery thread fills records (two packets each) from recycled blocks
// while readers take, check and release references, another thread clears
// what is complete and another frees the spare blocks: every record a reader holds shows its own
// values only.
TEST(RecycledBlocks, ReferencesTakenWhileRecordsAreRecycledStayWhole) {
    QuietLog quiet;
    Manager manager;
    veltrane_sensor *sensor = recyclingSensor(manager, 2);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        uint64_t sequence = 0;
        while (!stop.load()) {
            ++sequence;
            for (int p = 0; p < 2; ++p)
                deliverProfile(sensor, kThreePlaneType, 1, kWidth, valueFor(sequence));
        }
    });
    // Complete records only: a full clear would split the record being
    // filled between two numbers.
    std::thread clearer([&] {
        while (!stop.load()) {
            veltrane_sensor_clear_records_through(sensor,
                                                  countersOf(sensor).last_completed_sequence);
            std::this_thread::yield();
        }
    });
    // Spare blocks freed on request meanwhile, as a program may at any time.
    std::thread releaser([&] {
        while (!stop.load()) {
            veltrane_sensor_release_spare_memory(sensor, nullptr);
            std::this_thread::yield();
        }
    });
    std::atomic<int> whole{0}, broken{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            // Until this reader has checked its share of records (the clearer
            // often leaves none complete); the bound only stops a library
            // that never hands one out.
            int checked = 0;
            for (long attempt = 0; checked < 300 && attempt < 20'000'000; ++attempt) {
                veltrane_record *record = nullptr;
                if (veltrane_sensor_take_record(sensor, 0, &record) != VELTRANE_STATUS_OK) continue;
                ++checked;
                veltrane_record_info info{};
                info.size = sizeof info;
                veltrane_record_get_info(record, &info);
                std::this_thread::yield();  // let the producer recycle meanwhile
                (holdsItsValues(record, valueFor(info.sequence)) ? whole : broken).fetch_add(1);
                veltrane_record_release(record);
            }
        });
    }
    for (auto &reader : readers) reader.join();
    stop = true;
    producer.join();
    clearer.join();
    releaser.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(whole.load(), 3 * 300);
}
