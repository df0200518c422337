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
    ~ThreadHandOuts() {
        for (const auto &table : tables_) {
            if (const std::shared_ptr<HandOuts::Table> live = table.lock()) live->takeForThisThread();
        }
    }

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

ImageStore::Assignment ImageStore::assign(int32_t width, int32_t packetProfiles, int32_t imageType,
                                          int32_t expectedProfiles) {
    ScopedLock guard(lock_);
    if (!records_.empty() && records_.back()->assignedProfiles.load() < expectedProfiles) {
        SensorImageData &last = *records_.back();
        // Wraps rather than overflows on absurd packet counts.
        last.assignedProfiles.store(static_cast<int32_t>(
            static_cast<uint32_t>(last.assignedProfiles.load()) + static_cast<uint32_t>(packetProfiles)));
        return Assignment{records_.back(), 0};
    }
    auto record = std::make_shared<SensorImageData>(width, expectedProfiles, imageType,
                                                    packetProfiles, lastSequence_ + 1);
    records_.push_back(record);
    ++lastSequence_;  // only once the record is in: a failed allocation uses no number
    return Assignment{std::move(record), records_.size()};
}

void ImageStore::recordFilled(SensorImageData &record) {
    if (record.isComplete()) signal_.notifyChange();
}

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
    if (count > 0 && !records_.back()->isComplete()) return count - 1;
    return count;
}

std::size_t ImageStore::size() {
    ScopedLock guard(lock_);
    return records_.size();
}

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
    return taken;
}

void ImageStore::clear() {
    // Destroyed oldest first once the lock is free again, so that callbacks
    // are not held up while large records are freed.
    std::vector<std::shared_ptr<SensorImageData>> records = takeRecords();
    for (auto &record : records) record.reset();
}

}  // namespace veltrane
