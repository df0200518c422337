// What ends the waits on one sensor early, and the signal that wakes them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "mutex.hpp"
#include "thread_annotations.hpp"

namespace veltrane {

// Why a wait on a sensor ended before its own outcome.
enum class WaitEnd : int32_t {
    kNone = 0,
    kStopped,         // sensor_stop_acquisition (also the fatal report's clean-up)
    kDisconnected,    // sensor_disconnect
    kConnectionLost,  // SR_API's connection-lost message
    kCancelled,       // veltrane_sensor_cancel_waits
    kReleased,        // its manager was freed while others live
    kDetached,        // a fatal report ended its session (for good)
    kShutDown,        // the last manager was freed (for good)
};

struct WaitEnding {
    WaitEnd reason = WaitEnd::kNone;
    // The fatal report's text for kDetached, else the ending's own text.
    std::string text;

    explicit operator bool() const { return reason != WaitEnd::kNone; }
};

// The ending's own text ("ENDED: ..."), for every reason but kDetached.
const char *waitEndText(WaitEnd reason);

// One per image store. A wait takes a ticket when it begins; an ending
// raised after that (a stop, a disconnection, ...) ends it at its next look,
// and an ending for good (its session is over) ends every wait, present and
// future. Waits sleep on the signal, so that an ending, a completed record
// or an error message wakes them at once.
//
// Threads: any. The lock is a leaf: nothing is called while it is held.
class WaitSignal {
public:
    // What a wait has seen: the endings and the changes so far.
    struct Ticket {
        uint64_t endings;
        uint64_t changes;
    };

    Ticket begin() const EXCLUDES(lock_);
    // The first ending since `ticket` (an ending for good first), or none.
    WaitEnding endedSince(Ticket ticket) const EXCLUDES(lock_);
    // Sleeps until `deadline`, returning early once a wait begun with
    // `ticket` has to end.
    void sleepUntil(std::chrono::steady_clock::time_point deadline, Ticket ticket) const
        EXCLUDES(lock_);
    // Sleeps until something changed since `ticket` (notifyChange), a wait
    // begun with `ticket` has to end, or `deadline` passed (none: no limit);
    // then takes the changes so far into `ticket`, so that a look made after
    // the return misses nothing that the next call would not wake for.
    void waitForChange(Ticket &ticket,
                       std::optional<std::chrono::steady_clock::time_point> deadline) const
        EXCLUDES(lock_);

    // Ends the waits begun so far.
    void end(WaitEnd reason) EXCLUDES(lock_);
    // Ends every wait, also those begun later; the first such ending stays.
    void endForGood(WaitEnd reason, std::string text) EXCLUDES(lock_);
    // Something a wait may look at changed (a record completed, an error
    // message arrived): wakes the waits to look again.
    void notifyChange() EXCLUDES(lock_);

private:
    bool endedLocked(Ticket ticket) const REQUIRES(lock_);

    // The last few endings by number; a wait reads the first one after its
    // ticket (endings come seldom, so the oldest a wait needs is still here).
    struct Recorded {
        uint64_t number = 0;
        WaitEnd reason = WaitEnd::kNone;
    };
    static constexpr std::size_t kRecorded = 8;

    mutable Mutex lock_;
    mutable ConditionVariable changed_;
    uint64_t endings_ GUARDED_BY(lock_) = 0;
    std::array<Recorded, kRecorded> recent_ GUARDED_BY(lock_){};
    WaitEnd forGood_ GUARDED_BY(lock_) = WaitEnd::kNone;
    std::string forGoodText_ GUARDED_BY(lock_);
    // Raised by every notifyChange, so that a wait that took its ticket
    // before it looked misses no change made after the look.
    uint64_t changes_ GUARDED_BY(lock_) = 0;
};

}  // namespace veltrane
