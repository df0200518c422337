#pragma once
// Image filters of the virtual sensor: median and smoothing over an image of
// `height` rows of `width` uint16 values (row-major). Borders repeat the
// nearest pixel. Both filters work in place.
//
// Thread safety: the functions keep no shared state; different images may be
// filtered concurrently from any threads.
#include <cstdint>

namespace srsim {

// Median over kernelX columns by kernelY rows, applied `passes` times.
// Preconditions checked by the caller: kernelX, kernelY odd and >= 1,
// passes >= 1, width, height >= 1, source/target non-null (may be the same
// block: in place).
void median_filter(int kernelX, int kernelY, int passes, int width, int height,
                   const uint16_t *source, uint16_t *target);

// level 0..4; level 0 leaves the image as it is, higher levels smooth more:
// level n is the mean over a (2n+1) x (2n+1) box, rounded half up.
void smooth_image(uint16_t *image, int width, int height, int level);

}  // namespace srsim
