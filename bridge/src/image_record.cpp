/*
 * Stores image values in planes made of packet-sized chunks and copies them out as one continuous
 * run. ImagePlane::append fills a block from the pool or malloc and links it in under the plane's
 * lock; copyValues walks the chunks in order of arrival. SensorImageData groups the planes, and
 * planesOf tells isComplete which of them must be full. The running total is atomic, so
 * completeness can be tested without the lock.
 */
#include "image_record.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace veltrane {

ImagePlane::~ImagePlane() {
    std::vector<ImageChunk> chunks;
    {
        MutexLocker guard(lock_);
        chunks.swap(chunks_);
        totalValues_.store(0, std::memory_order_relaxed);
    }
    if (pool_ != nullptr) pool_->recycle(chunks);
    // What the pool did not take is freed here, outside every lock.
}

void ImagePlane::append(const void *values, int32_t count) {
    // An empty packet adds no chunk and is not an error.
    if (count <= 0) return;
    const std::size_t bytes = static_cast<std::size_t>(count) * valueSize_;
    ImageChunk chunk;
    if (pool_ != nullptr) {
        chunk.data = pool_->take(bytes);
    } else {
        chunk.data.reset(static_cast<unsigned char *>(std::malloc(bytes)));
        if (!chunk.data) throw std::bad_alloc();
    }
    // Copied before the lock is taken, so readers do not wait for it. A failed allocation above
    // leaves the plane unchanged.
    std::memcpy(chunk.data.get(), values, bytes);
    chunk.bytes = bytes;
    chunk.count = count;
    MutexLocker guard(lock_);
    chunks_.push_back(std::move(chunk));
    // The chunk is in before the count says so.
    totalValues_.store(totalValues_.load(std::memory_order_relaxed) + count,
                       std::memory_order_release);
}

// The acquire pairs with the release in append: whoever sees a total also sees the writes made
// before it.
int64_t ImagePlane::valueCount() const { return totalValues_.load(std::memory_order_acquire); }

int32_t ImagePlane::copyTo(void *buffer, int32_t count) {
    // The cast cannot lose anything, since the result never exceeds the int32_t count.
    return static_cast<int32_t>(copyValues(buffer, count));
}

int64_t ImagePlane::copyValues(void *buffer, int64_t count) {
    if (count <= 0 || buffer == nullptr) return 0;
    MutexLocker guard(lock_);
    // Relaxed is enough here because append changes the total under the same lock.
    const int64_t wanted = std::min(count, totalValues_.load(std::memory_order_relaxed));
    auto *out = static_cast<unsigned char *>(buffer);
    int64_t copied = 0;
    for (const ImageChunk &chunk : chunks_) {
        if (copied == wanted) break;
        // The last chunk may be used in part: with two chunks of 640 and 1000 wanted, it takes 640
        // and then 360.
        const int64_t take = std::min<int64_t>(chunk.count, wanted - copied);
        std::memcpy(out, chunk.data.get(), static_cast<std::size_t>(take) * valueSize_);
        out += static_cast<std::size_t>(take) * valueSize_;
        copied += take;
    }
    return copied;
}

SensorImageData::SensorImageData(int32_t width, int32_t height, int32_t imageType,
                                 int32_t assignedProfiles, uint64_t sequence,
                                 const RecordFacts &facts, std::shared_ptr<BlockPool> pool)
    : sequence(sequence),
      width(width),
      height(height),
      imageType(imageType),
      assignedProfiles(assignedProfiles),
      facts(facts),
      lastPacketNs(facts.firstPacketNs),
      pool_(std::move(pool)) {}

// Copies the description only: the planes and the pool are left out, so the new object holds no
// image values. The atomics are loaded one by one, not as one snapshot.
SensorImageData::SensorImageData(const SensorImageData &header)
    : sequence(header.sequence),
      width(header.width),
      height(header.height),
      imageType(header.imageType),
      assignedProfiles(header.assignedProfiles.load()),
      facts(header.facts),
      lastPacketNs(header.lastPacketNs.load()),
      packets(header.packets.load()),
      metaDataSize(header.metaDataSize.load()),
      completion(header.completion.load()) {}

namespace {

// The planes that each image data type fills: one table for completeness
// and for a record's size.
struct PlaneList {
    ImagePlane SensorImageData::*planes[3] = {};
    std::size_t count = 0;
};

PlaneList planesOf(int32_t imageType) {
    using R = SensorImageData;
    switch (imageType) {
        case kLiveImage: return {{&R::liveImage}, 1};
        case kProfile: return {{&R::profile}, 1};
        case kIntensity: return {{&R::intensity}, 1};
        case kProfileIntensityLaserLineThickness:
            return {{&R::profile, &R::intensity, &R::laserLineThickness}, 3};
        case kProfileIntensity: return {{&R::profile, &R::intensity}, 2};
        case kZmap: return {{&R::zmap}, 1};
        case kZmapIntensity: return {{&R::zmap, &R::intensityZmap}, 2};
        case kZmapIntensityLaserLineThickness:
            return {{&R::zmap, &R::intensityZmap, &R::laserLineThicknessZmap}, 3};
        default: return {};
    }
}

}  // namespace

bool SensorImageData::isComplete() {
    // In 64 bits: a product wrapped to 32 bits would let a record far larger
    // than its values pass as complete.
    const int64_t expected = static_cast<int64_t>(width) * height;
    const PlaneList list = planesOf(imageType);
    // Without this test the loop would have nothing to check and an unknown type would pass as
    // complete.
    if (list.count == 0) return false;
    for (std::size_t i = 0; i < list.count; ++i) {
        // The match is exact, so a plane with too many values is not complete either. A 1280 x 100
        // record needs 128,000 in each listed plane.
        if ((this->*list.planes[i]).valueCount() != expected) return false;
    }
    return true;
}

std::size_t recordBytes(int32_t width, int32_t height, int32_t imageType) {
    // Stops negative sizes before the casts, where they would become huge unsigned numbers.
    if (width <= 0 || height <= 0) return 0;
    // A type the bridge does not tell apart counts as one plane: the pool's
    // bound for the meta-data blocks its records may still get.
    const std::size_t planes = std::max<std::size_t>(planesOf(imageType).count, 1);
    // Live images use one byte per value, the rest two: kZmapIntensity at 1280 x 100 gives 2 x
    // 128,000 x 2 = 512,000 bytes.
    const std::size_t valueBytes = imageType == kLiveImage ? sizeof(uint8_t) : sizeof(uint16_t);
    return planes * static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * valueBytes;
}

int32_t rawDataBufferCount(const SensorImageData &record) {
    if (record.width < 0 || record.height < 0) return -1;
    const int64_t count = static_cast<int64_t>(record.width) * record.height;
    // The limit is on bytes, not values: 32768 x 32768 values fit an int32_t, but their 2^31 bytes
    // do not, so the result is -1.
    if (count * static_cast<int64_t>(sizeof(uint16_t)) > std::numeric_limits<int32_t>::max())
        return -1;
    return static_cast<int32_t>(count);
}

}  // namespace veltrane
