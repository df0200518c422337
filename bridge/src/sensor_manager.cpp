#include "sensor_manager.hpp"

#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "SR_API.h"
#include "callbacks.hpp"
#include "fatal_error.hpp"
#include "sensor.hpp"
#include "sensor_registry.hpp"
#include "vendor_session.hpp"

namespace veltrane {

namespace {

// Sensors whose records SR_API may still use because its shut-down failed
// (it keeps the record of every sensor that called it): emptied at once but
// destroyed only after a later SR_API_Exit succeeds, so that SR_API never
// writes to a freed record and no new record takes the address of one it
// still knows. The lock covers two threads freeing managers at once.
std::mutex parkedSensorsLock;
std::vector<std::shared_ptr<Sensor>> parkedSensors;  // guarded by parkedSensorsLock

}  // namespace

SensorManager *createSensorManager() {
    auto manager = std::make_unique<SensorManager>();
    markVendorRunning();
    check_api_result(SR_API_Initalize(&message_callback));
    char *version = nullptr;
    check_api_result(SR_API_GetAPIVersion(&version));
    std::cout << "using Smartray API " << (version != nullptr ? version : "") << std::endl;
    SR_API_RegisterLiveImageCB(&live_image_callback);
    SR_API_RegisterPilImageCB(&pil_image_callback);
    SR_API_RegisterPointCloudCB(&point_cloud_callback);
    SR_API_RegisterZilImageCB(&zil_image_callback);
    return manager.release();
}

void freeSensorManager(SensorManager *manager) noexcept {
    if (manager == nullptr) return;
    std::unique_ptr<SensorManager> owned(manager);
    // Each step is contained so that a failing one never skips the sensors'
    // destruction; only logging or an allocation can throw here.
    try {
        std::cout << "teardown API" << std::endl;
    } catch (...) {
    }
    markVendorShuttingDown();
    std::vector<std::shared_ptr<Sensor>> sensors;
    try {
        // Detach first: a point-cloud callback held back for one of them lets
        // go, so that SR_API_Exit (which waits for callbacks) returns.
        sensors = SensorRegistry::instance().takeAll();
        const int32_t status = SR_API_Exit();
        if (status != 0) std::cout << "FATAL: " << describeApiFailure(status) << std::endl;
        {
            std::lock_guard<std::mutex> guard(parkedSensorsLock);
            if (status != 0) {
                // Their data goes now; only the objects holding the records wait.
                for (auto &sensor : sensors) sensor->clearImageData();
                parkedSensors.insert(parkedSensors.end(), sensors.begin(), sensors.end());
                sensors.clear();
            } else {
                sensors.insert(sensors.end(), parkedSensors.begin(), parkedSensors.end());
                parkedSensors.clear();
            }
        }
    } catch (...) {
    }
    // Destroyed in registry order; a callback still holding one (only possible
    // with an SR_API that returns from SR_API_Exit early) destroys it last.
    for (auto &sensor : sensors) {
        try {
            sensor.reset();
        } catch (...) {
        }
    }
}

}  // namespace veltrane
