// One point-cloud packet as SR_API delivered it, copied and owned.
#pragma once

#include <cstdint>
#include <memory>

namespace veltrane {

// A copy of the arrays that the point-cloud callback received. Every array
// holds pointCount entries (coordinates: pointCount x 3 floats, x y z per
// point) and is null when SR_API gave no array. Construction writes
// "--- Point Cloud data created. ", destruction "--- Point Cloud deleted. ".
//
// Threads: created on an SR_API thread (point-cloud callback), destroyed on
// the caller's thread (save, clear, sensor destruction), always under the
// owning sensor's lock.
class PointCloud {
public:
    PointCloud(uint32_t pointCount, const float *coordinates, const uint16_t *intensity,
               const uint16_t *laserLineThickness, const uint32_t *profileIndex,
               const uint32_t *columnIndex);
    virtual ~PointCloud();

    PointCloud(const PointCloud &) = delete;
    PointCloud &operator=(const PointCloud &) = delete;

    uint32_t pointCount;
    std::unique_ptr<float[]> coordinates;
    std::unique_ptr<uint16_t[]> intensity;
    std::unique_ptr<uint16_t[]> laserLineThickness;
    std::unique_ptr<uint32_t[]> profileIndex;
    std::unique_ptr<uint32_t[]> columnIndex;
};

}  // namespace veltrane
