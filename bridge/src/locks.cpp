#include "locks.hpp"

#include <chrono>

namespace veltrane {

bool CriticalSectionEx::takeIfAvailable() {
    const std::thread::id self = std::this_thread::get_id();
    if (depth_ != 0 && owner_ != self) return false;
    owner_ = self;
    ++depth_;
    acquisitionCount_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool CriticalSectionEx::lock() {
    std::unique_lock<std::mutex> state(stateLock_);
    released_.wait(state, [this] { return takeIfAvailable(); });
    return true;
}

int32_t CriticalSectionEx::tryLock() {
    std::lock_guard<std::mutex> state(stateLock_);
    return takeIfAvailable() ? 1 : 0;
}

int32_t CriticalSectionEx::tryLockFor(uint32_t milliseconds) {
    // One deadline on a steady clock: however often the lock is released and
    // taken by others meanwhile, the attempt ends within the requested time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> state(stateLock_);
    return released_.wait_until(state, deadline, [this] { return takeIfAvailable(); }) ? 1 : 0;
}

void CriticalSectionEx::unlock() {
    bool nowFree = false;
    {
        std::lock_guard<std::mutex> state(stateLock_);
        if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;  // not ours: ignore
        nowFree = --depth_ == 0;
        if (nowFree) owner_ = std::thread::id();
    }
    if (nowFree) released_.notify_one();
}

}  // namespace veltrane
