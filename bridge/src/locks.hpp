// Lock interface, its re-entrant implementation and the scope guard.
//
// Lock order of the library (a thread holding one lock takes only locks
// further down; never the other way):
//   1. the session lock (VendorSession): managers, sensor creation, the
//      fatal report and every shut-down. SR_API is called under it; no
//      callback ever takes it.
//   2. a sensor's image-store lock (ImageStore) or its point-cloud lock
//      (PointCloudList), never both and never two sensors' at once;
//   3. an image plane's lock (ImagePlane, a plain mutex), at most one at a
//      time.
// Leaf locks, held alone for a short update with nothing called under them:
// the registry's (SensorRegistry), a sensor's message texts (SensorState),
// the records handed out per thread (HandOuts), a store's wait signal
// (WaitSignal), a store's spare image blocks (BlockPool), each
// CriticalSectionEx's own state mutex, and the log sink's (log.cpp). The log sink itself is never
// called under any of these (see log_hold.hpp). SR_API is called under a data lock only by the
// point-cloud save (one getter that does not call back).
//
// The thread-safety preset checks every GUARDED_BY and REQUIRES against this.
// The analysis does not know re-entrant locks: code never takes a
// CriticalSectionEx it already holds, although the lock would allow it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "log_hold.hpp"
#include "mutex.hpp"
#include "thread_annotations.hpp"

namespace veltrane {

class CAPABILITY("mutex") BaseLock {
public:
    virtual ~BaseLock() = default;
    // Blocks until the lock is held; always true.
    virtual bool lock() ACQUIRE() = 0;
    // Takes the lock only if it is free at once (or already ours);
    // non-zero when taken.
    virtual int32_t tryLock() TRY_ACQUIRE(1) = 0;
    // Takes the lock, waiting at most `milliseconds`; non-zero when taken.
    virtual int32_t tryLockFor(uint32_t milliseconds) TRY_ACQUIRE(1) = 0;
    // Releases one level of holding. Releasing a lock the thread does not
    // hold is a programming error: debug builds assert, others ignore it.
    virtual void unlock() RELEASE() = 0;
};

// Re-entrant lock: the holder may take it again and releases it once per
// successful acquisition. Never copied; lives exactly as long as the object
// whose data it guards.
//
// Built like a critical section: an owner and a depth under a small state
// mutex, and a wake-up signal for waiters, so that a timed attempt waits on
// that signal for at most the time left. (Plain mutexes and condition
// variables only: sanitizers follow them exactly.)
class CAPABILITY("mutex") CriticalSectionEx final : public BaseLock {
public:
    CriticalSectionEx() = default;
    CriticalSectionEx(const CriticalSectionEx &) = delete;
    CriticalSectionEx &operator=(const CriticalSectionEx &) = delete;

    bool lock() override ACQUIRE();
    int32_t tryLock() override TRY_ACQUIRE(1);
    int32_t tryLockFor(uint32_t milliseconds) override TRY_ACQUIRE(1);
    void unlock() override RELEASE();

    // Successful acquisitions since construction; unlock does not lower it.
    // Atomic so that another thread may read it (tests, diagnostics).
    int32_t acquisitionCount() const { return acquisitionCount_.load(std::memory_order_relaxed); }

private:
    // Takes the lock when it is free or ours.
    bool takeIfAvailable() REQUIRES(stateLock_);

    Mutex stateLock_;
    ConditionVariable released_;                    // signalled when depth_ drops to 0
    std::thread::id owner_ GUARDED_BY(stateLock_);  // the holder while depth_ > 0
    uint32_t depth_ GUARDED_BY(stateLock_) = 0;
    std::atomic<int32_t> acquisitionCount_{0};
};

// Holds a lock for the lifetime of the guard, released on every exit from the
// block, exceptions included. Log lines written meanwhile reach a log sink
// once the lock is free again (log_hold.hpp).
class SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(BaseLock &lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~ScopedLock() RELEASE() { lock_.unlock(); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    // First in, last out: it outlasts the lock on both sides.
    log::DeliveryHold deliveryHold_;
    BaseLock &lock_;
};

}  // namespace veltrane
