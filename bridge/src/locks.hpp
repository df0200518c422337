// Lock interface, its re-entrant implementation and the scope guard.
//
// Lock order of the library (never nest the other way):
//   1. a sensor's `lock` (Sensor::lock);
//   2. an image plane's lock (ImagePlane::lock), at most one at a time.
// A thread holding a sensor lock may take plane locks of that sensor's
// records; no thread takes a sensor lock while holding a plane lock, and no
// thread holds the locks of two sensors. SR_API is called under a sensor lock
// only by the point-cloud save (one getter that does not call back).
//
// Leaf locks, held alone for a list or text update with nothing called
// under them: the registry's lock (SensorRegistry::registryLock), a sensor's
// message texts (SensorState::messageTextLock), the sensors parked after a
// failed shut-down (sensor_manager.cpp), and each CriticalSectionEx's own
// state mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace veltrane {

class BaseLock {
public:
    virtual ~BaseLock() = default;
    // Blocks until the lock is held; always true.
    virtual bool lock() = 0;
    // Takes the lock only if it is free at once (or already ours);
    // non-zero when taken.
    virtual int32_t tryLock() = 0;
    // Takes the lock, waiting at most `milliseconds`; non-zero when taken.
    virtual int32_t tryLockFor(uint32_t milliseconds) = 0;
    // Releases one level of holding.
    virtual void unlock() = 0;
};

// Re-entrant lock: the holder may take it again and releases it once per
// successful acquisition. Never copied; lives exactly as long as the object
// whose data it guards.
//
// Built like a critical section: an owner and a depth under a small state
// mutex, and a wake-up signal for waiters, so that a timed attempt waits on
// that signal for at most the time left. (Plain mutexes and condition
// variables only: sanitizers follow them exactly.)
class CriticalSectionEx final : public BaseLock {
public:
    CriticalSectionEx() = default;
    CriticalSectionEx(const CriticalSectionEx &) = delete;
    CriticalSectionEx &operator=(const CriticalSectionEx &) = delete;

    bool lock() override;
    int32_t tryLock() override;
    int32_t tryLockFor(uint32_t milliseconds) override;
    void unlock() override;

    // Successful acquisitions since construction; unlock does not lower it.
    // Atomic so that another thread may read it (tests, diagnostics).
    int32_t acquisitionCount() const { return acquisitionCount_.load(std::memory_order_relaxed); }

private:
    // Takes the lock when it is free or ours; stateLock_ held.
    bool takeIfAvailable();

    std::mutex stateLock_;
    std::condition_variable released_;  // signalled when depth_ drops to 0
    std::thread::id owner_;             // guarded by stateLock_
    uint32_t depth_ = 0;                // guarded by stateLock_
    std::atomic<int32_t> acquisitionCount_{0};
};

// Holds a lock for the lifetime of the guard, released on every exit from the
// block, exceptions included.
class ScopedLock {
public:
    explicit ScopedLock(BaseLock &lock) : lock_(lock) { lock_.lock(); }
    ~ScopedLock() { lock_.unlock(); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    BaseLock &lock_;
};

}  // namespace veltrane
