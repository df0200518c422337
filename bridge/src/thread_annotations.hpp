// Clang's thread-safety annotations: which lock guards which data, and which
// functions take, release or need a lock, checked at compile time by the
// thread-safety preset (-Wthread-safety). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#  define VELTRANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#  define VELTRANE_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks.
#define CAPABILITY(name) VELTRANE_THREAD_ANNOTATION(capability(name))
// A class whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY VELTRANE_THREAD_ANNOTATION(scoped_lockable)
// Data read and written only while the lock is held.
#define GUARDED_BY(lock) VELTRANE_THREAD_ANNOTATION(guarded_by(lock))
// A function called only while the caller holds the locks.
#define REQUIRES(...) VELTRANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only while the caller does not hold the locks.
#define EXCLUDES(...) VELTRANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns with the locks held / released.
#define ACQUIRE(...) VELTRANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELTRANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) VELTRANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that returns only when the calling thread holds the lock
// (checked at run time).
#define ASSERT_CAPABILITY(lock) VELTRANE_THREAD_ANNOTATION(assert_capability(lock))
// The few bodies the analysis cannot follow (each says why).
#define NO_THREAD_SAFETY_ANALYSIS VELTRANE_THREAD_ANNOTATION(no_thread_safety_analysis)
