/*
 * Keeps the filter values in process-wide atomics, which the setters overwrite and
 * currentFilterSettings copies into one struct.
 */
#include "filter_settings.hpp"

#include <atomic>

namespace veltrane {

namespace {
// Until a setter runs, packets see a kernel of 1 x 1 and level 0.
std::atomic<int32_t> medianKernelSizeX{1};
std::atomic<int32_t> medianKernelSizeY{1};
std::atomic<int32_t> smoothingLevel{0};
}  // namespace

void setMedianFilterKernelSize(int32_t x, int32_t y) {
    medianKernelSizeX.store(x, std::memory_order_relaxed);
    medianKernelSizeY.store(y, std::memory_order_relaxed);
}

void setSmoothingFilterLevel(int32_t level) {
    smoothingLevel.store(level, std::memory_order_relaxed);
}

FilterSettings currentFilterSettings() {
    return {medianKernelSizeX.load(std::memory_order_relaxed),
            medianKernelSizeY.load(std::memory_order_relaxed),
            smoothingLevel.load(std::memory_order_relaxed)};
}

}  // namespace veltrane
