// A sensor's image store: its records in arrival order, the lock that
// guards them, and the rules for assigning packets to records, telling
// complete records, handing them out and clearing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "block_pool.hpp"
#include "image_record.hpp"
#include "locks.hpp"
#include "thread_annotations.hpp"
#include "wait_signal.hpp"

namespace veltrane {

// The records handed out by sensor_get_last_image_data, one per calling
// thread: each stays alive until its thread is handed another one by the same
// store, the thread ends, or the store goes, whatever clears the store
// meanwhile.
class HandOuts {
public:
    HandOuts();
    ~HandOuts();
    HandOuts(const HandOuts &) = delete;
    HandOuts &operator=(const HandOuts &) = delete;

    // Keeps `record` (may be null) for the calling thread; returns the one it
    // kept before, for the caller to let go outside its locks.
    std::shared_ptr<SensorImageData> keep(std::shared_ptr<SensorImageData> record);

    struct Table;

private:
    // Shared with the threads' exit clean-up, which may run after the store
    // is gone.
    std::shared_ptr<Table> table_;
};

// What a packet tells beyond its blocks, for the record it starts or joins.
struct PacketFacts {
    int64_t arrivalNs = 0;  // steady clock, when its callback began
    float zmapVerticalResolution = 0.0f;
    float zmapHorizontalResolution = 0.0f;
    bool hasZmapResolution = false;
};

// The store's counts over the sensor's life (a clear resets none of them)
// and its size now.
struct StoreCounts {
    uint64_t stored = 0;
    uint64_t completed = 0;
    uint64_t dropped = 0;  // by the record limit
    uint64_t lastSequence = 0;
    uint64_t lastCompletedSequence = 0;
};

// Threads: assign() and recordFilled() run on SR_API's delivery threads,
// everything else on callers' threads; all of it may run at the same time.
class ImageStore {
public:
    ImageStore();
    // Frees the spare blocks; records that outlive the store free theirs.
    ~ImageStore();
    ImageStore(const ImageStore &) = delete;
    ImageStore &operator=(const ImageStore &) = delete;

    struct Assignment {
        std::shared_ptr<SensorImageData> record;
        // Records in the store once a new record was created for the packet;
        // 0 when the packet joined the newest record.
        std::size_t createdAsCount = 0;
        // The record the limit dropped to make room, for the caller to let go
        // outside the store's lock.
        std::shared_ptr<SensorImageData> dropped;
    };
    // The record a packet of `packetProfiles` profiles belongs to: the newest
    // one while its assigned profiles are fewer than `expectedProfiles`
    // (compared as signed 32-bit values), else a new record with the next
    // sequence number and height `expectedProfiles`, which carries `facts`
    // and the store's acquisition geometry. With a record limit, a new
    // record that would exceed it first drops the oldest complete record
    // (the oldest record when none is complete).
    Assignment assign(int32_t width, int32_t packetProfiles, int32_t imageType,
                      int32_t expectedProfiles, const PacketFacts &facts = {}) EXCLUDES(lock_);
    // After a packet's blocks were appended to `record`: once the record is
    // complete, numbers it among the completed records and wakes the waits.
    void recordFilled(SensorImageData &record) EXCLUDES(lock_);

    // The newest complete record, or null, kept for the calling thread (see
    // HandOuts); the previous one handed to this thread is let go.
    SensorImageData *handOutNewestComplete() EXCLUDES(lock_);
    // A header-only copy of the newest complete record, or null.
    std::unique_ptr<SensorImageData> copyNewestCompleteHeader() EXCLUDES(lock_);
    // The records, less the newest while it is incomplete.
    int32_t fullImageCount() EXCLUDES(lock_);
    std::size_t size() EXCLUDES(lock_);
    // Whether the record at `position` (0 the oldest) exists and is complete.
    bool isComplete(std::size_t position) EXCLUDES(lock_);

    // ---- the sequence-numbered interface ------------------------------------
    // The sequence number of the `count`-th complete record (in sequence
    // order) whose sequence number is greater than `after`; 0 while the
    // store holds fewer such records.
    uint64_t completedAfter(uint64_t after, uint64_t count) EXCLUDES(lock_);

    enum class Lookup { kFound, kNoRecord, kDropped, kCleared };
    struct Taken {
        std::shared_ptr<SensorImageData> record;
        Lookup lookup = Lookup::kNoRecord;
    };
    // The record with that sequence number (complete or not), or for 0 the
    // newest complete record. Without one: kNoRecord (none complete, or the
    // number was not given out yet), kCleared (a clear took it: its number is
    // not above the newest one at the last clear) or kDropped (the record
    // limit dropped it).
    Taken take(uint64_t sequence) EXCLUDES(lock_);

    // At most `limit` records (0: no limit, the default). A lower limit drops
    // the oldest records at once, by the rule of assign(); they are returned
    // for the caller to let go outside the store's lock.
    std::vector<std::shared_ptr<SensorImageData>> setRecordLimit(uint32_t limit) EXCLUDES(lock_);
    StoreCounts counts() EXCLUDES(lock_);

    // What records begun from now on carry as their acquisition geometry.
    // Each part given replaces the known value; forget() makes both unknown.
    void learnTransportResolution(float millimetres) EXCLUDES(lock_);
    void learnOrigin(int32_t originX, int32_t originY) EXCLUDES(lock_);
    void forgetGeometry() EXCLUDES(lock_);

    // A copy of the list of records, oldest first.
    std::vector<std::shared_ptr<SensorImageData>> records() EXCLUDES(lock_);
    // Empties the store and returns its records, oldest first (records
    // handed out to threads stay alive for them).
    std::vector<std::shared_ptr<SensorImageData>> takeRecords() EXCLUDES(lock_);
    // Empties the store; the records go outside the lock.
    void clear() EXCLUDES(lock_);
    // Removes the records numbered at most `sequence` (not counted as
    // dropped: they read as cleared); the records go outside the lock.
    void clearThrough(uint64_t sequence) EXCLUDES(lock_);

    // What ends or wakes the waits on this store's sensor.
    WaitSignal &signal() { return signal_; }

    // ---- recycled blocks ----------------------------------------------------
    // The blocks of the store's records go back to a pool when a record goes
    // (wherever its last reference drops) and new records take them, at most
    // two records' worth of the newest record's size. On while the sensor
    // acquires; off frees the spare blocks.
    void setRecycling(bool on) { pool_->setRecycling(on); }
    // Frees the spare blocks now; returns their bytes.
    uint64_t releaseSpareBlocks() { return pool_->release(); }
    BlockPool::Counts blockCounts() const { return pool_->counts(); }

private:
    // assign() but the pool's bound.
    Assignment place(int32_t width, int32_t packetProfiles, int32_t imageType,
                     int32_t expectedProfiles, const PacketFacts &facts) EXCLUDES(lock_);
    std::shared_ptr<SensorImageData> newestComplete() REQUIRES(lock_);
    // Takes the record the limit drops out of the list (the oldest complete
    // one, else the oldest) and counts it.
    std::shared_ptr<SensorImageData> dropOneLocked() REQUIRES(lock_);
    // The first record whose sequence number is greater than `after`.
    std::vector<std::shared_ptr<SensorImageData>>::iterator firstAfter(uint64_t after)
        REQUIRES(lock_);

    // The sensor lock of the image store: taken by record assignment,
    // completeness checks, hand-out and clearing; plane locks nest inside it.
    CriticalSectionEx lock_;
    std::vector<std::shared_ptr<SensorImageData>> records_ GUARDED_BY(lock_);  // oldest first
    uint64_t lastSequence_ GUARDED_BY(lock_) = 0;
    uint64_t clearedThrough_ GUARDED_BY(lock_) = 0;  // lastSequence_ at the last clear
    uint32_t recordLimit_ GUARDED_BY(lock_) = 0;     // 0: none
    uint64_t completed_ GUARDED_BY(lock_) = 0;
    uint64_t dropped_ GUARDED_BY(lock_) = 0;
    uint64_t lastCompletedSequence_ GUARDED_BY(lock_) = 0;
    AcquisitionGeometry geometry_ GUARDED_BY(lock_);
    // Shared with the records, which may outlive the store.
    const std::shared_ptr<BlockPool> pool_;
    HandOuts handOuts_;
    WaitSignal signal_;
};

}  // namespace veltrane
