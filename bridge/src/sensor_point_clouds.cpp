// Point-cloud acquisition: preparation, the callback's hold-back, the wait
// and the save to a text file.
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "fatal_error.hpp"
#include "point_cloud_file.hpp"
#include "sensor.hpp"
#include "vendor_session.hpp"

namespace veltrane {

namespace {

constexpr auto kHoldBackPoll = std::chrono::milliseconds(50);

// Resets the point-cloud list and the received count however the save ends:
// the point clouds are discarded whether or not the file could be written.
class PointCloudSaveReset {
public:
    explicit PointCloudSaveReset(Sensor &sensor) : sensor_(sensor) {}
    ~PointCloudSaveReset() {
        sensor_.pointClouds.clear();
        sensor_.numberOfReceivedProfiles.store(0);
    }
    PointCloudSaveReset(const PointCloudSaveReset &) = delete;
    PointCloudSaveReset &operator=(const PointCloudSaveReset &) = delete;

private:
    Sensor &sensor_;
};

}  // namespace

void Sensor::preparePointCloudsAcquisition(const char *fileBaseName, float transportResolution,
                                           bool includeInvalid, int32_t timeoutMs,
                                           int32_t stepMs) {
    SRSensorRecord *r = sensorRecord.get();
    pointCloudFileBaseName = fileBaseName == nullptr ? std::string() : std::string(fileBaseName);
    includeInvalidPoints = includeInvalid;
    pointCloudTimeoutMs = timeoutMs;
    pointCloudStepMs = stepMs;
    SR_API_SetTransportResolution(r, transportResolution);
    int32_t originX = 0, roiWidth = 0, originY = 0, roiHeight = 0;
    check_api_result(SR_API_GetROI(r, &originX, &roiWidth, &originY, &roiHeight));
    width = roiWidth;
    uint32_t expected = 0;
    check_api_result(SR_API_GetNumberOfProfilesToCapture(r, &expected));
    numberOfExpectedProfiles.store(expected);
    std::cout << ">>> numberOfExpectedProfiles = " << expected << std::endl;
    std::cout << ">>> width = " << width << std::endl;
}

void Sensor::waitForPointCloudProfiles() {
    // A negative step would raise the remaining time, a zero step with time
    // left never lowers it: either would wait for ever. A zero step with no
    // time (nothing prepared) keeps its one look and time-out report.
    if (pointCloudStepMs < 0 || (pointCloudStepMs == 0 && pointCloudTimeoutMs > 0)) {
        report_fatal_error("ERROR: Point cloud acquisition step must be positive!");
    }
    int64_t remaining = pointCloudTimeoutMs;
    do {
        std::cout << "." << std::flush;
        if (pointCloudStepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pointCloudStepMs));
        remaining -= pointCloudStepMs;
    } while (remaining > 0 && !state.errorReceived.load() &&
             numberOfReceivedProfiles.load() < numberOfExpectedProfiles.load());
    if (remaining <= 0) report_fatal_error("ERROR: Acquisition timeout occured!");
    if (state.errorReceived.load()) report_fatal_error("ERROR: Sensor sent error message!");
}

void Sensor::saveLastPointCloudAcquisition() {
    // The whole save holds the lock so that no point cloud joins the list
    // while the file is written; the one SR_API call made under a data lock
    // (the transport resolution) does not call back into the library.
    ScopedLock guard(lock);
    PointCloudSaveReset reset(*this);
    const std::string fileName =
        pointCloudFileBaseName + "_" + std::to_string(static_cast<uint32_t>(pointCloudFileIndex)) + ".txt";
    float transportResolution = 0.0f;
    SR_API_GetTransportResolution(sensorRecord.get(), &transportResolution);
    // Until the save has run to its end, its file counts as not written.
    lastPointCloudSaveErrno.store(EIO);
    int firstError = 0;
    writePointCloudFileHeader(fileName, transportResolution, &firstError);
    uint32_t id = 0;
    for (const auto &pointCloud : pointClouds) {
        id = appendPointCloudToFile(fileName, includeInvalidPoints, *pointCloud, id, &firstError);
    }
    lastPointCloudSaveErrno.store(firstError);
}

bool Sensor::pointCloudHoldBackReleased() const {
    return acquisitionStopping.load() || detached.load() || vendorShuttingDown();
}

int32_t Sensor::receivePointCloud(uint32_t pointCount, int32_t profiles, const float *coordinates,
                                  const uint16_t *intensity, const uint16_t *laserLineThickness,
                                  const uint32_t *profileIndex, const uint32_t *columnIndex) {
    // Hold the packet back while the previous point cloud is complete and not
    // yet saved. With no expected count (nothing prepared or started) there
    // is nothing to wait for: the packet is stored at once. A stop, the
    // sensor leaving the registry or SR_API shutting down drops the packet.
    while (numberOfReceivedProfiles.load() >= numberOfExpectedProfiles.load() &&
           numberOfExpectedProfiles.load() != 0) {
        if (pointCloudHoldBackReleased()) {
            std::cout << "WARN: point cloud packet dropped for sensor: "
                      << recordName(*sensorRecord) << std::endl;
            return -1;
        }
        std::this_thread::sleep_for(kHoldBackPoll);
    }
    std::cout << "*** Point Cloud callback(): " << recordName(*sensorRecord) << std::endl;
    {
        ScopedLock guard(lock);
        pointClouds.push_back(std::make_unique<PointCloud>(pointCount, coordinates, intensity,
                                                           laserLineThickness, profileIndex,
                                                           columnIndex));
        if (profiles > 0) numberOfReceivedProfiles.fetch_add(static_cast<uint32_t>(profiles));
    }
    std::cout << "*** callback() finished." << std::endl;
    return 0;
}

}  // namespace veltrane
