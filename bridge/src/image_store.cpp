/*
 * Sorts incoming packets into image records, then finds, hands out, drops or clears those records
 * by completeness and sequence number. A packet passes through assign(), its blocks are appended
 * to the record named there, and recordFilled() numbers that record once complete and wakes the
 * waits. The records sit in one list guarded by lock_, and those taken out of it are carried past
 * the lock before being released. The raw pointer from handOutNewestComplete() is backed by a
 * per-thread table, which each thread's exit clears of its own entry.
 */
#include "image_store.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <utility>

#include "mutex.hpp"

namespace veltrane {

struct HandOuts::Table {
    Mutex lock;
    std::unordered_map<std::thread::id, std::shared_ptr<SensorImageData>> byThread GUARDED_BY(lock);

    // The calling thread's record, taken out of the table.
    std::shared_ptr<SensorImageData> takeForThisThread() EXCLUDES(lock) {
        MutexLocker guard(lock);
        const auto found = byThread.find(std::this_thread::get_id());
        if (found == byThread.end()) return nullptr;
        std::shared_ptr<SensorImageData> record = std::move(found->second);
        // A new thread may get the id of an ended one, so an entry left behind would pass to a
        // stranger. Returning the moved-out record lets its last reference drop after guard has
        // released the lock.
        byThread.erase(found);
        return record;
    }
};

namespace {

// The tables a thread has records in; when the thread ends, its records
// leave them, so that threads that come and go do not pile records up.
class ThreadHandOuts {
public:
    ThreadHandOuts() = default;
    ThreadHandOuts(const ThreadHandOuts &) = delete;
    ThreadHandOuts &operator=(const ThreadHandOuts &) = delete;
    // Runs on the ending thread itself, so the current id still finds its entries. A table whose
    // store has gone fails to lock() and is skipped.
    ~ThreadHandOuts() {
        for (const auto &table : tables_) {
            if (const std::shared_ptr<HandOuts::Table> live = table.lock())
                live->takeForThisThread();
        }
    }

    // keep() calls this only when it inserted a new entry, so a table is listed once per thread.
    // Pruning expired tables stops a long-lived thread that meets many short-lived stores from
    // growing the list without end.
    void note(const std::shared_ptr<HandOuts::Table> &table) {
        tables_.erase(std::remove_if(tables_.begin(), tables_.end(),
                                     [](const auto &known) { return known.expired(); }),
                      tables_.end());
        tables_.push_back(table);
    }

private:
    std::vector<std::weak_ptr<HandOuts::Table>> tables_;
};

thread_local ThreadHandOuts threadHandOuts;

}  // namespace

HandOuts::HandOuts() : table_(std::make_shared<Table>()) {}

HandOuts::~HandOuts() = default;

std::shared_ptr<SensorImageData> HandOuts::keep(std::shared_ptr<SensorImageData> record) {
    std::shared_ptr<SensorImageData> previous;
    bool firstForThisThread = false;
    {
        MutexLocker guard(table_->lock);
        const auto [slot, inserted] = table_->byThread.try_emplace(std::this_thread::get_id());
        previous = std::exchange(slot->second, std::move(record));
        firstForThisThread = inserted;
    }
    if (firstForThisThread) threadHandOuts.note(table_);
    return previous;
}

ImageStore::ImageStore() : pool_(std::make_shared<BlockPool>()) {}

// Recycling goes off before the members are destroyed, so blocks coming back from records_ and
// handOuts_, or later from records still held elsewhere, are not kept as spares.
ImageStore::~ImageStore() { pool_->setRecycling(false); }

ImageStore::Assignment ImageStore::assign(int32_t width, int32_t packetProfiles, int32_t imageType,
                                          int32_t expectedProfiles, const PacketFacts &facts) {
    Assignment assignment = place(width, packetProfiles, imageType, expectedProfiles, facts);
    // Two records of the new record's size: the one being filled and the
    // one a consumer holds while the next begins. Outside the store's lock:
    // a new bound frees the spare blocks.
    if (assignment.createdAsCount != 0)
        pool_->bound(2 * recordBytes(width, expectedProfiles, imageType));
    return assignment;
}

ImageStore::Assignment ImageStore::place(int32_t width, int32_t packetProfiles, int32_t imageType,
                                         int32_t expectedProfiles, const PacketFacts &facts) {
    ScopedLock guard(lock_);
    // Only the newest record can take more packets. With 1000 expected profiles and packets of
    // 250, the first creates the record at 250, the next three raise it to 1000, and the fifth
    // starts a new record because 1000 is not below 1000.
    if (!records_.empty() && records_.back()->assignedProfiles.load() < expectedProfiles) {
        SensorImageData &last = *records_.back();
        // Wraps rather than overflows on absurd packet counts.
        last.assignedProfiles.store(
            static_cast<int32_t>(static_cast<uint32_t>(last.assignedProfiles.load()) +
                                 static_cast<uint32_t>(packetProfiles)));
        // Written only here, under the lock: no read-modify-write needed.
        last.lastPacketNs.store(facts.arrivalNs, std::memory_order_relaxed);
        last.packets.store(last.packets.load(std::memory_order_relaxed) + 1,
                           std::memory_order_relaxed);
        return Assignment{records_.back(), 0, nullptr};
    }
    RecordFacts recordFacts;
    recordFacts.firstPacketNs = facts.arrivalNs;
    recordFacts.zmapVerticalResolution = facts.zmapVerticalResolution;
    recordFacts.zmapHorizontalResolution = facts.zmapHorizontalResolution;
    recordFacts.hasZmapResolution = facts.hasZmapResolution;
    recordFacts.geometry = geometry_;
    // Built before any drop, so a failed allocation here leaves the list and the counters as they
    // were.
    auto record = std::make_shared<SensorImageData>(
        width, expectedProfiles, imageType, packetProfiles, lastSequence_ + 1, recordFacts, pool_);
    Assignment assignment;
    // After a drop the push cannot fail: the list has room for one more.
    if (recordLimit_ != 0 && records_.size() >= recordLimit_) assignment.dropped = dropOneLocked();
    records_.push_back(record);
    ++lastSequence_;  // only once the record is in: a failed allocation uses no number
    assignment.createdAsCount = records_.size();
    assignment.record = std::move(record);
    return assignment;
}

// Needs a non-empty list, since erasing end() is undefined; both callers check the size against
// the limit first. With 3 incomplete and 4 and 5 complete, record 4 goes, so a record still being
// filled outlasts finished ones.
std::shared_ptr<SensorImageData> ImageStore::dropOneLocked() {
    auto victim = std::find_if(records_.begin(), records_.end(),
                               [](const auto &record) { return record->completion.load() != 0; });
    if (victim == records_.end()) victim = records_.begin();
    std::shared_ptr<SensorImageData> dropped = std::move(*victim);
    records_.erase(victim);
    ++dropped_;
    return dropped;
}

void ImageStore::recordFilled(SensorImageData &record) {
    // Outside the lock first: most packets leave the record incomplete, and
    // a record completes once.
    if (record.completion.load() != 0 || !record.isComplete()) return;
    {
        ScopedLock guard(lock_);
        if (record.completion.load() != 0) return;  // another packet's callback was first
        record.completion.store(++completed_);
        lastCompletedSequence_ = record.sequence;
    }
    // The completion number is stored before this call, so a woken wait that asks completedAfter()
    // finds the record.
    signal_.notifyChange();
}

// With records 3, 5 and 6, an after of 3 or 4 gives record 5, and 6 gives end().
std::vector<std::shared_ptr<SensorImageData>>::iterator ImageStore::firstAfter(uint64_t after) {
    // Sequence numbers rise along the list: records are appended in order
    // and only ever removed.
    return std::upper_bound(
        records_.begin(), records_.end(), after,
        [](uint64_t sequence, const auto &record) { return sequence < record->sequence; });
}

uint64_t ImageStore::completedAfter(uint64_t after, uint64_t count) {
    if (count == 0) return 0;
    ScopedLock guard(lock_);
    uint64_t found = 0;
    for (auto it = firstAfter(after); it != records_.end(); ++it) {
        // Incomplete records are passed over without counting: with 4 and 6 complete and 5 not, an
        // after of 3 and a count of 2 return 6.
        if ((*it)->completion.load() != 0 && ++found == count) return (*it)->sequence;
    }
    return 0;
}

ImageStore::Taken ImageStore::take(uint64_t sequence) {
    ScopedLock guard(lock_);
    if (sequence == 0) {
        for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
            if ((*it)->completion.load() != 0) return Taken{*it, Lookup::kFound};
        }
        return Taken{nullptr, Lookup::kNoRecord};
    }
    // The first record above sequence - 1 is the first one at or above sequence, so the equality
    // check below tells a hit from a gap. Zero was handled above, so the subtraction cannot wrap.
    const auto found = firstAfter(sequence - 1);
    if (found != records_.end() && (*found)->sequence == sequence)
        return Taken{*found, Lookup::kFound};
    if (sequence > lastSequence_) return Taken{nullptr, Lookup::kNoRecord};
    return Taken{nullptr, sequence <= clearedThrough_ ? Lookup::kCleared : Lookup::kDropped};
}

std::vector<std::shared_ptr<SensorImageData>> ImageStore::setRecordLimit(uint32_t limit) {
    std::vector<std::shared_ptr<SensorImageData>> dropped;
    ScopedLock guard(lock_);
    recordLimit_ = limit;
    if (limit == 0 || records_.size() <= limit) return dropped;
    // Reserving first means push_back cannot throw once a record has left the list.
    dropped.reserve(records_.size() - limit);
    while (records_.size() > limit) dropped.push_back(dropOneLocked());
    return dropped;
}

StoreCounts ImageStore::counts() {
    ScopedLock guard(lock_);
    return StoreCounts{records_.size(), completed_, dropped_, lastSequence_,
                       lastCompletedSequence_};
}

void ImageStore::learnTransportResolution(float millimetres) {
    ScopedLock guard(lock_);
    geometry_.transportResolution = millimetres;
    geometry_.hasTransportResolution = true;
}

void ImageStore::learnOrigin(int32_t originX, int32_t originY) {
    ScopedLock guard(lock_);
    geometry_.originX = originX;
    geometry_.originY = originY;
    geometry_.hasOrigin = true;
}

// Records already begun keep the geometry copied into their facts; only later ones start without
// it.
void ImageStore::forgetGeometry() {
    ScopedLock guard(lock_);
    geometry_ = AcquisitionGeometry{};
}

// Asks isComplete() instead of reading completion as take(0) does, so a record can be found here
// shortly before recordFilled() has numbered it.
std::shared_ptr<SensorImageData> ImageStore::newestComplete() {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if ((*it)->isComplete()) return *it;
    }
    return nullptr;
}

SensorImageData *ImageStore::handOutNewestComplete() {
    std::shared_ptr<SensorImageData> newest;
    {
        ScopedLock guard(lock_);
        newest = newestComplete();
    }
    // Read before the move below empties newest. The pointer stays valid until this thread's next
    // call, even one that returns null, because keep() replaces the entry either way.
    SensorImageData *const handle = newest.get();
    // The record this thread had before goes here, outside the store's lock.
    handOuts_.keep(std::move(newest));
    return handle;
}

std::unique_ptr<SensorImageData> ImageStore::copyNewestCompleteHeader() {
    ScopedLock guard(lock_);
    const std::shared_ptr<SensorImageData> newest = newestComplete();
    return newest != nullptr ? std::make_unique<SensorImageData>(*newest) : nullptr;
}

int32_t ImageStore::fullImageCount() {
    ScopedLock guard(lock_);
    const auto count = static_cast<int32_t>(records_.size());
    // Checks the last record alone: an older one that stayed incomplete is still counted.
    if (count > 0 && !records_.back()->isComplete()) return count - 1;
    return count;
}

std::size_t ImageStore::size() {
    ScopedLock guard(lock_);
    return records_.size();
}

// Positions shift whenever a record is dropped or cleared, so one is good only for the moment;
// sequence numbers are the lasting way to name a record.
bool ImageStore::isComplete(std::size_t position) {
    ScopedLock guard(lock_);
    return position < records_.size() && records_[position]->isComplete();
}

std::vector<std::shared_ptr<SensorImageData>> ImageStore::records() {
    ScopedLock guard(lock_);
    return records_;
}

std::vector<std::shared_ptr<SensorImageData>> ImageStore::takeRecords() {
    std::vector<std::shared_ptr<SensorImageData>> taken;
    ScopedLock guard(lock_);
    taken.swap(records_);
    clearedThrough_ = lastSequence_;
    return taken;
}

void ImageStore::clear() {
    // Destroyed oldest first once the lock is free again, so that callbacks
    // are not held up while large records are freed.
    std::vector<std::shared_ptr<SensorImageData>> records = takeRecords();
    for (auto &record : records) record.reset();
}

void ImageStore::clearThrough(uint64_t sequence) {
    std::vector<std::shared_ptr<SensorImageData>> taken;
    {
        ScopedLock guard(lock_);
        const auto end = firstAfter(sequence);
        taken.assign(std::make_move_iterator(records_.begin()), std::make_move_iterator(end));
        records_.erase(records_.begin(), end);
        // min() keeps a number beyond the newest from marking future records: with 7 the newest,
        // clearing through 100 stores 7, so record 8, if the limit drops it later, reads as
        // dropped. max() keeps a smaller later call from undoing an earlier clear.
        clearedThrough_ = std::max(clearedThrough_, std::min(sequence, lastSequence_));
    }
    for (auto &record : taken) record.reset();  // oldest first, outside the lock
}

}  // namespace veltrane
