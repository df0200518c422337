/*
 * Entry points that SR_API calls with messages, images and point clouds. Each runs its body inside
 * callbackGuard, which turns an exception into -1. The packet callbacks look up the sensor, then
 * work inside receivePacket, which keeps the counters. The image callbacks go on to get a record
 * from the sensor, append the blocks to the planes that the image type selects, and report the
 * record through recordFilled once the appends are done.
 */
#include "callbacks.hpp"

#include <string_view>

#include "filter_settings.hpp"
#include "log.hpp"
#include "sensor.hpp"
#include "steady_clock.hpp"
#include "vendor_session.hpp"

namespace veltrane {

namespace {

// No exception may travel into SR_API's thread. A line the callback left
// open goes to the log sink as it returns: no later text of this thread
// belongs to it.
template <typename Body>
int32_t callbackGuard(Body &&body) noexcept {
    // Stays -1 when the body throws, so SR_API gets the same value for an exception as for an
    // unknown sensor.
    int32_t result = -1;
    try {
        result = body();
    } catch (...) {
    }
    log::callbackReturns();
    return result;
}

// A packet for `sensor`, after the lookup: counted, and dropped (counted
// too) when an allocation fails while its record or a copy is made (locks
// are released by their guards on the way out).
template <typename Body>
int32_t receivePacket(Sensor &sensor, int32_t profiles, Body &&body) {
    sensor.counters.packets.fetch_add(1, std::memory_order_relaxed);
    // A negative count cast to uint64_t would add a huge number to the total, so only positive
    // ones are added.
    if (profiles > 0) {
        sensor.counters.profiles.fetch_add(static_cast<uint64_t>(profiles),
                                           std::memory_order_relaxed);
    }
    try {
        return body();
    } catch (...) {
        // The exception ends here and not in callbackGuard, because only this level still knows
        // which sensor to charge the drop to. The packet stays in `packets` as well, so that
        // counter includes the dropped ones.
        sensor.counters.packetsDropped.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
}

// The bytes of a block of `count` items of `itemSize` bytes, 0 for nonsense
// sizes or more than a plane takes.
int32_t byteCount(int32_t count, int32_t itemSize) {
    if (count <= 0 || itemSize <= 0) return 0;
    // Widened before multiplying, since the product of two int32_t values can overflow. 70000
    // items of 40000 bytes make 2800000000, above INT32_MAX, and give 0.
    const int64_t bytes = static_cast<int64_t>(count) * itemSize;
    return bytes > INT32_MAX ? 0 : static_cast<int32_t>(bytes);
}

// Values in a packet block of `profiles` x `width`, 0 for nonsense sizes.
int32_t blockCount(int32_t profiles, int32_t width) {
    if (profiles <= 0 || width <= 0) return 0;
    // The same 64-bit product as in byteCount, but in values, not bytes: 500 profiles of 2048
    // values give 1024000, whatever the size of a value.
    const int64_t count = static_cast<int64_t>(profiles) * width;
    return count > INT32_MAX ? 0 : static_cast<int32_t>(count);
}

// Appends a packet block to a plane; a block SR_API did not send adds nothing.
void appendBlock(ImagePlane &plane, const uint16_t *block, int32_t count) {
    if (block != nullptr) plane.append(block, count);
}

std::shared_ptr<Sensor> findSensor(const SRSensorRecord *record) {
    // The returned shared_ptr is held by the callback until its body ends, so the sensor cannot be
    // destroyed while a packet is being stored.
    return VendorSession::instance().findSensor(record);
}

void applyFilters(uint16_t *block, int32_t width, int32_t profiles) {
    // One copy of the settings serves both filters, so a change made meanwhile cannot give the
    // packet a median from the old settings and a smoothing from the new.
    const FilterSettings filters = currentFilterSettings();
    // Source and destination are the same block, so the smoothing below works on the median's
    // result, and the caller's later append copies the filtered values out of SR_API's buffer.
    SR_API_MedianFilter(filters.medianKernelSizeX, filters.medianKernelSizeY, 1, width, profiles,
                        block, block);
    SR_API_SmoothImage(block, width, profiles, filters.smoothingLevel);
}

}  // namespace

int32_t SR_API_CALL message_callback(SRSensorRecord *record, int32_t msgType, int32_t subMsgType,
                                     int32_t msgData, const char *msgText) {
    return callbackGuard([&]() -> int32_t {
        // The text is tested before the lookup, so a message without text is refused with -1 and
        // never reaches the sensor.
        if (msgText == nullptr) return -1;
        std::shared_ptr<Sensor> sensor = findSensor(record);
        if (!sensor) return -1;
        sensor->receiveMessage(msgType, subMsgType, msgData, msgText);
        return 0;
    });
}

int32_t SR_API_CALL unknown_command_callback(SRSensorRecord *record) {
    return callbackGuard([&]() -> int32_t {
        // Needs no sensor lookup: the name comes straight from the record, and a null record logs
        // an empty name and still returns 0.
        log::line("unknown command received for sensor: ",
                  record != nullptr ? recordName(*record) : std::string_view());
        return 0;
    });
}

int32_t SR_API_CALL live_image_callback(SRSensorRecord *record, int32_t imageType,
                                        int32_t /*reserved*/, int32_t height, int32_t width,
                                        const uint8_t *frame) {
    return callbackGuard([&]() -> int32_t {
        std::shared_ptr<Sensor> sensor = findSensor(record);
        if (!sensor) return -1;
        // Read before the logging and the record assignment, so the time they take does not shift
        // the packet's time stamp.
        const PacketFacts facts{steadyClockNs()};
        return receivePacket(*sensor, height, [&]() -> int32_t {
            // fetch_add returns the value before the addition, so the + 1 gives this packet's own
            // number: a count of 4 becomes 5 and the log says 5. Callbacks running at once still
            // get different numbers.
            const int32_t packetNumber = sensor->state.packetCount.fetch_add(1) + 1;
            log::line("*** Live image package ", packetNumber,
                      " received for sensor: ", recordName(*record), " height: ", height,
                      " width: ", width);
            std::shared_ptr<SensorImageData> image =
                sensor->assignImageRecord(width, height, imageType, facts);
            // The pixels are single bytes, so the value count serves as the size here. Without a
            // frame the record is still assigned and reported as filled, just with nothing added.
            if (frame != nullptr) image->liveImage.append(frame, blockCount(height, width));
            sensor->images().recordFilled(*image);
            log::line();
            log::line();
            return 0;
        });
    });
}

int32_t SR_API_CALL pil_image_callback(SRSensorRecord *record, int32_t imageType,
                                       int32_t /*reserved*/, int32_t profiles, int32_t width,
                                       uint16_t *profile, uint16_t *intensity,
                                       uint16_t *laserLineThickness, int32_t metaDataSize,
                                       const uint8_t *metaData) {
    return callbackGuard([&]() -> int32_t {
        std::shared_ptr<Sensor> sensor = findSensor(record);
        if (!sensor) return -1;
        const PacketFacts facts{steadyClockNs()};
        return receivePacket(*sensor, profiles, [&]() -> int32_t {
            sensor->state.packetCount.fetch_add(1);
            // Must come before the appends below, which copy the block. Only the profile is
            // filtered; intensity and laser line thickness are stored as they arrive.
            if (profile != nullptr) applyFilters(profile, width, profiles);
            std::shared_ptr<SensorImageData> image =
                sensor->assignImageRecord(width, profiles, imageType, facts);
            const int32_t n = blockCount(profiles, width);
            // The image type decides which planes grow, not which pointers are set: an intensity
            // block sent with type kProfile is ignored. An unlisted type adds nothing to these
            // planes, but the meta data and recordFilled still follow.
            switch (imageType) {
                case kProfile: appendBlock(image->profile, profile, n); break;
                case kIntensity: appendBlock(image->intensity, intensity, n); break;
                case kProfileIntensityLaserLineThickness:
                    appendBlock(image->profile, profile, n);
                    appendBlock(image->intensity, intensity, n);
                    appendBlock(image->laserLineThickness, laserLineThickness, n);
                    break;
                case kProfileIntensity:
                    appendBlock(image->profile, profile, n);
                    appendBlock(image->intensity, intensity, n);
                    break;
                default: break;
            }
            // Present only while SR_API's meta-data export is on.
            const int32_t metaBytes = byteCount(profiles, metaDataSize);
            if (metaData != nullptr && metaBytes > 0) {
                int32_t none = 0;
                // Only the first packet with meta data sets the entry size of a record; the
                // exchange fails once the size is no longer 0, so later packets leave it
                // unchanged.
                image->metaDataSize.compare_exchange_strong(none, metaDataSize);
                image->metaData.append(metaData, metaBytes);
            }
            sensor->images().recordFilled(*image);
            return 0;
        });
    });
}

int32_t SR_API_CALL zil_image_callback(SRSensorRecord *record, int32_t imageType, int32_t profiles,
                                       int32_t width, float verticalResolution,
                                       float horizontalResolution, uint16_t *zmap,
                                       uint16_t *intensity, uint16_t *laserLineThickness,
                                       float /*reserved*/) {
    return callbackGuard([&]() -> int32_t {
        std::shared_ptr<Sensor> sensor = findSensor(record);
        if (!sensor) return -1;
        // Unlike the other image callbacks, this one passes both resolutions along with the time
        // stamp, so assignImageRecord receives them with the packet.
        const PacketFacts facts{steadyClockNs(), verticalResolution, horizontalResolution, true};
        return receivePacket(*sensor, profiles, [&]() -> int32_t {
            const int32_t packetNumber = sensor->state.packetCount.fetch_add(1) + 1;
            log::line("*** ZMap image packet ", packetNumber,
                      " received for sensor: ", recordName(*record), " width: ", width,
                      " height: ", profiles);
            log::line("vertical Resolution [mm]: ", verticalResolution,
                      " horizontal Resolution [mm]: ", horizontalResolution);
            if (zmap != nullptr) applyFilters(zmap, width, profiles);
            std::shared_ptr<SensorImageData> image =
                sensor->assignImageRecord(width, profiles, imageType, facts);
            const int32_t n = blockCount(profiles, width);
            // Intensity and thickness go to the planes with the Zmap suffix, apart from those
            // pil_image_callback fills. Each piece() leaves its log line open, and the line()
            // calls after recordFilled come too late if an append throws; callbackGuard then sends
            // the open text out.
            switch (imageType) {
                case kZmap:
                    log::piece("(zmap image only)");
                    appendBlock(image->zmap, zmap, n);
                    break;
                case kZmapIntensity:
                    log::piece("(zmap & intensity zmap image)");
                    appendBlock(image->zmap, zmap, n);
                    appendBlock(image->intensityZmap, intensity, n);
                    break;
                case kZmapIntensityLaserLineThickness:
                    log::piece("(zmap, intensity zmap and laser line thickness zmap image)");
                    appendBlock(image->zmap, zmap, n);
                    appendBlock(image->intensityZmap, intensity, n);
                    appendBlock(image->laserLineThicknessZmap, laserLineThickness, n);
                    break;
                default: break;
            }
            sensor->images().recordFilled(*image);
            log::line();
            log::line();
            return 0;
        });
    });
}

int32_t SR_API_CALL point_cloud_callback(SRSensorRecord *record, int32_t /*reserved*/,
                                         uint32_t pointCount, int32_t profiles,
                                         const float *coordinates, const uint16_t *intensity,
                                         const uint16_t *laserLineThickness,
                                         const uint32_t *profileIndex,
                                         const uint32_t *columnIndex) {
    return callbackGuard([&]() -> int32_t {
        std::shared_ptr<Sensor> sensor = findSensor(record);
        if (!sensor) return -1;
        // No record is assigned and no plane filled here: receivePointCloud gets the raw arrays,
        // and its return value goes back to SR_API. Running it inside receivePacket means that an
        // exception from it counts as a dropped packet and returns -1.
        return receivePacket(*sensor, profiles, [&] {
            return sensor->receivePointCloud(pointCount, profiles, coordinates, intensity,
                                             laserLineThickness, profileIndex, columnIndex);
        });
    });
}

}  // namespace veltrane
