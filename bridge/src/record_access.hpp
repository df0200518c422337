// The C interface's view of records and counters: counted references,
// the record info and counters structs, and plane copies by plane number.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "image_record.hpp"
#include "veltrane.h"

namespace veltrane {

class Sensor;

// What a veltrane_record handle points to: one counted reference.
struct RecordReference {
    std::shared_ptr<SensorImageData> record;
};

// The record's metadata as veltrane_record_info (all of it; the caller's
// size is applied by writeSized).
veltrane_record_info recordInfo(SensorImageData &record);

// The record's plane with that VELTRANE_PLANE_* number, or null.
ImagePlane *planeByNumber(SensorImageData &record, int32_t plane);

// The sensor's counters and store counts as veltrane_sensor_counters.
veltrane_sensor_counters sensorCounters(Sensor &sensor);

// Writes the fields of `value` that fit in the `size` the caller set in
// `destination` (its first field), keeping that size: so a caller built for
// a smaller, older struct gets the fields it knows. INVALID_ARGUMENT for a
// null destination or a size below 8 bytes.
template <typename Struct>
int32_t writeSized(Struct value, Struct *destination) {
    if (destination == nullptr) return VELTRANE_STATUS_INVALID_ARGUMENT;
    uint32_t size = 0;
    std::memcpy(&size, destination, sizeof size);
    if (size < 8) return VELTRANE_STATUS_INVALID_ARGUMENT;
    value.size = size;
    std::memcpy(destination, &value, size < sizeof(Struct) ? size : sizeof(Struct));
    return VELTRANE_STATUS_OK;
}

}  // namespace veltrane
