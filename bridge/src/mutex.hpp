// Plain locks that the thread-safety analysis can follow: libstdc++'s
// std::mutex and std::unique_lock carry no annotations, so the bridge uses
// these thin wrappers instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "thread_annotations.hpp"

namespace veltrane {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLocker;
    std::mutex mutex_;
};

// Holds a Mutex for its lifetime; a ConditionVariable waits through it.
class SCOPED_CAPABILITY MutexLocker {
public:
    explicit MutexLocker(Mutex &mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLocker() RELEASE() {}
    MutexLocker(const MutexLocker &) = delete;
    MutexLocker &operator=(const MutexLocker &) = delete;

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

// Waits release the locker's mutex while they block and hold it again when
// they return, so for the analysis the mutex stays held throughout.
class ConditionVariable {
public:
    void notifyAll() noexcept { condition_.notify_all(); }
    void notifyOne() noexcept { condition_.notify_one(); }
    void wait(MutexLocker &locker) { condition_.wait(locker.lock_); }
    // False when the deadline passed.
    bool waitUntil(MutexLocker &locker, std::chrono::steady_clock::time_point deadline) {
        return condition_.wait_until(locker.lock_, deadline) == std::cv_status::no_timeout;
    }

private:
    std::condition_variable condition_;
};

}  // namespace veltrane
