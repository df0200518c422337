/*
 * Fills the plain structs of the C interface from a live record or sensor and maps plane numbers
 * to a record's members. Atomic fields are loaded one at a time, so the values in one result may
 * come from slightly different moments. Both struct builders set the full struct size; writeSized
 * later cuts the result to the size its caller set.
 */
#include "record_access.hpp"

#include "sensor.hpp"

namespace veltrane {

namespace {

// The planes by VELTRANE_PLANE_* number.
constexpr ImagePlane SensorImageData::*kPlanes[VELTRANE_PLANE_COUNT] = {
    &SensorImageData::liveImage,
    &SensorImageData::profile,
    &SensorImageData::intensity,
    &SensorImageData::laserLineThickness,
    &SensorImageData::zmap,
    &SensorImageData::intensityZmap,
    &SensorImageData::laserLineThicknessZmap,
    &SensorImageData::metaData,
};
// Pins only the table's two ends; the entries between must be kept in the order of the plane
// numbers by hand.
static_assert(VELTRANE_PLANE_LIVE_IMAGE == 0 && VELTRANE_PLANE_META_DATA == 7);

}  // namespace

// The pointer leads into the record itself, so it is valid only while the record lives. Plane 4,
// for example, gives the record's zmap.
ImagePlane *planeByNumber(SensorImageData &record, int32_t plane) {
    if (plane < 0 || plane >= VELTRANE_PLANE_COUNT) return nullptr;
    return &(record.*kPlanes[plane]);
}

veltrane_record_info recordInfo(SensorImageData &record) {
    veltrane_record_info info{};
    info.size = sizeof info;
    const RecordFacts &facts = record.facts;
    info.sequence = record.sequence;
    info.completion = record.completion.load();
    // Tests the copied value instead of loading again, so the flag and the completion field agree.
    if (info.completion != 0) info.flags |= VELTRANE_RECORD_COMPLETE;
    info.first_packet_ns = facts.firstPacketNs;
    info.last_packet_ns = record.lastPacketNs.load();
    info.width = record.width;
    info.height = record.height;
    info.image_type = record.imageType;
    info.assigned_profiles = record.assignedProfiles.load();
    info.packets = record.packets.load();
    info.meta_data_size = record.metaDataSize.load();
    // Without the flag both fields keep the zero from info{}, so a reader must test the flag
    // first.
    if (facts.hasZmapResolution) {
        info.flags |= VELTRANE_RECORD_ZMAP_RESOLUTION;
        info.zmap_vertical_resolution = facts.zmapVerticalResolution;
        info.zmap_horizontal_resolution = facts.zmapHorizontalResolution;
    }
    if (facts.geometry.hasTransportResolution) {
        info.flags |= VELTRANE_RECORD_TRANSPORT_RESOLUTION;
        info.transport_resolution = facts.geometry.transportResolution;
    }
    if (facts.geometry.hasOrigin) {
        info.flags |= VELTRANE_RECORD_ORIGIN;
        info.origin_x = facts.geometry.originX;
        info.origin_y = facts.geometry.originY;
    }
    for (int32_t plane = 0; plane < VELTRANE_PLANE_COUNT; ++plane) {
        // The loop stays within the table, so the lookup cannot return null here.
        info.plane_values[plane] = planeByNumber(record, plane)->valueCount();
    }
    return info;
}

veltrane_sensor_counters sensorCounters(Sensor &sensor) {
    // One call fetches the store's numbers together; the sensor's own counters are loaded singly
    // afterwards.
    const StoreCounts store = sensor.images().counts();
    veltrane_sensor_counters counters{};
    counters.size = sizeof counters;
    counters.records_stored = static_cast<uint32_t>(store.stored);
    counters.packets = sensor.counters.packets.load();
    counters.profiles = sensor.counters.profiles.load();
    counters.records_completed = store.completed;
    counters.records_dropped = store.dropped;
    counters.packets_dropped = sensor.counters.packetsDropped.load();
    counters.error_messages = sensor.counters.errorMessages.load();
    counters.last_sequence = store.lastSequence;
    counters.last_completed_sequence = store.lastCompletedSequence;
    counters.waits_running = sensor.recordWaitsRunning();
    counters.connections_lost = sensor.counters.connectionsLost.load();
    return counters;
}

}  // namespace veltrane
