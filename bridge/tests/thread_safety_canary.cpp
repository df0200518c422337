// A planted fault for clang's lock analysis: built as it is, this compiles
// clean; with one of the CANARY_* macros defined it breaks a lock rule that
// the thread-safety preset must report (see thread_safety_canary.cmake).
#include "locks.hpp"
#include "mutex.hpp"
#include "thread_annotations.hpp"

namespace {

class Guarded {
public:
    void write() {
#if defined(CANARY_UNGUARDED_WRITE)
        value_ = 1;  // without its lock
#else
        veltrane::MutexLocker guard(lock_);
        value_ = 1;
#endif
    }

    void count() {
#if defined(CANARY_MISSING_REQUIRES)
        raise();  // needs section_ held
#else
        veltrane::ScopedLock guard(section_);
        raise();
#endif
    }

private:
    void raise() REQUIRES(section_) { ++count_; }

    veltrane::Mutex lock_;
    int value_ GUARDED_BY(lock_) = 0;
    veltrane::CriticalSectionEx section_;
    int count_ GUARDED_BY(section_) = 0;
};

}  // namespace

int main() {
    Guarded guarded;
    guarded.write();
    guarded.count();
    return 0;
}
