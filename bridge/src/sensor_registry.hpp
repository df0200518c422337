// The process-wide ordered list of sensors and the lookup by vendor record
// that every SR_API callback uses.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "SR_API.h"

namespace veltrane {

class Sensor;

// Sensors are shared: a callback keeps the sensor it found alive for its whole
// run, so removing a sensor (fatal report, free_sensor_manager) never pulls it
// from under a callback on SR_API's thread. The registry lock is taken only
// for list operations and nothing is called while it is held; it is a leaf
// of the lock order.
class SensorRegistry {
public:
    // The one registry of the process. Never destroyed, so that late callbacks
    // during process exit still find a valid (empty) list.
    static SensorRegistry &instance();

    // Appends in creation order; returns the handle.
    Sensor *add(std::shared_ptr<Sensor> sensor);
    // The first registered sensor whose record is `record`, or null.
    std::shared_ptr<Sensor> find(const SRSensorRecord *record) const;
    // The sensor at `position`, or null past the end.
    std::shared_ptr<Sensor> at(std::size_t position) const;
    std::size_t size() const;

    // Empties the registry without destroying the sensors (fatal report):
    // callers' handles stay valid, so the sensors are kept for the life of
    // the process. Marks each as detached first.
    void detachAll();
    // Empties the registry and hands its sensors over for destruction
    // (free_sensor_manager). Marks each as detached first.
    std::vector<std::shared_ptr<Sensor>> takeAll();

private:
    SensorRegistry() = default;

    mutable std::mutex registryLock;
    std::vector<std::shared_ptr<Sensor>> sensors;  // guarded by registryLock
    // Sensors taken out by a fatal report; kept so their handles stay valid.
    std::vector<std::shared_ptr<Sensor>> detached;  // guarded by registryLock
};

}  // namespace veltrane
