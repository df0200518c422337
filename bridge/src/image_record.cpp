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
    if (count <= 0) return;
    const std::size_t bytes = static_cast<std::size_t>(count) * valueSize_;
    ImageChunk chunk;
    if (pool_ != nullptr) {
        chunk.data = pool_->take(bytes);
    } else {
        chunk.data.reset(static_cast<unsigned char *>(std::malloc(bytes)));
        if (!chunk.data) throw std::bad_alloc();
    }
    std::memcpy(chunk.data.get(), values, bytes);
    chunk.bytes = bytes;
    chunk.count = count;
    MutexLocker guard(lock_);
    chunks_.push_back(std::move(chunk));
    // The chunk is in before the count says so.
    totalValues_.store(totalValues_.load(std::memory_order_relaxed) + count,
                       std::memory_order_release);
}

int64_t ImagePlane::valueCount() const { return totalValues_.load(std::memory_order_acquire); }

int32_t ImagePlane::copyTo(void *buffer, int32_t count) {
    return static_cast<int32_t>(copyValues(buffer, count));
}

int64_t ImagePlane::copyValues(void *buffer, int64_t count) {
    if (count <= 0 || buffer == nullptr) return 0;
    MutexLocker guard(lock_);
    const int64_t wanted = std::min(count, totalValues_.load(std::memory_order_relaxed));
    auto *out = static_cast<unsigned char *>(buffer);
    int64_t copied = 0;
    for (const ImageChunk &chunk : chunks_) {
        if (copied == wanted) break;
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

bool SensorImageData::isComplete() {
    // In 64 bits: a product wrapped to 32 bits would let a record far larger
    // than its values pass as complete.
    const int64_t expected = static_cast<int64_t>(width) * height;
    auto holds = [expected](ImagePlane &plane) { return plane.valueCount() == expected; };
    switch (imageType) {
        case kLiveImage: return holds(liveImage);
        case kProfile: return holds(profile);
        case kIntensity: return holds(intensity);
        case kProfileIntensityLaserLineThickness:
            return holds(profile) && holds(intensity) && holds(laserLineThickness);
        case kProfileIntensity: return holds(profile) && holds(intensity);
        case kZmap: return holds(zmap);
        case kZmapIntensity: return holds(zmap) && holds(intensityZmap);
        case kZmapIntensityLaserLineThickness:
            return holds(zmap) && holds(intensityZmap) && holds(laserLineThicknessZmap);
        default: return false;
    }
}

std::size_t recordBytes(int32_t width, int32_t height, int32_t imageType) {
    if (width <= 0 || height <= 0) return 0;
    std::size_t planes = 1;
    switch (imageType) {
        case kLiveImage: return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        case kProfileIntensityLaserLineThickness:
        case kZmapIntensityLaserLineThickness: planes = 3; break;
        case kProfileIntensity:
        case kZmapIntensity: planes = 2; break;
        default: break;
    }
    return planes * static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
           sizeof(uint16_t);
}

int32_t rawDataBufferCount(const SensorImageData &record) {
    if (record.width < 0 || record.height < 0) return -1;
    const int64_t count = static_cast<int64_t>(record.width) * record.height;
    if (count * static_cast<int64_t>(sizeof(uint16_t)) > std::numeric_limits<int32_t>::max())
        return -1;
    return static_cast<int32_t>(count);
}

}  // namespace veltrane
