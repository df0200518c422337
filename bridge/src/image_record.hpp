// One image of one sensor, assembled from copied packet blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "block_pool.hpp"
#include "mutex.hpp"
#include "thread_annotations.hpp"

namespace veltrane {

// The chunks of one plane in arrival order, guarded by the plane's own lock
// (a plain one: nothing under it takes it again). Values are 16-bit, except
// in the live-image plane (one byte each). With a pool, the plane's blocks
// come from it and go back to it when the plane goes.
class ImagePlane {
public:
    explicit ImagePlane(std::size_t valueSize = sizeof(uint16_t), BlockPool *pool = nullptr)
        : valueSize_(valueSize),
          pool_(pool) {}
    ~ImagePlane();
    ImagePlane(const ImagePlane &) = delete;
    ImagePlane &operator=(const ImagePlane &) = delete;

    // Copies `count` values into a block (spare from the pool, else fresh)
    // appended at the end. Throws std::bad_alloc when the block cannot be
    // allocated.
    void append(const void *values, int32_t count) EXCLUDES(lock_);
    // Sum of the chunks' counts (without the lock).
    int64_t valueCount() const;
    // Copies the first min(count, valueCount()) values, whole chunks with
    // memcpy, into `buffer`; returns how many were copied (0 for count <= 0).
    int32_t copyTo(void *buffer, int32_t count) EXCLUDES(lock_);
    // The same for counts beyond 32 bits.
    int64_t copyValues(void *buffer, int64_t count) EXCLUDES(lock_);

    std::size_t valueSize() const { return valueSize_; }

private:
    const std::size_t valueSize_;
    BlockPool *const pool_;  // outlives the plane (its record holds it), or null
    mutable Mutex lock_;
    std::vector<ImageChunk> chunks_ GUARDED_BY(lock_);
    // Running sum of the chunks' counts: written under the lock, read
    // without it (a completeness check must not wait for a copy).
    std::atomic<int64_t> totalValues_{0};
};

// SR_API's image data types as far as the bridge tells them apart.
enum ImageDataType : int32_t {
    kLiveImage = 0,
    kProfile = 1,
    kIntensity = 2,
    kProfileIntensityLaserLineThickness = 3,
    kProfileIntensity = 9,
    kZmap = 10,
    kZmapIntensity = 11,
    kZmapIntensityLaserLineThickness = 12,
};

// Where and how finely the sensor measured, as the library last learnt it
// from SR_API (each value with whether it is known).
struct AcquisitionGeometry {
    float transportResolution = 0.0f;  // mm per profile
    bool hasTransportResolution = false;
    int32_t originX = 0;  // of the region of interest
    int32_t originY = 0;
    bool hasOrigin = false;
};

// What a record's first packet told: fixed once the record exists.
struct RecordFacts {
    int64_t firstPacketNs = 0;  // steady clock, when the packet's callback began
    // The ZMap callback's resolutions in mm (ZMap records only).
    float zmapVerticalResolution = 0.0f;
    float zmapHorizontalResolution = 0.0f;
    bool hasZmapResolution = false;
    AcquisitionGeometry geometry;  // the sensor's when the record began
};

// Header (sequence number, width, height, type, profiles assigned) plus
// seven planes, the meta-data bytes and what the packets told about it. Shared: the store, a
// callback still appending to it and a thread it was handed out to each keep the record alive, so a
// clear of the store never pulls it from under them.
class SensorImageData {
public:
    // With a pool, the planes' blocks come from it and go back to it.
    SensorImageData(int32_t width, int32_t height, int32_t imageType, int32_t assignedProfiles,
                    uint64_t sequence = 0, const RecordFacts &facts = {},
                    std::shared_ptr<BlockPool> pool = nullptr);
    // Header-only copy: same header, seven empty planes (no pool).
    explicit SensorImageData(const SensorImageData &header);
    SensorImageData &operator=(const SensorImageData &) = delete;
    ~SensorImageData() = default;

    // Each plane named for the record's type holds exactly width x height
    // values; never for other types.
    bool isComplete();

    // The record's number in its sensor's store: 1, 2, ... in order of
    // creation, never reused and not reset by a clear (0: not from a store).
    const uint64_t sequence;
    const int32_t width;
    const int32_t height;
    const int32_t imageType;
    // Raised by the store's record assignment under the store's lock; any
    // thread may read it.
    std::atomic<int32_t> assignedProfiles;
    const RecordFacts facts;
    // Written by the record assignment under the store's lock (like
    // assignedProfiles); any thread may read them.
    std::atomic<int64_t> lastPacketNs;
    std::atomic<int32_t> packets{1};
    // Bytes of meta-data per profile, from the first packet that carried
    // any (0: none yet). Written by the profile callback.
    std::atomic<int32_t> metaDataSize{0};
    // Its place among the store's completed records (1, 2, ...), set once
    // under the store's lock when a packet completes it; 0 before.
    std::atomic<uint64_t> completion{0};

private:
    // Before the planes: they go first and give their blocks back to it.
    const std::shared_ptr<BlockPool> pool_;

public:
    // Declaration order fixes destruction order: reverse of the fields.
    ImagePlane liveImage{sizeof(uint8_t), pool_.get()};
    ImagePlane profile{sizeof(uint16_t), pool_.get()};
    ImagePlane intensity{sizeof(uint16_t), pool_.get()};
    ImagePlane laserLineThickness{sizeof(uint16_t), pool_.get()};
    ImagePlane zmap{sizeof(uint16_t), pool_.get()};
    ImagePlane intensityZmap{sizeof(uint16_t), pool_.get()};
    ImagePlane laserLineThicknessZmap{sizeof(uint16_t), pool_.get()};
    // The profile callback's per-profile meta-data blocks as they arrived
    // (bytes; only while SR_API's meta-data export is on).
    ImagePlane metaData{sizeof(uint8_t), pool_.get()};
};

// The bytes of a complete record of that size and type in its planes.
std::size_t recordBytes(int32_t width, int32_t height, int32_t imageType);

// Element count of a raw-data buffer for `record`, or -1 when its byte size
// does not fit in signed 32 bits (or a dimension is negative).
int32_t rawDataBufferCount(const SensorImageData &record);

}  // namespace veltrane
