// The library's object for one physical sensor: its vendor record, connection
// state, acquisition counts, image store and point-cloud list.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "SR_API.h"
#include "image_store.hpp"
#include "mutex.hpp"
#include "point_cloud_list.hpp"
#include "thread_annotations.hpp"
#include "wait_signal.hpp"

namespace veltrane {

// The record's name as text; SR_API may leave the field without its NUL.
inline std::string_view recordName(const SRSensorRecord &record) {
    return std::string_view(record.name, strnlen(record.name, sizeof record.name - 1));
}

// What a failing SR_API call in one of the sensor's steps does: the fatal
// report (the exports' behaviour), or the call's status returned to the
// caller with nothing else done. One code path serves both.
enum class OnFailure { kFatalReport, kReturnStatus };

// 0 for a status of 0; otherwise the fatal report (does not return) or the
// status, as `onFailure` says.
int32_t checkStep(OnFailure onFailure, int32_t status);

// What SR_API reported through the message callback and the image callbacks.
// Written on SR_API's threads; the atomics are read on the caller's thread.
struct SensorState {
    enum : int32_t { kNoConnectionStatus = 0, kConnected = 2, kOtherConnectionStatus = 3 };

    std::atomic<int32_t> connectionState{kNoConnectionStatus};
    // The message texts are written only by the message callback; the lock
    // covers SR_API calling it for one sensor from several threads.
    Mutex messageTextLock;
    std::string connectionMessage GUARDED_BY(messageTextLock);
    std::string infoMessage GUARDED_BY(messageTextLock);
    std::string errorMessage GUARDED_BY(messageTextLock);
    std::atomic<bool> errorReceived{false};  // never cleared
    std::atomic<int32_t> packetCount{0};     // image packets over the sensor's life
};

// What the callbacks counted over the sensor's life (never reset). Raised on
// SR_API's threads, read on any thread; each counter stands alone.
struct SensorCounters {
    std::atomic<uint64_t> packets{0};         // image and point-cloud packets
    std::atomic<uint64_t> profiles{0};        // profiles in those packets
    std::atomic<uint64_t> packetsDropped{0};  // no memory for a copy, or held back and let go
    std::atomic<uint64_t> errorMessages{0};
    std::atomic<uint64_t> connectionsLost{0};
};

// Threads: every method but the ones marked "SR_API thread" runs on a
// caller's thread. A sensor is created by sensor_create and owned by its
// manager (or the session); it is destroyed when its manager is freed, or
// after that by the last callback or wait still using it.
class Sensor : public std::enable_shared_from_this<Sensor> {
public:
    Sensor(const char *name, int32_t index, const char *ipAddress, uint16_t port);
    ~Sensor();
    Sensor(const Sensor &) = delete;
    Sensor &operator=(const Sensor &) = delete;

    // ---- connection ----------------------------------------------------
    void connect();
    // With kReturnStatus a failing model-name request only warns, without
    // the fatal report; a failing SR_API_ConnectSensor is returned either way.
    int32_t tryConnect(int32_t timeout, OnFailure onFailure = OnFailure::kFatalReport);
    int32_t requestSensorSeries(OnFailure onFailure = OnFailure::kFatalReport);
    // Disconnect only when SR_API last reported the connection open; ends
    // the waits on this sensor then.
    int32_t disconnect(OnFailure onFailure = OnFailure::kFatalReport);
    // Ends the waits on this sensor, then stops.
    int32_t stopAcquisition(OnFailure onFailure = OnFailure::kFatalReport);
    bool isConnected() const { return state.connectionState.load() == SensorState::kConnected; }
    // A start succeeded and no stop, disconnection or lost connection came since.
    bool isAcquiring() const { return acquiring_.load(); }

    // ---- configuration -------------------------------------------------
    int32_t loadCalibration(OnFailure onFailure = OnFailure::kFatalReport);
    int32_t loadParameters(const char *configFile, OnFailure onFailure = OnFailure::kFatalReport);
    int32_t configure3dImageAcquisition(int32_t profileCount, int32_t imageType,
                                        OnFailure onFailure = OnFailure::kFatalReport);
    int32_t applyParameterSet(OnFailure onFailure = OnFailure::kFatalReport);
    void enableMetaDataExport(bool enable);

    // ---- acquisition and the image wait ----------------------------------
    // A failed status-returning start puts the counts back.
    int32_t startAcquisition(OnFailure onFailure = OnFailure::kFatalReport);
    // The status-returning start: refuses (a status of the library's own,
    // nothing called) when the session ended, the sensor is not connected or
    // acquires already; reads the acquisition geometry for the records; then
    // startAcquisition(kReturnStatus).
    int32_t startAcquisitionIfReady();
    // Returns once the expectedImageCount-th oldest record is complete. Ends
    // in the fatal report on time-out or a sensor error message, and with a
    // WaitEndedException once the sensor was stopped, disconnected, lost,
    // cancelled, released or its session ended since the wait began.
    void waitForAcquisitionCycle(int32_t expectedImageCount, int32_t timeoutMs, int32_t stepMs);
    // Ends every wait running on this sensor at its next step (any thread).
    void cancelWaits();
    // Woken by the callbacks: until the store holds `count` complete records
    // with sequence numbers above `after` (their last one into `found`), a
    // sensor error message since the wait began, an ending or the time-out
    // (negative: none). Returns a status of veltrane.h; never a fatal report.
    int32_t waitForRecord(uint64_t after, int32_t count, int32_t timeoutMs, uint64_t *found);
    // waitForRecord calls past their ticket and not yet returned.
    uint32_t recordWaitsRunning() const { return recordWaitsRunning_.load(); }

    // ---- images --------------------------------------------------------
    ImageStore &images() { return images_; }
    // SR_API thread. The record a packet belongs to; a new one is logged as
    // "New sensor image created: N ### " (no line end).
    std::shared_ptr<SensorImageData> assignImageRecord(int32_t width, int32_t packetProfiles,
                                                       int32_t imageType,
                                                       const PacketFacts &facts = {});
    // Destroys every stored record and point cloud.
    void clearImageData();

    // ---- point clouds --------------------------------------------------
    void preparePointCloudsAcquisition(const char *fileBaseName, float transportResolution,
                                       bool includeInvalidPoints, int32_t timeoutMs,
                                       int32_t stepMs);
    // Sets the file index to 1 and waits for the expected profiles; ends as
    // the image wait does.
    void pointCloudAcquisition();
    void saveLastPointCloudAcquisition();
    // SR_API thread: the point-cloud callback after the sensor lookup.
    // Returns 0 when the packet was stored, -1 when it was dropped.
    int32_t receivePointCloud(uint32_t pointCount, int32_t profiles, const float *coordinates,
                              const uint16_t *intensity, const uint16_t *laserLineThickness,
                              const uint32_t *profileIndex, const uint32_t *columnIndex);
    uint32_t receivedPointCloudProfiles() const { return pointClouds_.receivedProfiles(); }

    // ---- messages (SR_API thread) ----------------------------------------
    void receiveMessage(int32_t msgType, int32_t subMsgType, int32_t msgData, const char *msgText);

    // ---- the session's side ----------------------------------------------
    // A point-cloud callback held back for this sensor lets go (and drops its
    // packet). Set by the session before an SR_API call that waits for this
    // sensor's callbacks; cleared by the next start.
    void releaseHeldCallbacks() { acquisitionStopping_.store(true); }
    // The sensor left the registry for good: held callbacks let go, and
    // every wait, present and future, ends with `ending`.
    void detach(WaitEnd ending, const std::string &text);
    bool isDetached() const { return detached_.load(); }

    // The record the callbacks identify this sensor by; its text fields are
    // written only by the constructor, `status` only by SR_API.
    const std::unique_ptr<SRSensorRecord> sensorRecord;
    SensorState state;
    SensorCounters counters;

    // Read by the image and point-cloud callbacks, hence atomic.
    std::atomic<uint32_t> numberOfExpectedProfiles{0};
    int32_t width = 0;
    uint32_t profilePacketSize = 0;
    int32_t packetTimeOut = 0;
    bool roiFrameMode = false;

    // Point-cloud settings: caller's thread only.
    std::string pointCloudFileBaseName = "Point_Cloud_data";
    bool includeInvalidPoints = true;
    int32_t pointCloudTimeoutMs = 0;
    int32_t pointCloudStepMs = 0;
    int32_t pointCloudFileIndex = 0;
    // 0, or the errno of the first failed file step of the last save (EIO
    // while a save runs): written by the save, read by its export.
    std::atomic<int32_t> lastPointCloudSaveErrno{0};

private:
    // After SR_API_ConnectSensor succeeded: logs the model (a failure only
    // warns, after the fatal report or without it as `onFailure` says) and
    // switches SmartXccelerate on.
    void finishConnection(OnFailure onFailure = OnFailure::kFatalReport);
    // The transport resolution and (unless the counts come from the region
    // anyway) the region's origin, for the records of the next acquisition.
    // Unchecked: a failure leaves the last known values.
    void readAcquisitionGeometry();
    bool pointCloudHoldBackReleased() const;
    // The acquisition ended (stop, disconnection, lost connection,
    // detachment): not acquiring, and the spare image blocks are freed.
    void endAcquiring();
    void waitForPointCloudProfiles();
    // The end of a wait that did not succeed: its ending, if it has one by
    // now, else the fatal report with `message`.
    [[noreturn]] void failWait(WaitSignal::Ticket ticket, const std::string &message);

    ImageStore images_;
    PointCloudList pointClouds_;
    // Set before an SR_API call that waits for this sensor's callbacks
    // (stop, disconnect), cleared by the next start.
    std::atomic<bool> acquisitionStopping_{false};
    std::atomic<bool> detached_{false};
    // Set by a successful start, cleared by a stop, a disconnection, a connection status other than
    // open and the sensor's detachment.
    std::atomic<bool> acquiring_{false};
    // A status-returning start is under way.
    std::atomic<bool> starting_{false};
    std::atomic<uint32_t> recordWaitsRunning_{0};
};

}  // namespace veltrane
