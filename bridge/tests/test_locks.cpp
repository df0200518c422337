// The re-entrant lock and its scope guard, against holders on other threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "locks.hpp"
#include "thread_annotations.hpp"

using veltrane::BaseLock;
using veltrane::CriticalSectionEx;
using veltrane::ScopedLock;

namespace {

// Holds `lock` on its own thread until release() is called.
class ForeignHolder {
public:
    explicit ForeignHolder(CriticalSectionEx &lock)
        : thread_([this, &lock] {
              lock.lock();
              held_.set_value();
              released_.get_future().wait();
              lock.unlock();
          }) {
        held_.get_future().wait();
    }
    ~ForeignHolder() {
        release();
        thread_.join();
    }
    void release() {
        if (!released) {
            released = true;
            released_.set_value();
        }
    }

private:
    std::promise<void> held_;
    std::promise<void> released_;
    bool released = false;
    std::thread thread_;
};

// These tests hold a lock again, release it from a test macro's branch and
// release locks they do not hold: what the lock allows or refuses, but the
// thread-safety analysis does not model. They drive it through these.
bool lockAgain(BaseLock &lock) NO_THREAD_SAFETY_ANALYSIS { return lock.lock(); }
int32_t tryAgain(BaseLock &lock) NO_THREAD_SAFETY_ANALYSIS { return lock.tryLock(); }
int32_t tryFor(BaseLock &lock, uint32_t milliseconds) NO_THREAD_SAFETY_ANALYSIS {
    return lock.tryLockFor(milliseconds);
}
void release(BaseLock &lock) NO_THREAD_SAFETY_ANALYSIS { lock.unlock(); }

bool takenElsewhere(CriticalSectionEx &lock) {
    return std::async(std::launch::async,
                      [&lock] {
                          const bool taken = lock.tryLock() != 0;
                          if (taken) lock.unlock();
                          return taken;
                      })
        .get();
}

}  // namespace

TEST(CriticalSectionEx, ReentrantAndFreeOnlyAfterAsManyUnlocks) {
    CriticalSectionEx lock;
    ASSERT_TRUE(lockAgain(lock));
    ASSERT_TRUE(lockAgain(lock));
    ASSERT_NE(tryAgain(lock), 0);
    EXPECT_EQ(lock.acquisitionCount(), 3);
    release(lock);
    release(lock);
    EXPECT_FALSE(takenElsewhere(lock));
    release(lock);
    EXPECT_TRUE(takenElsewhere(lock));
    // unlock does not lower the count; the other thread's tryLock raised it.
    EXPECT_EQ(lock.acquisitionCount(), 4);
}

TEST(CriticalSectionEx, TryLockAgainstForeignHolderFailsAndLeavesCount) {
    CriticalSectionEx lock;
    ForeignHolder holder(lock);
    const int32_t before = lock.acquisitionCount();
    EXPECT_EQ(lock.tryLock(), 0);
    EXPECT_EQ(lock.tryLockFor(0), 0);
    EXPECT_EQ(lock.acquisitionCount(), before);
}

TEST(CriticalSectionEx, TryLockForGivesUpAfterAboutTheRequestedTime) {
    CriticalSectionEx lock;
    ForeignHolder holder(lock);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lock.tryLockFor(50), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Only a generous bound: the attempt must end, and not wait for the holder.
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST(CriticalSectionEx, TryLockForTakesTheLockOnceTheHolderLetsGo) {
    CriticalSectionEx lock;
    ForeignHolder holder(lock);
    std::thread releaser([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        holder.release();
    });
    EXPECT_NE(tryFor(lock, 60000), 0);
    EXPECT_EQ(lock.acquisitionCount(), 2);
    release(lock);
    releaser.join();
}

// Debug builds stop at an unlock by a thread that does not hold the lock;
// release builds ignore it, leaving the lock as it was.
void expectUnlockRefused(CriticalSectionEx &lock, bool heldElsewhere) {
#ifdef NDEBUG
    release(lock);
    EXPECT_EQ(takenElsewhere(lock), !heldElsewhere);
#else
    (void)heldElsewhere;
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a holder thread may run
    EXPECT_DEATH(release(lock), "does not hold it");
#endif
}

TEST(CriticalSectionEx, UnlockByAThreadThatDoesNotHoldItIsAProgrammingError) {
    CriticalSectionEx held;
    ForeignHolder holder(held);
    expectUnlockRefused(held, true);
    CriticalSectionEx unheld;
    expectUnlockRefused(unheld, false);
}
