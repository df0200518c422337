#include "point_cloud.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "log.hpp"

namespace veltrane {

namespace {

// Owned copy of `count` elements, or null when SR_API gave no array. The
// elements are overwritten at once, so they are not value-initialised first.
template <typename T>
std::unique_ptr<T[]> copyArray(const T *source, uint32_t pointCount, std::size_t perPoint = 1) {
    if (source == nullptr) {
        return nullptr;
    }
    // Only reachable where size_t is 32 bits wide: refuse rather than copy
    // into an array whose size wrapped around.
    if (pointCount > std::numeric_limits<std::size_t>::max() / perPoint / sizeof(T)) {
        throw std::length_error("point cloud too large for this platform");
    }
    const std::size_t count = static_cast<std::size_t>(pointCount) * perPoint;
    auto copy = std::make_unique_for_overwrite<T[]>(count);
    std::copy_n(source, count, copy.get());
    return copy;
}

}  // namespace

PointCloud::PointCloud(uint32_t pointCount, const float *coordinates, const uint16_t *intensity,
                       const uint16_t *laserLineThickness, const uint32_t *profileIndex,
                       const uint32_t *columnIndex)
    : pointCount(pointCount),
      coordinates(copyArray(coordinates, pointCount, 3)),
      intensity(copyArray(intensity, pointCount)),
      laserLineThickness(copyArray(laserLineThickness, pointCount)),
      profileIndex(copyArray(profileIndex, pointCount)),
      columnIndex(copyArray(columnIndex, pointCount)) {
    log::line("--- Point Cloud data created. ");
}

PointCloud::~PointCloud() { log::line("--- Point Cloud deleted. "); }

}  // namespace veltrane
