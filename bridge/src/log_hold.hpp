// Holding back the log sink while a thread holds one of the library's locks.
//
// A sink may wait for a lock of its own (a Python sink takes the interpreter
// lock), and a thread holding that lock may be waiting for one of ours: so a
// line is never handed to the sink under our locks. Its thread keeps it until
// it holds none, then delivers it. ScopedLock and the session lock's guard
// hold delivery for their lifetime; standard output is written at once.
#pragma once

namespace veltrane::log {

namespace detail {
// Guards holding delivery on this thread, and whether lines wait for them.
extern thread_local constinit int deliveryHolds;
extern thread_local constinit bool linesWaiting;
void deliverWaitingLines() noexcept;
}  // namespace detail

class DeliveryHold {
public:
    DeliveryHold() noexcept { ++detail::deliveryHolds; }
    ~DeliveryHold() {
        if (--detail::deliveryHolds == 0 && detail::linesWaiting) detail::deliverWaitingLines();
    }
    DeliveryHold(const DeliveryHold &) = delete;
    DeliveryHold &operator=(const DeliveryHold &) = delete;
};

}  // namespace veltrane::log
