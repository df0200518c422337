// The clock of the records' packet times and of veltrane_steady_clock_ns.
#pragma once

#include <chrono>
#include <cstdint>

namespace veltrane {

inline int64_t steadyClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace veltrane
