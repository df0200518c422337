// Acquisition configuration, start and image wait; the image store.
#include <chrono>
#include <iostream>
#include <thread>

#include "fatal_error.hpp"
#include "sensor.hpp"

namespace veltrane {

namespace {

void sleepMs(int64_t milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

void Sensor::configure3dImageAcquisition(int32_t profileCount, int32_t imageType) {
    SRSensorRecord *r = sensorRecord.get();
    roiFrameMode = imageType == SR_ACQ_LIVE_IMAGE;
    std::cout << "configuring the image type to: " << imageType << std::endl;
    check_api_result(SR_API_SetImageAcquisitionType(r, imageType));
    std::cout << "configuring the number of profiles to be acquired: " << profileCount << std::endl;
    check_api_result(SR_API_SetNumberOfProfilesToCapture(r, profileCount));
    check_api_result(SR_API_SetPacketSize(r, 0));
    SR_API_SetPacketTimeOut(r, 500);
}

void Sensor::startAcquisition() {
    SRSensorRecord *r = sensorRecord.get();
    numberOfReceivedProfiles.store(0);
    acquisitionStopping.store(false);
    if (roiFrameMode) {
        int32_t originX = 0, roiWidth = 0, originY = 0, roiHeight = 0;
        check_api_result(SR_API_GetROI(r, &originX, &roiWidth, &originY, &roiHeight));
        numberOfExpectedProfiles.store(static_cast<uint32_t>(roiHeight));
        width = roiWidth;
        profilePacketSize = static_cast<uint32_t>(roiHeight);
        packetTimeOut = 0;
    } else {
        uint32_t expected = 0;
        check_api_result(SR_API_GetNumberOfProfilesToCapture(r, &expected));
        numberOfExpectedProfiles.store(expected);
        check_api_result(SR_API_GetPacketSize(r, &profilePacketSize));
        SR_API_GetPacketTimeOut(r, &packetTimeOut);
    }
    std::cout << "start sensor data acquisition." << std::endl;
    check_api_result(SR_API_StartAcquisition(r));
    std::cout << "Number of profiles to capture: " << numberOfExpectedProfiles.load() << std::endl;
    std::cout << "Profile packet size: " << profilePacketSize << std::endl;
    std::cout << std::endl;
}

void Sensor::waitForAcquisitionCycle(int32_t expectedImageCount, int32_t timeoutMs,
                                     int32_t stepMs) {
    // Without these the loop would read before the store or never run down.
    if (expectedImageCount < 1) {
        report_fatal_error("FAIL: Expected image count must be at least 1!");
    }
    if (stepMs <= 0) {
        report_fatal_error("FAIL: Acquisition step timeout must be positive!");
    }
    std::cout << "Waiting for acquisition of " << expectedImageCount << " image(s)" << std::endl;
    // 64 bits: the same arithmetic as 32 bits where that does not overflow.
    sleepMs(stepMs);
    int64_t remaining = static_cast<int64_t>(timeoutMs) - stepMs;
    const auto wanted = static_cast<std::size_t>(expectedImageCount);
    while (remaining > 0) {
        if (state.errorReceived.load()) break;
        {
            ScopedLock guard(lock);
            if (images.size() >= wanted && images[wanted - 1]->isComplete()) break;
        }
        sleepMs(stepMs);
        remaining -= stepMs;
    }
    std::cout << "Number of expected images: " << expectedImageCount
              << " Number of received images: " << storedImageCount() << std::endl;
    if (remaining <= 0) report_fatal_error("FAIL: Acquisition timeout reached!");
    if (state.errorReceived.load()) report_fatal_error("FAIL: Sensor sent error message!");
}

std::shared_ptr<SensorImageData> Sensor::assignImageRecord(int32_t recordWidth,
                                                           int32_t packetProfiles,
                                                           int32_t imageType) {
    std::shared_ptr<SensorImageData> record;
    std::size_t storedCount = 0;
    {
        ScopedLock guard(lock);
        const auto expected = static_cast<int32_t>(numberOfExpectedProfiles.load());
        if (!images.empty() && images.back()->assignedProfiles < expected) {
            SensorImageData &last = *images.back();
            // Wraps rather than overflows on absurd packet counts.
            last.assignedProfiles = static_cast<int32_t>(static_cast<uint32_t>(last.assignedProfiles) +
                                                         static_cast<uint32_t>(packetProfiles));
            return images.back();
        }
        record = std::make_shared<SensorImageData>(recordWidth, expected, imageType, packetProfiles);
        images.push_back(record);
        storedCount = images.size();
    }
    std::cout << "New sensor image created: " << storedCount << " ### ";
    return record;
}

SensorImageData *Sensor::newestCompleteImage() {
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
        if ((*it)->isComplete()) return it->get();
    }
    return nullptr;
}

SensorImageData *Sensor::lastCompleteImage() {
    ScopedLock guard(lock);
    return newestCompleteImage();
}

std::unique_ptr<SensorImageData> Sensor::copyLastCompleteImageHeader() {
    ScopedLock guard(lock);
    const SensorImageData *newest = newestCompleteImage();
    return newest != nullptr ? std::make_unique<SensorImageData>(*newest) : nullptr;
}

int32_t Sensor::fullImageCount() {
    ScopedLock guard(lock);
    const auto count = static_cast<int32_t>(images.size());
    if (count > 0 && !images.back()->isComplete()) return count - 1;
    return count;
}

void Sensor::clearImageData() { destroyStoredData(); }

std::size_t Sensor::storedImageCount() {
    ScopedLock guard(lock);
    return images.size();
}

}  // namespace veltrane
