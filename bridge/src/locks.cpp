/*
 * Implements a lock that its owning thread may take repeatedly. The short-held stateLock_ guards
 * owner_ and depth_, while threads that find the lock taken sleep on released_ until unlock()
 * brings depth_ back to zero.
 */
#include "locks.hpp"

#include <cassert>
#include <chrono>

namespace veltrane {

// Call with stateLock_ held. The owner goes one level deeper, say from 1 to 2, and then needs two
// unlocks.
bool CriticalSectionEx::takeIfAvailable() {
    const std::thread::id self = std::this_thread::get_id();
    if (depth_ != 0 && owner_ != self) return false;
    owner_ = self;
    ++depth_;
    acquisitionCount_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool CriticalSectionEx::lock() {
    MutexLocker state(stateLock_);
    while (!takeIfAvailable()) released_.wait(state);
    return true;
}

int32_t CriticalSectionEx::tryLock() {
    MutexLocker state(stateLock_);
    return takeIfAvailable() ? 1 : 0;
}

int32_t CriticalSectionEx::tryLockFor(uint32_t milliseconds) {
    // One deadline on a steady clock: however often the lock is released and
    // taken by others meanwhile, the attempt ends within the requested time.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    MutexLocker state(stateLock_);
    while (!takeIfAvailable()) {
        if (!released_.waitUntil(state, deadline) && !takeIfAvailable()) return 0;
    }
    return 1;
}

void CriticalSectionEx::unlock() {
    bool nowFree = false;
    {
        MutexLocker state(stateLock_);
        const bool held = depth_ != 0 && owner_ == std::this_thread::get_id();
        assert(held && "CriticalSectionEx unlocked by a thread that does not hold it");
        // Where NDEBUG removes the assert, a stray unlock still leaves the real owner's state
        // untouched.
        if (!held) return;
        nowFree = --depth_ == 0;
        if (nowFree) owner_ = std::thread::id();
    }
    // Waking one waiter is enough, as only one thread can own the lock.
    if (nowFree) released_.notifyOne();
}

}  // namespace veltrane
