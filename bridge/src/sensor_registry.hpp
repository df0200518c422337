// The sensors of the current SR_API session, in creation order, and the
// lookup by vendor record that every SR_API callback uses.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "SR_API.h"
#include "mutex.hpp"
#include "thread_annotations.hpp"

namespace veltrane {

class Sensor;

// Owned by the VendorSession, which alone adds and removes sensors (under
// its session lock). Sensors are shared: a callback keeps the sensor it found
// alive for its whole run, so removing one never pulls it from under a
// callback on SR_API's thread. The registry's lock is a leaf, held for the
// list operations only.
class SensorRegistry {
public:
    SensorRegistry() = default;
    SensorRegistry(const SensorRegistry &) = delete;
    SensorRegistry &operator=(const SensorRegistry &) = delete;

    // Any thread (the callbacks): the sensor whose record is `record`, or null.
    std::shared_ptr<Sensor> find(const SRSensorRecord *record) const EXCLUDES(lock_);

    void add(std::shared_ptr<Sensor> sensor) EXCLUDES(lock_);
    bool contains(const Sensor &sensor) const EXCLUDES(lock_);
    // Takes `sensor` out; false when it was not registered.
    bool remove(const Sensor &sensor) EXCLUDES(lock_);
    // The registered sensors in creation order.
    std::vector<std::shared_ptr<Sensor>> inOrder() const EXCLUDES(lock_);
    // Empties the registry (allocates nothing, so a shut-down cannot fail
    // half-way here).
    void clear() noexcept EXCLUDES(lock_);
    std::size_t size() const EXCLUDES(lock_);

private:
    mutable Mutex lock_;
    std::unordered_map<const SRSensorRecord *, std::shared_ptr<Sensor>> byRecord_ GUARDED_BY(lock_);
    std::vector<const SRSensorRecord *> creationOrder_ GUARDED_BY(lock_);
};

}  // namespace veltrane
