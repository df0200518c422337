/*
 * Maps vendor records to shared sensors and keeps a second list of the records in creation order,
 * both under one lock. Look-ups hand out shared pointers, so a sensor stays alive for its caller
 * even if it is removed meanwhile.
 */
#include "sensor_registry.hpp"

#include <algorithm>

#include "sensor.hpp"

namespace veltrane {

std::shared_ptr<Sensor> SensorRegistry::find(const SRSensorRecord *record) const {
    MutexLocker guard(lock_);
    const auto found = byRecord_.find(record);
    return found != byRecord_.end() ? found->second : nullptr;
}

void SensorRegistry::add(std::shared_ptr<Sensor> sensor) {
    // Read before the sensor is moved into the map, which leaves the pointer empty.
    const SRSensorRecord *record = sensor->sensorRecord.get();
    MutexLocker guard(lock_);
    creationOrder_.push_back(record);
    try {
        byRecord_.emplace(record, std::move(sensor));
    } catch (...) {
        // Undoes the push when the map insertion throws, so the list never names a record the map
        // lacks; inOrder's at() would throw on one.
        creationOrder_.pop_back();
        throw;
    }
}

bool SensorRegistry::contains(const Sensor &sensor) const {
    MutexLocker guard(lock_);
    return byRecord_.count(sensor.sensorRecord.get()) != 0;
}

bool SensorRegistry::remove(const Sensor &sensor) {
    const SRSensorRecord *record = sensor.sensorRecord.get();
    MutexLocker guard(lock_);
    if (byRecord_.erase(record) == 0) return false;
    creationOrder_.erase(std::find(creationOrder_.begin(), creationOrder_.end(), record));
    return true;
}

std::vector<std::shared_ptr<Sensor>> SensorRegistry::inOrder() const {
    MutexLocker guard(lock_);
    std::vector<std::shared_ptr<Sensor>> sensors;
    sensors.reserve(creationOrder_.size());
    for (const SRSensorRecord *record : creationOrder_) sensors.push_back(byRecord_.at(record));
    return sensors;
}

void SensorRegistry::clear() noexcept {
    MutexLocker guard(lock_);
    byRecord_.clear();
    creationOrder_.clear();
}

std::size_t SensorRegistry::size() const {
    MutexLocker guard(lock_);
    return creationOrder_.size();
}

}  // namespace veltrane
