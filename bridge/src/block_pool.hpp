// Spare image blocks of one sensor: the blocks of its records that were
// freed (cleared, dropped or released) go here and new records take them, so
// that a steady acquisition neither calls malloc per block nor faults fresh
// pages in for every image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "mutex.hpp"
#include "thread_annotations.hpp"

namespace veltrane {

struct FreeDeleter {
    void operator()(void *block) const noexcept { std::free(block); }
};
using Block = std::unique_ptr<unsigned char[], FreeDeleter>;

// One packet's block of values in one plane.
struct ImageChunk {
    Block data;
    std::size_t bytes = 0;
    int32_t count = 0;  // values in the block
};

// Threads: any. A record's last reference may drop on any thread (a caller's
// hand-out or release, a clear, SR_API's delivery thread after a drop by the
// record limit), and the blocks come back on that thread. The pool's lock is
// a leaf: nothing else is taken and no block is freed under it.
//
// Blocks are kept by exact size: in one acquisition every packet has the
// same size, so a new record's blocks match the old record's.
class BlockPool {
public:
    BlockPool() = default;
    ~BlockPool() = default;
    BlockPool(const BlockPool &) = delete;
    BlockPool &operator=(const BlockPool &) = delete;

    // A block of `bytes` bytes: a spare one of that size, else a fresh one
    // from malloc (on huge pages when large). Throws std::bad_alloc when
    // malloc fails.
    Block take(std::size_t bytes) EXCLUDES(lock_);
    // Takes the chunks' blocks that fit in the bound while recycling is on;
    // those it does not take stay in `chunks`, for the caller to free
    // outside the lock. Never throws.
    void recycle(std::vector<ImageChunk> &chunks) noexcept EXCLUDES(lock_);

    // At most `bytes` of spare blocks from now on; a different bound (a
    // record of another size) frees the spare blocks, whose sizes will
    // rarely fit again.
    void bound(std::size_t bytes) noexcept EXCLUDES(lock_);
    // Off: every spare block is freed, and blocks that come back are freed
    // until it is switched on again. Off until the first call.
    void setRecycling(bool on) noexcept EXCLUDES(lock_);
    // Frees the spare blocks now and returns their bytes; recycling goes on
    // as it was.
    std::size_t release() noexcept EXCLUDES(lock_);

    struct Counts {
        uint64_t spareBytes = 0;
        uint64_t spareBlocks = 0;
        uint64_t reused = 0;  // blocks handed out again over the pool's life
        uint64_t bound = 0;
        // Bytes of the blocks taken and not given back yet (the records'
        // memory), the most of them at once, and the most of them and the
        // spare blocks together.
        uint64_t liveBytes = 0;
        uint64_t peakLiveBytes = 0;
        uint64_t peakHeldBytes = 0;
    };
    Counts counts() const EXCLUDES(lock_);

private:
    // Spare blocks of one size; a handful of sizes at most.
    struct Shelf {
        std::size_t bytes = 0;
        std::vector<Block> blocks;
    };
    static constexpr std::size_t kMaxShelves = 8;

    // Moves every spare block into `out` (freed by the caller, unlocked).
    void emptyLocked(std::vector<Shelf> &out) REQUIRES(lock_);

    mutable Mutex lock_;
    std::vector<Shelf> shelves_ GUARDED_BY(lock_);
    std::size_t spareBytes_ GUARDED_BY(lock_) = 0;
    std::size_t bound_ GUARDED_BY(lock_) = 0;
    bool recycling_ GUARDED_BY(lock_) = false;
    uint64_t reused_ GUARDED_BY(lock_) = 0;
    std::size_t liveBytes_ GUARDED_BY(lock_) = 0;
    std::size_t peakLiveBytes_ GUARDED_BY(lock_) = 0;
    std::size_t peakHeldBytes_ GUARDED_BY(lock_) = 0;

    void notePeaks() REQUIRES(lock_);
};

}  // namespace veltrane
