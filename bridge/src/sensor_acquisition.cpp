// Acquisition configuration, start and image wait; the sensor's side of the
// image store.
#include <chrono>
#include <optional>

#include "fatal_error.hpp"
#include "log.hpp"
#include "sensor.hpp"
#include "status.hpp"
#include "veltrane.h"
#include "vendor_session.hpp"

namespace veltrane {

int32_t Sensor::loadCalibration(OnFailure onFailure) {
    log::line("loading calibration from the sensor");
    // Under kFatalReport a failure leaves by the exception checkStep raises, so callers see a
    // non-zero status only with kReturnStatus.
    return checkStep(onFailure, SR_API_LoadCalibrationDataFromSensor(sensorRecord.get()));
}

int32_t Sensor::loadParameters(const char *configFile, OnFailure onFailure) {
    const int32_t status =
        checkStep(onFailure, SR_API_LoadParameterSetFromFile(sensorRecord.get(), configFile));
    // The parameter set may choose another region and transport resolution.
    if (status == 0) images_.forgetGeometry();
    // After a successful load the next startAcquisitionIfReady reads the geometry again; a plain
    // startAcquisition learns only the origin, and only when roiFrameMode is set.
    return status;
}

int32_t Sensor::configure3dImageAcquisition(int32_t profileCount, int32_t imageType,
                                            OnFailure onFailure) {
    SRSensorRecord *r = sensorRecord.get();
    const bool previousRoiFrameMode = roiFrameMode;
    // Reached only when failures return their status: the sensor stays as it was.
    const auto failed = [&](int32_t status) {
        // The one member this method changes, hence the only one to put back.
        roiFrameMode = previousRoiFrameMode;
        return status;
    };
    // Decides where startAcquisition takes its counts from: the region's height for live images,
    // the configured profile count and packet size for other types. It must therefore match the
    // image type given to SR_API below.
    roiFrameMode = imageType == SR_ACQ_LIVE_IMAGE;
    log::line("configuring the image type to: ", imageType);
    if (const int32_t status = checkStep(onFailure, SR_API_SetImageAcquisitionType(r, imageType))) {
        return failed(status);
    }
    log::line("configuring the number of profiles to be acquired: ", profileCount);
    if (const int32_t status =
            checkStep(onFailure, SR_API_SetNumberOfProfilesToCapture(r, profileCount))) {
        return failed(status);
    }
    if (const int32_t status = checkStep(onFailure, SR_API_SetPacketSize(r, 0)))
        return failed(status);
    // The status is not checked, so the result does not depend on it. Outside roiFrameMode,
    // startAcquisition reads the value in force back into packetTimeOut.
    SR_API_SetPacketTimeOut(r, 500);
    return 0;
}

int32_t Sensor::applyParameterSet(OnFailure onFailure) {
    log::line("send the parameter set to the sensor.");
    return checkStep(onFailure, SR_API_SendParameterSetToSensor(sensorRecord.get()));
}

void Sensor::enableMetaDataExport(bool enable) {
    log::line("Meta-data export = ", enable);
    SR_API_SetMetaDataExportEnabled(sensorRecord.get(), enable);
}

// Collects the expected counts first and starts SR_API last, because the image and point-cloud
// callbacks read numberOfExpectedProfiles as soon as packets arrive.
int32_t Sensor::startAcquisition(OnFailure onFailure) {
    SRSensorRecord *r = sensorRecord.get();
    // What a failure that returns its status puts back (a fatal report ends
    // the sensor's session instead).
    const uint32_t previousExpected = numberOfExpectedProfiles.load();
    const int32_t previousWidth = width;
    const uint32_t previousPacketSize = profilePacketSize;
    const int32_t previousPacketTimeOut = packetTimeOut;
    // Set by an earlier stop or disconnection. A failed start restores it, so point-cloud
    // callbacks that were told to let go are not held back again.
    const bool previousStopping = acquisitionStopping_.load();
    const auto failed = [&](int32_t status) {
        numberOfExpectedProfiles.store(previousExpected);
        width = previousWidth;
        profilePacketSize = previousPacketSize;
        packetTimeOut = previousPacketTimeOut;
        acquisitionStopping_.store(previousStopping);
        return status;
    };
    // Both resets come before the start: a packet may arrive before SR_API_StartAcquisition
    // returns, and with the stopping flag still set a held-back point-cloud packet would be
    // dropped.
    pointClouds_.resetReceivedProfiles();
    acquisitionStopping_.store(false);
    if (roiFrameMode) {
        int32_t originX = 0, roiWidth = 0, originY = 0, roiHeight = 0;
        if (const int32_t status =
                checkStep(onFailure, SR_API_GetROI(r, &originX, &roiWidth, &originY, &roiHeight))) {
            return failed(status);
        }
        // Learned here because readAcquisitionGeometry leaves the region to this method in this
        // mode.
        images_.learnOrigin(originX, originY);
        // A region 1024 rows high gives 1024 expected profiles and, below, a packet size of 1024.
        numberOfExpectedProfiles.store(static_cast<uint32_t>(roiHeight));
        width = roiWidth;
        profilePacketSize = static_cast<uint32_t>(roiHeight);
        packetTimeOut = 0;
    } else {
        uint32_t expected = 0;
        if (const int32_t status =
                checkStep(onFailure, SR_API_GetNumberOfProfilesToCapture(r, &expected))) {
            return failed(status);
        }
        numberOfExpectedProfiles.store(expected);
        if (const int32_t status =
                checkStep(onFailure, SR_API_GetPacketSize(r, &profilePacketSize))) {
            return failed(status);
        }
        SR_API_GetPacketTimeOut(r, &packetTimeOut);
    }
    log::line("start sensor data acquisition.");
    if (const int32_t status = checkStep(onFailure, SR_API_StartAcquisition(r)))
        return failed(status);
    // Set only after SR_API accepted the start, so no failure path above has to clear it.
    // endAcquiring undoes this and the recycling together.
    acquiring_.store(true);
    images_.setRecycling(true);
    log::line("Number of profiles to capture: ", numberOfExpectedProfiles.load());
    log::line("Profile packet size: ", profilePacketSize);
    log::line();
    return 0;
}

int32_t Sensor::startAcquisitionIfReady() {
    // Tested first, so a detached sensor reports the ended session even when it is also
    // disconnected.
    if (isDetached()) return VELTRANE_STATUS_SESSION_ENDED;
    if (!isConnected()) return VELTRANE_STATUS_NOT_CONNECTED;
    // One start at a time: a second one meanwhile is refused as acquiring.
    if (acquiring_.load() || starting_.exchange(true)) return VELTRANE_STATUS_ACQUIRING;
    // Built only by the caller that won the exchange, so a refused second start cannot clear the
    // flag of the one under way. The destructor clears it on success and failure alike.
    struct Started {
        std::atomic<bool> &flag;
        ~Started() { flag.store(false); }
    } started{starting_};
    // Before the start, so that the first record already gets the resolution and origin.
    readAcquisitionGeometry();
    return startAcquisition(OnFailure::kReturnStatus);
}

void Sensor::readAcquisitionGeometry() {
    SRSensorRecord *r = sensorRecord.get();
    float transportResolution = 0.0f;
    if (SR_API_GetTransportResolution(r, &transportResolution) == 0) {
        images_.learnTransportResolution(transportResolution);
    }
    if (roiFrameMode) return;  // the start reads the region itself
    int32_t originX = 0, roiWidth = 0, originY = 0, roiHeight = 0;
    if (SR_API_GetROI(r, &originX, &roiWidth, &originY, &roiHeight) == 0) {
        images_.learnOrigin(originX, originY);
    }
}

// Looks, then sleeps until something changes, and repeats. With after 10, count 2 and complete
// records 11 and 13, found receives 13.
int32_t Sensor::waitForRecord(uint64_t after, int32_t count, int32_t timeoutMs, uint64_t *found) {
    if (count < 1) return VELTRANE_STATUS_INVALID_ARGUMENT;
    WaitSignal &signal = images_.signal();
    // Before the first look: every change after it wakes the wait.
    WaitSignal::Ticket ticket = signal.begin();
    // Compares counts because state.errorReceived is never cleared: with 3 errors before the wait,
    // only a fourth ends it.
    const uint64_t errorsBefore = counters.errorMessages.load();
    struct Running {
        std::atomic<uint32_t> &waits;
        explicit Running(std::atomic<uint32_t> &count) : waits(count) { waits.fetch_add(1); }
        // Runs on each return below, so the count cannot stay raised.
        ~Running() { waits.fetch_sub(1); }
    } running(recordWaitsRunning_);
    // Stays empty for a negative timeout, which waits without limit. A timeout of 0 still gets one
    // look at the store before TIMED_OUT.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeoutMs >= 0)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Success is tested first, so enough complete records win over an error, an ending or a
        // passed deadline. A sequence of 0 means not enough yet.
        if (const uint64_t sequence = images_.completedAfter(after, static_cast<uint64_t>(count))) {
            if (found != nullptr) *found = sequence;
            return VELTRANE_STATUS_OK;
        }
        if (counters.errorMessages.load() != errorsBefore) return VELTRANE_STATUS_SENSOR_ERROR;
        if (const WaitEnding ending = signal.endedSince(ticket))
            return waitEndStatus(ending.reason);
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return VELTRANE_STATUS_TIMED_OUT;
        // A wake-up proves nothing by itself; the checks above run again, also once the deadline
        // has passed.
        signal.waitForChange(ticket, deadline);
    }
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
    // The ticket before the first line: once that line is out, an ending
    // reaches this wait.
    WaitSignal &signal = images_.signal();
    const WaitSignal::Ticket ticket = signal.begin();
    log::line("Waiting for acquisition of ", expectedImageCount, " image(s)");
    // A step is a sleep of stepMs that an ending cuts short.
    const auto sleepStep = [&] {
        signal.sleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(stepMs),
                          ticket);
    };
    // The first step passes before the store is looked at, so even a finished image costs one step
    // unless an ending cuts it short.
    sleepStep();
    // 64 bits: the same arithmetic as 32 bits where that does not overflow.
    int64_t remaining = static_cast<int64_t>(timeoutMs) - stepMs;
    const auto wanted = static_cast<std::size_t>(expectedImageCount);
    WaitEnding ending;
    // The budget counts steps, not measured time. With timeoutMs 1000 and stepMs 300 the looks
    // happen at 700, 400 and 100 remaining; the fourth sleep leaves -200 and the wait times out
    // after about 1200 ms. A timeout no longer than one step gives no look at all.
    while (remaining > 0) {
        // Never cleared, so an error from before this wait ends it too, unlike in waitForRecord.
        if (state.errorReceived.load()) break;
        // The index counts from zero: waiting for 1 image tests record 0, the oldest.
        if (images_.isComplete(wanted - 1)) break;
        // Only when nothing else decided: a wait that succeeded stays a success.
        if ((ending = signal.endedSince(ticket))) break;
        sleepStep();
        remaining -= stepMs;
    }
    log::line("Number of expected images: ", expectedImageCount,
              " Number of received images: ", images_.size());
    if (ending) endWait(ending);
    // A failure still ends as its ending when one came meanwhile (failWait).
    if (remaining <= 0) failWait(ticket, "FAIL: Acquisition timeout reached!");
    // The error and the completion both leave the loop with time remaining, so the flag is read
    // again to tell them apart. An error arriving just after completion therefore fails the wait
    // as well.
    if (state.errorReceived.load()) failWait(ticket, "FAIL: Sensor sent error message!");
}

void Sensor::failWait(WaitSignal::Ticket ticket, const std::string &message) {
    // This method is declared [[noreturn]], so the session's failWait must leave by an exception.
    VendorSession::instance().failWait(*this, ticket, message);
}

std::shared_ptr<SensorImageData> Sensor::assignImageRecord(int32_t recordWidth,
                                                           int32_t packetProfiles,
                                                           int32_t imageType,
                                                           const PacketFacts &facts) {
    ImageStore::Assignment assignment =
        images_.assign(recordWidth, packetProfiles, imageType,
                       static_cast<int32_t>(numberOfExpectedProfiles.load()), facts);
    assignment.dropped.reset();  // the record the limit dropped goes here, outside the lock
    // Zero means the packet joined an existing record, which is not logged.
    if (assignment.createdAsCount != 0) {
        log::piece("New sensor image created: ", assignment.createdAsCount, " ### ");
    }
    // A member of a local is not moved implicitly; without std::move the shared pointer would be
    // copied.
    return std::move(assignment.record);
}

// Also run by the destructor. A record that a RecordReference still shares outlives its removal
// from the store.
void Sensor::clearImageData() {
    images_.clear();
    pointClouds_.clear();
}

}  // namespace veltrane
