#include "sensor_manager.hpp"

#include <iostream>
#include <memory>

#include "SR_API.h"
#include "callbacks.hpp"
#include "fatal_error.hpp"
#include "sensor.hpp"
#include "sensor_registry.hpp"
#include "vendor_session.hpp"

namespace veltrane {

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
