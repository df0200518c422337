#include "fatal_error.hpp"

#include <iostream>
#include <sstream>

#include "SR_API.h"
#include "sensor.hpp"
#include "sensor_registry.hpp"
#include "vendor_session.hpp"

namespace veltrane {

namespace {

// Set while this thread runs the clean-up of a fatal report, so that a
// failure inside it is contained instead of starting a second clean-up.
thread_local bool cleanupRunning = false;

class CleanupMarker {
public:
    CleanupMarker() { cleanupRunning = true; }
    ~CleanupMarker() { cleanupRunning = false; }
    CleanupMarker(const CleanupMarker &) = delete;
    CleanupMarker &operator=(const CleanupMarker &) = delete;
};

// One step of the clean-up. A nested fatal report has already logged
// itself; nothing (not even an allocation failure) keeps the clean-up from
// reaching SR_API_Exit.
template <typename Step>
void runCleanupStep(Step &&step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

}  // namespace

std::string describeApiFailure(int32_t status) {
    char *text = nullptr;
    SR_API_GetErrorMsg(status, &text);
    std::ostringstream message;
    if (text != nullptr) {
        message << text << " Error code:" << status;
    } else {
        message << " Smartray API call failed with error code: " << status;
    }
    return message.str();
}

void check_api_result(int32_t status) {
    if (status == 0) return;
    report_fatal_error(describeApiFailure(status));
}

void report_fatal_error(const std::string &message) {
    std::string text = "FATAL: " + message;
    std::cout << text << std::endl;
    if (cleanupRunning) throw FatalErrorException(std::move(text));

    {
        CleanupMarker marker;
        SensorRegistry &registry = SensorRegistry::instance();
        // By position, reading the length again before every step.
        for (std::size_t position = 0;; ++position) {
            std::shared_ptr<Sensor> sensor = registry.at(position);
            if (!sensor) break;
            if (sensor->sensorRecord->status != SR_STATUS_CONNECTED) continue;
            runCleanupStep([&] { sensor->stopAcquisition(); });
            runCleanupStep([&] { sensor->disconnect(); });
        }
        // Held point-cloud callbacks let go once their sensor has left the
        // registry or SR_API is going down; both before SR_API_Exit, which
        // waits for callbacks in progress.
        runCleanupStep([&] { registry.detachAll(); });
        markVendorShuttingDown();
        SR_API_Exit();
    }
    throw FatalErrorException(std::move(text));
}

}  // namespace veltrane
