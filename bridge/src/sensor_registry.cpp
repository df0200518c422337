#include "sensor_registry.hpp"

#include "sensor.hpp"

namespace veltrane {

SensorRegistry &SensorRegistry::instance() {
    static SensorRegistry *const registry = new SensorRegistry();
    return *registry;
}

Sensor *SensorRegistry::add(std::shared_ptr<Sensor> sensor) {
    Sensor *handle = sensor.get();
    std::lock_guard<std::mutex> guard(registryLock);
    sensors.push_back(std::move(sensor));
    return handle;
}

std::shared_ptr<Sensor> SensorRegistry::find(const SRSensorRecord *record) const {
    std::lock_guard<std::mutex> guard(registryLock);
    for (const auto &sensor : sensors) {
        if (sensor && sensor->sensorRecord.get() == record) return sensor;
    }
    return nullptr;
}

std::shared_ptr<Sensor> SensorRegistry::at(std::size_t position) const {
    std::lock_guard<std::mutex> guard(registryLock);
    return position < sensors.size() ? sensors[position] : nullptr;
}

std::size_t SensorRegistry::size() const {
    std::lock_guard<std::mutex> guard(registryLock);
    return sensors.size();
}

void SensorRegistry::detachAll() {
    std::lock_guard<std::mutex> guard(registryLock);
    // Room first: after this nothing can fail half-way.
    detached.reserve(detached.size() + sensors.size());
    for (auto &sensor : sensors) {
        if (!sensor) continue;
        sensor->markDetached();
        detached.push_back(std::move(sensor));
    }
    sensors.clear();
}

std::vector<std::shared_ptr<Sensor>> SensorRegistry::takeAll() {
    std::lock_guard<std::mutex> guard(registryLock);
    for (auto &sensor : sensors) {
        if (sensor) sensor->markDetached();
    }
    std::vector<std::shared_ptr<Sensor>> taken;
    taken.swap(sensors);
    return taken;
}

}  // namespace veltrane
