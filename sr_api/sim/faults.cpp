/*
 * Keeps, for each armed function name, the status to fail with and the number of calls it still
 * applies to. fault_arm sets an entry, fault_take uses it up one call at a time and fault_clear
 * drops them all. The map and its flag change under one mutex, so whenever the mutex is free the
 * flag tells whether the map has entries.
 */
#include "faults.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace srsim {
namespace {

// Names are matched exactly, spelling included, and SRSim_FailNext refuses one that is not listed.
constexpr std::string_view kApiFunctions[] = {
    "SR_API_Initalize",
    "SR_API_GetAPIVersion",
    "SR_API_Exit",
    "SR_API_GetErrorMsg",
    "SR_API_RegisterLiveImageCB",
    "SR_API_RegisterPilImageCB",
    "SR_API_RegisterZilImageCB",
    "SR_API_RegisterPointCloudCB",
    "SR_API_ConnectSensor",
    "SR_API_DisconnectSensor",
    "SR_API_GetSensorModelName",
    "SR_API_SetSmartXccelerate",
    "SR_API_LoadParameterSetFromFile",
    "SR_API_SendParameterSetToSensor",
    "SR_API_LoadCalibrationDataFromSensor",
    "SR_API_SetImageAcquisitionType",
    "SR_API_SetNumberOfProfilesToCapture",
    "SR_API_GetNumberOfProfilesToCapture",
    "SR_API_SetPacketSize",
    "SR_API_GetPacketSize",
    "SR_API_SetPacketTimeOut",
    "SR_API_GetPacketTimeOut",
    "SR_API_SetTransportResolution",
    "SR_API_GetTransportResolution",
    "SR_API_SetROI",
    "SR_API_GetROI",
    "SR_API_SetGain",
    "SR_API_SetExposureTime",
    "SR_API_GetExposureTime",
    "SR_API_GetMaximumScanRate",
    "SR_API_SetTiltCorrectionPitch",
    "SR_API_SetDataTriggerExternalTriggerParameters",
    "SR_API_SetMetaDataExportEnabled",
    "SR_API_StartAcquisition",
    "SR_API_StopAcquisition",
    "SR_API_MedianFilter",
    "SR_API_SmoothImage",
};

struct Armed {
    int32_t status;
    int32_t remaining;
};

// A leaf lock. `any_armed` lets the calls skip the lock in the common case
// where no failure is armed (the filters run for every packet).
std::mutex faults_lock;
// std::less<> lets find take a string_view without building a string.
std::map<std::string, Armed, std::less<>> armed;  // guarded by faults_lock
std::atomic<bool> any_armed{false};

}  // namespace

bool is_api_function(std::string_view function) {
    return std::find(std::begin(kApiFunctions), std::end(kApiFunctions), function) !=
           std::end(kApiFunctions);
}

void fault_arm(std::string_view function, int32_t status, int32_t times) {
    std::lock_guard guard(faults_lock);
    // Arming again replaces the entry: with 3 failures left, arming 2 leaves 2, not 5.
    armed[std::string(function)] = Armed{status, times};
    any_armed.store(true);
}

std::optional<int32_t> fault_take(std::string_view function) {
    if (!any_armed.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard guard(faults_lock);
    auto it = armed.find(function);
    if (it == armed.end()) return std::nullopt;
    // Copied first, because erasing the entry invalidates the iterator. With times 2, the first
    // call leaves 1, the second removes the entry and a third finds nothing.
    const int32_t status = it->second.status;
    if (--it->second.remaining <= 0) armed.erase(it);
    if (armed.empty()) any_armed.store(false);
    return status;
}

void fault_clear() {
    std::lock_guard guard(faults_lock);
    armed.clear();
    any_armed.store(false);
}

}  // namespace srsim
