// Creation and teardown of the process's SR_API session.
#pragma once

namespace veltrane {

// A token for SR_API's lifetime; the registry and filters are process-wide.
struct SensorManager {};

// Initialises SR_API, logs its version, registers the callbacks.
SensorManager *createSensorManager();
// Shuts SR_API down and destroys every registered sensor; never throws.
void freeSensorManager(SensorManager *manager) noexcept;

}  // namespace veltrane
