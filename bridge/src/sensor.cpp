// Sensor construction, destruction, connection and messages.
#include "sensor.hpp"

#include <cstring>
#include <string_view>

#include "callbacks.hpp"
#include "fatal_error.hpp"
#include "log.hpp"
#include "vendor_session.hpp"

namespace veltrane {

namespace {

// Copies at most `limit` characters of `text` (null reads as empty) into a
// field of limit + 1 bytes, NUL-terminated; longer texts are cut to fit.
template <std::size_t FieldSize>
void copyCut(char (&field)[FieldSize], const char *text, std::size_t limit) {
    static_assert(FieldSize > 0);
    // Leaves a byte for the NUL: a limit of 16 on a 16-byte field becomes 15.
    if (limit > FieldSize - 1) limit = FieldSize - 1;
    const std::size_t length = text == nullptr ? 0 : strnlen(text, limit);
    if (length > 0) std::memcpy(field, text, length);
    field[length] = '\0';
}

// A fixed-size text field that SR_API may leave without a NUL.
std::string_view boundedText(const char *field, std::size_t limit) {
    // The view points into the field without copying, so it must not outlive the record or buffer
    // that holds it.
    return std::string_view(field, strnlen(field, limit));
}

}  // namespace

// With kFatalReport a failure leaves by exception, so code after the call sees a non-zero status
// only with kReturnStatus.
int32_t checkStep(OnFailure onFailure, int32_t status) {
    if (status == 0) return 0;
    if (onFailure == OnFailure::kReturnStatus) return status;
    check_api_result(status);
    return status;  // not reached: the report throws
}

Sensor::Sensor(const char *name, int32_t index, const char *ipAddress, uint16_t port)
    : sensorRecord(new SRSensorRecord{}) {
    SRSensorRecord &record = *sensorRecord;
    record.index = index;
    copyCut(record.name, name, 259);
    copyCut(record.ipAddress, ipAddress, 16);
    record.port = port;
    record.unknownCommandCallback = &unknown_command_callback;
    constexpr float kInitialTransportResolution = 0.1f;
    // The image store learns the resolution only once SR_API has accepted it, so the two do not
    // disagree after a refusal.
    if (SR_API_SetTransportResolution(sensorRecord.get(), kInitialTransportResolution) == 0) {
        images_.learnTransportResolution(kInitialTransportResolution);
    }
}

Sensor::~Sensor() { clearImageData(); }

void Sensor::connect() {
    const SRSensorRecord &record = *sensorRecord;
    log::line();
    log::line("Sensor: ", recordName(record), " configured to ", boundedText(record.ipAddress, 16),
              ":", static_cast<unsigned>(record.port));
    // A failed connection throws here, so the steps below run on an open connection.
    check_api_result(SR_API_ConnectSensor(sensorRecord.get(), 60));
    log::line("Sensor connected");
    finishConnection();
}

int32_t Sensor::tryConnect(int32_t timeout, OnFailure onFailure) {
    const int32_t status = SR_API_ConnectSensor(sensorRecord.get(), timeout);
    if (status != 0) return status;
    finishConnection(onFailure);
    // The connection itself succeeded, so the result is 0 even when the model-name request inside
    // finishConnection failed.
    return 0;
}

void Sensor::finishConnection(OnFailure onFailure) {
    int32_t status = 0;
    // The model name is only logged, so its failure must not undo the connection. It arrives as a
    // returned status or as an exception, depending on onFailure; both end up as a non-zero
    // status, and SmartXccelerate is switched on either way.
    try {
        status = requestSensorSeries(onFailure);
    } catch (...) {  // the fatal report's exception: the connection goes on
        status = -1;
    }
    if (status != 0) log::line("WARN: requesting the sensor series failed!");
    SR_API_SetSmartXccelerate(sensorRecord.get(), 1);
}

int32_t Sensor::requestSensorSeries(OnFailure onFailure) {
    log::line("requesting sensor type...");
    // Zeroed, and read as at most 31 / 15 characters: SR_API may leave a
    // text without its NUL.
    char model[32] = {};
    char partNumber[16] = {};
    // Returns before the log line below, so a failed request does not print an empty model name.
    if (const int32_t status = checkStep(
            onFailure, SR_API_GetSensorModelName(sensorRecord.get(), model, partNumber))) {
        return status;
    }
    log::line("sensor model name: ", boundedText(model, sizeof model - 1),
              " part number: ", boundedText(partNumber, sizeof partNumber - 1));
    return 0;
}

int32_t Sensor::disconnect(OnFailure onFailure) {
    if (!isConnected()) return 0;
    log::line("stop sensor connection");
    images_.signal().end(WaitEnd::kDisconnected);
    const int32_t status = checkStep(onFailure, VendorSession::instance().callAwaitingCallbacks(
                                                    AwaitingCall::kDisconnectSensor, this));
    if (status == 0) endAcquiring();  // a disconnection ends the acquisition
    return status;
}

int32_t Sensor::stopAcquisition(OnFailure onFailure) {
    log::line("Stop acquisition");
    images_.signal().end(WaitEnd::kStopped);
    const int32_t status = checkStep(onFailure, VendorSession::instance().callAwaitingCallbacks(
                                                    AwaitingCall::kStopAcquisition, this));
    if (status == 0) endAcquiring();
    return status;
}

void Sensor::endAcquiring() {
    acquiring_.store(false);
    images_.setRecycling(false);  // no packet comes to take the spare blocks
}

void Sensor::cancelWaits() { images_.signal().end(WaitEnd::kCancelled); }

void Sensor::detach(WaitEnd ending, const std::string &text) {
    detached_.store(true);
    endAcquiring();
    images_.signal().endForGood(ending, text);
}

void Sensor::receiveMessage(int32_t msgType, int32_t subMsgType, int32_t msgData,
                            const char *msgText) {
    switch (msgType) {
        case SR_MSG_CONNECTION_STATUS: {
            {
                MutexLocker guard(state.messageTextLock);
                state.connectionMessage = msgText;
            }
            const bool open = subMsgType == SR_CONNECTION_OPEN;
            state.connectionState.store(open ? SensorState::kConnected
                                             : SensorState::kOtherConnectionStatus);
            if (!open) endAcquiring();
            // The connection went away (a disconnection or a pulled cable):
            // no image can complete any more.
            if (subMsgType == SR_CONNECTION_CLOSED) {
                counters.connectionsLost.fetch_add(1);  // before the ending, for the woken waits
                images_.signal().end(WaitEnd::kConnectionLost);
            }
            break;
        }
        case SR_MSG_INFO: {
            MutexLocker guard(state.messageTextLock);
            state.infoMessage = msgText;
            break;
        }
        case SR_MSG_ERROR: {
            state.errorReceived.store(true);
            counters.errorMessages.fetch_add(1);  // before the wake-up below, for the woken waits
            {
                MutexLocker guard(state.messageTextLock);
                state.errorMessage = msgText;
            }
            log::line("Received error message from API with subMsgType=", subMsgType,
                      " and msgData=", msgData, ":");
            log::line("  '", msgText, "'");
            images_.signal().notifyChange();
            break;
        }
        default: break;
    }
}

}  // namespace veltrane
