/*
 * Hands out memory blocks by exact size and takes them back for reuse, with byte counts guarded by
 * one lock. Blocks leave through take and return through recycle, which shelves those that fit
 * under the bound. Calls that empty the pool swap the shelves into a local vector, so the memory
 * is freed after the lock is dropped.
 */
#include "block_pool.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "large_block.hpp"

namespace veltrane {

void BlockPool::notePeaks() {
    peakLiveBytes_ = std::max(peakLiveBytes_, liveBytes_);
    peakHeldBytes_ = std::max(peakHeldBytes_, liveBytes_ + spareBytes_);
}

Block BlockPool::take(std::size_t bytes) {
    {
        MutexLocker guard(lock_);
        // Counted before the block exists, because the allocation below runs unlocked; a failed
        // one subtracts the bytes again.
        liveBytes_ += bytes;
        for (Shelf &shelf : shelves_) {
            if (shelf.bytes != bytes || shelf.blocks.empty()) continue;
            Block block = std::move(shelf.blocks.back());
            shelf.blocks.pop_back();
            spareBytes_ -= bytes;
            ++reused_;
            notePeaks();
            return block;
        }
        notePeaks();
    }
    Block block(static_cast<unsigned char *>(corvane::allocate_large_block(bytes)));
    if (!block) {
        MutexLocker guard(lock_);
        liveBytes_ -= bytes;
        throw std::bad_alloc();
    }
    return block;
}

void BlockPool::recycle(std::vector<ImageChunk> &chunks) noexcept {
    MutexLocker guard(lock_);
    for (const ImageChunk &chunk : chunks) {
        // Clamped so that the unsigned count stops at 0 instead of wrapping. This runs even with
        // recycling off, since the blocks leave their record either way.
        if (chunk.data) liveBytes_ -= std::min(chunk.bytes, liveBytes_);
    }
    if (!recycling_) return;
    for (ImageChunk &chunk : chunks) {
        const std::size_t bytes = chunk.bytes;
        // Testing spareBytes_ > bound_ first keeps the subtraction from wrapping. With a bound of
        // 100 and 80 spare, a block of 30 exceeds the remaining 20 and stays with the caller.
        if (!chunk.data || spareBytes_ > bound_ || bytes > bound_ - spareBytes_) continue;
        Shelf *shelf = nullptr;
        for (Shelf &candidate : shelves_) {
            if (candidate.bytes == bytes) shelf = &candidate;
        }
        try {
            if (shelf == nullptr) {
                if (shelves_.size() == kMaxShelves) continue;
                shelves_.push_back(Shelf{bytes, {}});
                shelf = &shelves_.back();
            }
            shelf->blocks.push_back(std::move(chunk.data));
        } catch (...) {
            continue;  // no room to note it: the caller frees it
        }
        spareBytes_ += bytes;
    }
}

void BlockPool::emptyLocked(std::vector<Shelf> &out) {
    // `out` must come in empty, or its contents would become the new shelves.
    out.swap(shelves_);
    spareBytes_ = 0;
}

void BlockPool::bound(std::size_t bytes) noexcept {
    std::vector<Shelf> spare;
    {
        MutexLocker guard(lock_);
        if (bytes == bound_) return;
        bound_ = bytes;
        emptyLocked(spare);
    }
}

void BlockPool::setRecycling(bool on) noexcept {
    std::vector<Shelf> spare;
    {
        MutexLocker guard(lock_);
        recycling_ = on;
        if (!on) emptyLocked(spare);
    }
}

std::size_t BlockPool::release() noexcept {
    std::vector<Shelf> spare;
    std::size_t bytes = 0;
    {
        MutexLocker guard(lock_);
        bytes = spareBytes_;
        emptyLocked(spare);
    }
    return bytes;
}

BlockPool::Counts BlockPool::counts() const {
    MutexLocker guard(lock_);
    Counts counts;
    counts.spareBytes = spareBytes_;
    for (const Shelf &shelf : shelves_) counts.spareBlocks += shelf.blocks.size();
    counts.reused = reused_;
    counts.bound = bound_;
    counts.liveBytes = liveBytes_;
    counts.peakLiveBytes = peakLiveBytes_;
    counts.peakHeldBytes = peakHeldBytes_;
    return counts;
}

}  // namespace veltrane
