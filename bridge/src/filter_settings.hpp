// The two process-wide image filters applied to every profile and ZMap packet.
#pragma once

#include <cstdint>

namespace veltrane {

struct FilterSettings {
    int32_t medianKernelSizeX;
    int32_t medianKernelSizeY;
    int32_t smoothingLevel;
};

// Written on the caller's thread, read by the image callbacks on SR_API's
// threads. Each value is atomic on its own: a packet may see one new and one
// old kernel size while the setter runs, as the settings are independent.
void setMedianFilterKernelSize(int32_t x, int32_t y);
void setSmoothingFilterLevel(int32_t level);
FilterSettings currentFilterSettings();

}  // namespace veltrane
