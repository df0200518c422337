// The library's object for one physical sensor: its vendor record, connection
// state, acquisition counts, image store and point-cloud list.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "SR_API.h"
#include "image_record.hpp"
#include "locks.hpp"
#include "point_cloud.hpp"

namespace veltrane {

// The record's name as text; SR_API may leave the field without its NUL.
inline std::string_view recordName(const SRSensorRecord &record) {
    return std::string_view(record.name, strnlen(record.name, sizeof record.name - 1));
}

// What SR_API reported through the message callback and the image callbacks.
// Written on SR_API's threads; the atomics are read on the caller's thread.
struct SensorState {
    enum : int32_t { kNoConnectionStatus = 0, kConnected = 2, kOtherConnectionStatus = 3 };

    std::atomic<int32_t> connectionState{kNoConnectionStatus};
    // The message texts are written only by the message callback; the lock
    // covers SR_API calling it for one sensor from several threads.
    std::mutex messageTextLock;
    std::string connectionMessage;  // guarded by messageTextLock
    std::string infoMessage;        // guarded by messageTextLock
    std::string errorMessage;       // guarded by messageTextLock
    std::atomic<bool> errorReceived{false};  // never cleared
    std::atomic<int32_t> packetCount{0};     // image packets over the sensor's life
};

// Threads: every method but the ones marked "SR_API thread" runs on the
// caller's thread. A sensor is created by sensor_create and destroyed by
// free_sensor_manager (or by the last callback still using it then).
class Sensor {
public:
    Sensor(const char *name, int32_t index, const char *ipAddress, uint16_t port);
    ~Sensor();
    Sensor(const Sensor &) = delete;
    Sensor &operator=(const Sensor &) = delete;

    // ---- connection ----------------------------------------------------
    void connect();
    int32_t tryConnect(int32_t timeout);
    void requestSensorSeries();
    void disconnect();
    void stopAcquisition();

    // ---- configuration and acquisition ------------------------------------
    void configure3dImageAcquisition(int32_t profileCount, int32_t imageType);
    void startAcquisition();
    void waitForAcquisitionCycle(int32_t expectedImageCount, int32_t timeoutMs, int32_t stepMs);

    // ---- image store ---------------------------------------------------
    // SR_API thread. The record a packet of `packetProfiles` profiles
    // belongs to: the newest one while it still lacks profiles, else a new one
    // (logged as "New sensor image created: N ### ", no line end).
    std::shared_ptr<SensorImageData> assignImageRecord(int32_t width, int32_t packetProfiles,
                                                       int32_t imageType);
    // Newest complete record, or null; borrowed from the store.
    SensorImageData *lastCompleteImage();
    // Header-only copy of the newest complete record, or null; caller owns it.
    std::unique_ptr<SensorImageData> copyLastCompleteImageHeader();
    int32_t fullImageCount();
    // Destroys every record and every point cloud.
    void clearImageData();
    // Records in the store (tests, the wait's log line).
    std::size_t storedImageCount();

    // ---- point clouds --------------------------------------------------
    void preparePointCloudsAcquisition(const char *fileBaseName, float transportResolution,
                                       bool includeInvalidPoints, int32_t timeoutMs,
                                       int32_t stepMs);
    void waitForPointCloudProfiles();
    void saveLastPointCloudAcquisition();
    // SR_API thread: the point-cloud callback after the sensor lookup.
    // Returns 0 when the packet was stored, -1 when it was dropped.
    int32_t receivePointCloud(uint32_t pointCount, int32_t profiles, const float *coordinates,
                              const uint16_t *intensity, const uint16_t *laserLineThickness,
                              const uint32_t *profileIndex, const uint32_t *columnIndex);

    // ---- registry ------------------------------------------------------
    // Set when the sensor leaves the registry; releases a held point-cloud
    // callback.
    void markDetached() { detached.store(true); }
    bool isDetached() const { return detached.load(); }

    // The record the callbacks identify this sensor by; its text fields are
    // written only by the constructor, `status` only by SR_API.
    const std::unique_ptr<SRSensorRecord> sensorRecord;
    SensorState state;

    // Read by the image and point-cloud callbacks, hence atomic.
    std::atomic<uint32_t> numberOfExpectedProfiles{0};
    // Raised by the point-cloud callback and reset by the save under `lock`;
    // the start resets and the waits read it without the lock.
    std::atomic<uint32_t> numberOfReceivedProfiles{0};
    int32_t width = 0;
    uint32_t profilePacketSize = 0;
    int32_t packetTimeOut = 0;
    bool roiFrameMode = false;

    // Guards `images`, `pointClouds` and the point-cloud callback's raise of
    // numberOfReceivedProfiles against the save's reset.
    CriticalSectionEx lock;
    std::vector<std::shared_ptr<SensorImageData>> images;  // guarded by lock, oldest first
    std::vector<std::unique_ptr<PointCloud>> pointClouds;  // guarded by lock, oldest first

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
    // Set by stopAcquisition and disconnect before their SR_API call (which
    // waits for callbacks in progress), cleared by the next start: releases
    // a held point-cloud callback.
    std::atomic<bool> acquisitionStopping{false};
    std::atomic<bool> detached{false};

    // After SR_API_ConnectSensor succeeded: logs the model (a failure only
    // warns) and switches SmartXccelerate on.
    void finishConnection();
    // The newest complete record, or null; `lock` held.
    SensorImageData *newestCompleteImage();
    bool pointCloudHoldBackReleased() const;
    void destroyStoredData();
};

}  // namespace veltrane
