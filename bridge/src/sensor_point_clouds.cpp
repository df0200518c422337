// Point-cloud acquisition: preparation, the callback's hold-back, the wait
// and the save to a text file.
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "fatal_error.hpp"
#include "log.hpp"
#include "sensor.hpp"
#include "vendor_session.hpp"

namespace veltrane {

namespace {

constexpr auto kHoldBackPoll = std::chrono::milliseconds(50);

}  // namespace

void Sensor::preparePointCloudsAcquisition(const char *fileBaseName, float transportResolution,
                                           bool includeInvalid, int32_t timeoutMs, int32_t stepMs) {
    SRSensorRecord *r = sensorRecord.get();
    pointCloudFileBaseName = fileBaseName == nullptr ? std::string() : std::string(fileBaseName);
    includeInvalidPoints = includeInvalid;
    pointCloudTimeoutMs = timeoutMs;
    pointCloudStepMs = stepMs;
    if (SR_API_SetTransportResolution(r, transportResolution) == 0) {
        images_.learnTransportResolution(transportResolution);
    }
    int32_t originX = 0, roiWidth = 0, originY = 0, roiHeight = 0;
    check_api_result(SR_API_GetROI(r, &originX, &roiWidth, &originY, &roiHeight));
    images_.learnOrigin(originX, originY);
    width = roiWidth;
    uint32_t expected = 0;
    check_api_result(SR_API_GetNumberOfProfilesToCapture(r, &expected));
    numberOfExpectedProfiles.store(expected);
    log::line(">>> numberOfExpectedProfiles = ", expected);
    log::line(">>> width = ", width);
}

void Sensor::pointCloudAcquisition() {
    pointCloudFileIndex = 1;
    waitForPointCloudProfiles();
}

void Sensor::waitForPointCloudProfiles() {
    // A negative step would raise the remaining time, a zero step with time
    // left never lowers it: either would wait for ever. A zero step with no
    // time (nothing prepared) keeps its one look and time-out report.
    if (pointCloudStepMs < 0 || (pointCloudStepMs == 0 && pointCloudTimeoutMs > 0)) {
        report_fatal_error("ERROR: Point cloud acquisition step must be positive!");
    }
    WaitSignal &signal = images_.signal();
    const WaitSignal::Ticket ticket = signal.begin();
    int64_t remaining = pointCloudTimeoutMs;
    WaitEnding ending;
    do {
        log::flushedPiece(".");
        signal.sleepUntil(
            std::chrono::steady_clock::now() + std::chrono::milliseconds(pointCloudStepMs), ticket);
        remaining -= pointCloudStepMs;
    } while (remaining > 0 && !state.errorReceived.load() &&
             pointClouds_.receivedProfiles() < numberOfExpectedProfiles.load() &&
             !(ending = signal.endedSince(ticket)));
    if (ending) endWait(ending);
    if (remaining <= 0) failWait(ticket, "ERROR: Acquisition timeout occured!");
    if (state.errorReceived.load()) failWait(ticket, "ERROR: Sensor sent error message!");
}

void Sensor::saveLastPointCloudAcquisition() {
    const std::string fileName = pointCloudFileBaseName + "_" +
                                 std::to_string(static_cast<uint32_t>(pointCloudFileIndex)) +
                                 ".txt";
    // Until the save has run to its end, its file counts as not written.
    lastPointCloudSaveErrno.store(EIO);
    // The list's lock is held for the whole save; the one SR_API call made
    // under a data lock (the transport resolution) does not call back into
    // the library.
    const int firstError = pointClouds_.save(fileName, includeInvalidPoints, [this] {
        float transportResolution = 0.0f;
        SR_API_GetTransportResolution(sensorRecord.get(), &transportResolution);
        return transportResolution;
    });
    lastPointCloudSaveErrno.store(firstError);
}

bool Sensor::pointCloudHoldBackReleased() const {
    return acquisitionStopping_.load() || detached_.load() ||
           VendorSession::instance().shuttingDown();
}

int32_t Sensor::receivePointCloud(uint32_t pointCount, int32_t profiles, const float *coordinates,
                                  const uint16_t *intensity, const uint16_t *laserLineThickness,
                                  const uint32_t *profileIndex, const uint32_t *columnIndex) {
    // Hold the packet back while the previous point cloud is complete and not
    // yet saved. With no expected count (nothing prepared or started) there
    // is nothing to wait for: the packet is stored at once. A stop, the
    // sensor leaving the registry or SR_API shutting down drops the packet.
    while (pointClouds_.receivedProfiles() >= numberOfExpectedProfiles.load() &&
           numberOfExpectedProfiles.load() != 0) {
        if (pointCloudHoldBackReleased()) {
            counters.packetsDropped.fetch_add(1);
            log::line("WARN: point cloud packet dropped for sensor: ", recordName(*sensorRecord));
            return -1;
        }
        std::this_thread::sleep_for(kHoldBackPoll);
    }
    log::line("*** Point Cloud callback(): ", recordName(*sensorRecord));
    pointClouds_.add(std::make_unique<PointCloud>(pointCount, coordinates, intensity,
                                                  laserLineThickness, profileIndex, columnIndex),
                     profiles);
    log::line("*** callback() finished.");
    return 0;
}

}  // namespace veltrane
