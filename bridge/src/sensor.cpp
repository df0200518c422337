// Sensor construction, destruction and connection.
#include "sensor.hpp"

#include <cstring>
#include <iostream>
#include <string_view>

#include "callbacks.hpp"
#include "fatal_error.hpp"

namespace veltrane {

namespace {

// Copies at most `limit` characters of `text` (null reads as empty) into a
// field of limit + 1 bytes, NUL-terminated; longer texts are cut to fit.
template <std::size_t FieldSize>
void copyCut(char (&field)[FieldSize], const char *text, std::size_t limit) {
    static_assert(FieldSize > 0);
    if (limit > FieldSize - 1) limit = FieldSize - 1;
    const std::size_t length = text == nullptr ? 0 : strnlen(text, limit);
    if (length > 0) std::memcpy(field, text, length);
    field[length] = '\0';
}

// A fixed-size text field that SR_API may leave without a NUL.
std::string_view boundedText(const char *field, std::size_t limit) {
    return std::string_view(field, strnlen(field, limit));
}

}  // namespace

Sensor::Sensor(const char *name, int32_t index, const char *ipAddress, uint16_t port)
    : sensorRecord(new SRSensorRecord{}) {
    SRSensorRecord &record = *sensorRecord;
    record.index = index;
    copyCut(record.name, name, 259);
    copyCut(record.ipAddress, ipAddress, 16);
    record.port = port;
    record.unknownCommandCallback = &unknown_command_callback;
    SR_API_SetTransportResolution(sensorRecord.get(), 0.1f);
}

Sensor::~Sensor() { destroyStoredData(); }

void Sensor::destroyStoredData() {
    ScopedLock guard(lock);
    images.clear();
    pointClouds.clear();
}

void Sensor::connect() {
    const SRSensorRecord &record = *sensorRecord;
    std::cout << std::endl;
    std::cout << "Sensor: " << recordName(record) << " configured to "
              << boundedText(record.ipAddress, 16) << ":" << static_cast<unsigned>(record.port)
              << std::endl;
    check_api_result(SR_API_ConnectSensor(sensorRecord.get(), 60));
    std::cout << "Sensor connected" << std::endl;
    finishConnection();
}

int32_t Sensor::tryConnect(int32_t timeout) {
    const int32_t status = SR_API_ConnectSensor(sensorRecord.get(), timeout);
    if (status != 0) return status;
    finishConnection();
    return 0;
}

void Sensor::finishConnection() {
    try {
        requestSensorSeries();
    } catch (...) {
        std::cout << "WARN: requesting the sensor series failed!" << std::endl;
    }
    SR_API_SetSmartXccelerate(sensorRecord.get(), 1);
}

void Sensor::requestSensorSeries() {
    std::cout << "requesting sensor type..." << std::endl;
    // Zeroed, and read as at most 31 / 15 characters: SR_API may leave a
    // text without its NUL.
    char model[32] = {};
    char partNumber[16] = {};
    check_api_result(SR_API_GetSensorModelName(sensorRecord.get(), model, partNumber));
    std::cout << "sensor model name: " << boundedText(model, sizeof model - 1)
              << " part number: " << boundedText(partNumber, sizeof partNumber - 1) << std::endl;
}

void Sensor::disconnect() {
    if (state.connectionState.load() != SensorState::kConnected) return;
    std::cout << "stop sensor connection" << std::endl;
    // Disconnecting ends a running acquisition as well, and SR_API waits for
    // the callback in progress: a held point-cloud callback must let go.
    acquisitionStopping.store(true);
    check_api_result(SR_API_DisconnectSensor(sensorRecord.get()));
}

void Sensor::stopAcquisition() {
    std::cout << "Stop acquisition" << std::endl;
    // Before the call: SR_API_StopAcquisition waits for callbacks in
    // progress, and a held point-cloud callback must see this to return.
    acquisitionStopping.store(true);
    check_api_result(SR_API_StopAcquisition(sensorRecord.get()));
}

}  // namespace veltrane
