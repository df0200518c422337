/*
 * Waits poll nothing here: they compare counters in a ticket with the signal's own, under one
 * lock, and sleep on one condition variable while these agree. The ending and change calls update
 * that state under the lock and then wake all sleepers, which test again for themselves. A caller
 * takes its ticket with begin before its first look, sleeps, then asks endedSince why it woke.
 */
#include "wait_signal.hpp"

#include <utility>

namespace veltrane {

const char *waitEndText(WaitEnd reason) {
    switch (reason) {
        case WaitEnd::kStopped: return "ENDED: Acquisition stopped!";
        case WaitEnd::kDisconnected: return "ENDED: Sensor disconnected!";
        case WaitEnd::kConnectionLost: return "ENDED: Sensor connection lost!";
        case WaitEnd::kCancelled: return "ENDED: Wait cancelled!";
        case WaitEnd::kReleased: return "ENDED: Sensor released with its manager!";
        case WaitEnd::kDetached: return "ENDED: Sensor session ended by a fatal error!";
        case WaitEnd::kShutDown: return "ENDED: SR_API shut down!";
        case WaitEnd::kNone: break;
    }
    return "";
}

WaitSignal::Ticket WaitSignal::begin() const {
    MutexLocker guard(lock_);
    return Ticket{endings_, changes_};
}

// Strictly greater, so an ending raised before the ticket was taken does not count; only one for
// good does.
bool WaitSignal::endedLocked(Ticket ticket) const {
    return forGood_ != WaitEnd::kNone || endings_ > ticket.endings;
}

WaitEnding WaitSignal::endedSince(Ticket ticket) const {
    MutexLocker guard(lock_);
    if (forGood_ != WaitEnd::kNone) return WaitEnding{forGood_, forGoodText_};
    if (endings_ <= ticket.endings) return WaitEnding{};
    // The first ending after the ticket; should it have been overwritten,
    // the oldest one still recorded.
    const Recorded *first = nullptr;
    // Slots are not in order of age once the ring wraps, so all are compared: after nine endings,
    // slot 1 holds number 9 and a ticket at 0 gets number 2.
    for (const Recorded &recorded : recent_) {
        if (recorded.number <= ticket.endings) continue;
        if (first == nullptr || recorded.number < first->number) first = &recorded;
    }
    const WaitEnd reason = first != nullptr ? first->reason : WaitEnd::kCancelled;
    return WaitEnding{reason, waitEndText(reason)};
}

void WaitSignal::sleepUntil(std::chrono::steady_clock::time_point deadline, Ticket ticket) const {
    MutexLocker guard(lock_);
    while (!endedLocked(ticket) && std::chrono::steady_clock::now() < deadline) {
        changed_.waitUntil(guard, deadline);
    }
}

void WaitSignal::waitForChange(
    Ticket &ticket, std::optional<std::chrono::steady_clock::time_point> deadline) const {
    MutexLocker guard(lock_);
    while (changes_ == ticket.changes && !endedLocked(ticket)) {
        // The loop tests the state again after each wake-up, so a spurious one does not return
        // early.
        if (!deadline) {
            changed_.wait(guard);
        } else if (!changed_.waitUntil(guard, *deadline) &&
                   std::chrono::steady_clock::now() >= *deadline) {
            break;
        }
    }
    // Only the changes are taken over; the ticket's endings stay, so endedSince still reports the
    // ending that woke this wait.
    ticket.changes = changes_;
}

void WaitSignal::end(WaitEnd reason) {
    {
        MutexLocker guard(lock_);
        ++endings_;
        // Number 9 lands in slot 9 % 8 = 1, replacing number 1.
        recent_[endings_ % kRecorded] = Recorded{endings_, reason};
    }
    changed_.notifyAll();
}

void WaitSignal::endForGood(WaitEnd reason, std::string text) {
    {
        MutexLocker guard(lock_);
        if (forGood_ == WaitEnd::kNone) {
            forGood_ = reason;
            forGoodText_ = std::move(text);
        }
    }
    changed_.notifyAll();
}

void WaitSignal::notifyChange() {
    {
        MutexLocker guard(lock_);
        ++changes_;
    }
    changed_.notifyAll();
}

}  // namespace veltrane
