// A sensor's image store: its records in arrival order, the lock that
// guards them, and the rules for assigning packets to records, telling
// complete records, handing them out and clearing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

// Threads: assign() and recordFilled() run on SR_API's delivery threads,
// everything else on callers' threads; all of it may run at the same time.
class ImageStore {
public:
    ImageStore() = default;
    ~ImageStore() = default;
    ImageStore(const ImageStore &) = delete;
    ImageStore &operator=(const ImageStore &) = delete;

    struct Assignment {
        std::shared_ptr<SensorImageData> record;
        // Records in the store once a new record was created for the packet;
        // 0 when the packet joined the newest record.
        std::size_t createdAsCount = 0;
    };
    // The record a packet of `packetProfiles` profiles belongs to: the newest
    // one while its assigned profiles are fewer than `expectedProfiles`
    // (compared as signed 32-bit values), else a new record with the next
    // sequence number and height `expectedProfiles`.
    Assignment assign(int32_t width, int32_t packetProfiles, int32_t imageType,
                      int32_t expectedProfiles) EXCLUDES(lock_);
    // After a packet's blocks were appended to `record`: wakes the waits once
    // the record is complete.
    void recordFilled(SensorImageData &record);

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

    // A copy of the list of records, oldest first.
    std::vector<std::shared_ptr<SensorImageData>> records() EXCLUDES(lock_);
    // Empties the store and returns its records, oldest first (records
    // handed out to threads stay alive for them).
    std::vector<std::shared_ptr<SensorImageData>> takeRecords() EXCLUDES(lock_);
    // Empties the store; the records go outside the lock.
    void clear() EXCLUDES(lock_);

    // What ends or wakes the waits on this store's sensor.
    WaitSignal &signal() { return signal_; }

private:
    std::shared_ptr<SensorImageData> newestComplete() REQUIRES(lock_);

    // The sensor lock of the image store: taken by record assignment,
    // completeness checks, hand-out and clearing; plane locks nest inside it.
    CriticalSectionEx lock_;
    std::vector<std::shared_ptr<SensorImageData>> records_ GUARDED_BY(lock_);  // oldest first
    uint64_t lastSequence_ GUARDED_BY(lock_) = 0;
    HandOuts handOuts_;
    WaitSignal signal_;
};

}  // namespace veltrane
