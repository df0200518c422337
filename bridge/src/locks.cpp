#include "locks.hpp"

#include <chrono>

namespace veltrane {

bool CriticalSectionEx::lock() {
    mutex_.lock();
    acquisitionCount_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

int32_t CriticalSectionEx::tryLock() {
    if (!mutex_.try_lock()) return 0;
    acquisitionCount_.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

int32_t CriticalSectionEx::tryLockFor(uint32_t milliseconds) {
    // try_lock_for waits on a steady clock, so the whole attempt is bounded by
    // the requested time however often the holder releases and re-takes it.
    if (!mutex_.try_lock_for(std::chrono::milliseconds(milliseconds))) return 0;
    acquisitionCount_.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

void CriticalSectionEx::unlock() { mutex_.unlock(); }

}  // namespace veltrane
