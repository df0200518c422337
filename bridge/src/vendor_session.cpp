#include "vendor_session.hpp"

#include <cassert>
#include <limits>
#include <utility>

#include "callbacks.hpp"
#include "fatal_error.hpp"
#include "log.hpp"
#include "log_hold.hpp"
#include "sensor.hpp"

namespace veltrane {

namespace {

// Set while the calling thread holds the session lock: a fatal report made
// on it (a failing SR_API_Initalize) then runs under that lock instead of
// waiting for it.
thread_local bool holdsSessionLock = false;
// The session generation at the start of the calling thread's export.
constexpr uint64_t kNoExport = std::numeric_limits<uint64_t>::max();
thread_local uint64_t exportGeneration = kNoExport;

}  // namespace

class SCOPED_CAPABILITY VendorSession::SessionGuard {
public:
    explicit SessionGuard(VendorSession &session) ACQUIRE(session.sessionLock_)
        : session_(session) {
        session_.sessionLock_.lock();
        holdsSessionLock = true;
    }
    ~SessionGuard() RELEASE() {
        holdsSessionLock = false;
        session_.sessionLock_.unlock();
    }
    SessionGuard(const SessionGuard &) = delete;
    SessionGuard &operator=(const SessionGuard &) = delete;

private:
    // Log lines written under the session lock reach a sink after it.
    log::DeliveryHold deliveryHold_;
    VendorSession &session_;
};

VendorSession &VendorSession::instance() {
    static VendorSession *const session = new VendorSession();
    return *session;
}

VendorSession::ExportScope::ExportScope() { exportGeneration = instance().generation(); }

VendorSession::ExportScope::~ExportScope() { exportGeneration = kNoExport; }

void VendorSession::assertSessionLockHeld() const { assert(holdsSessionLock); }

// ---- lifecycle ---------------------------------------------------------------

ManagerHandle VendorSession::createManager() {
    SessionGuard guard(*this);
    shuttingDown_.store(false);
    check_api_result(SR_API_Initalize(&message_callback));
    char *version = nullptr;
    check_api_result(SR_API_GetAPIVersion(&version));
    log::line("using Smartray API ", version != nullptr ? version : "");
    SR_API_RegisterLiveImageCB(&live_image_callback);
    SR_API_RegisterPilImageCB(&pil_image_callback);
    SR_API_RegisterPointCloudCB(&point_cloud_callback);
    SR_API_RegisterZilImageCB(&zil_image_callback);
    const ManagerHandle handle = lastManagerHandle_ + 1;
    managers_.emplace(handle, std::vector<std::shared_ptr<Sensor>>());
    lastManagerHandle_ = handle;
    return handle;
}

Sensor *VendorSession::createSensor(ManagerHandle manager, const char *name, int32_t index,
                                    const char *ipAddress, uint16_t port) {
    SessionGuard guard(*this);
    const auto owner = managers_.find(manager);
    std::vector<std::shared_ptr<Sensor>> &owned =
        owner != managers_.end() ? owner->second : sessionSensors_;
    owned.reserve(owned.size() + 1);  // after this nothing fails half-way
    auto sensor = std::make_shared<Sensor>(name, index, ipAddress, port);
    registry_.add(sensor);
    owned.push_back(sensor);
    return sensor.get();
}

void VendorSession::freeManager(ManagerHandle manager) noexcept {
    if (manager == 0) return;
    // Sensors whose data goes, and sensors that go, once the lock is free.
    std::vector<std::shared_ptr<Sensor>> released;
    std::vector<std::shared_ptr<Sensor>> destroyed;
    try {
        SessionGuard guard(*this);
        const auto found = managers_.find(manager);
        if (found == managers_.end()) return;
        const bool last = managers_.size() == 1;
        // Room first: once the manager is gone nothing may fail half-way.
        std::vector<std::shared_ptr<Sensor>> &owned = found->second;
        if (last) owned.reserve(owned.size() + sessionSensors_.size());
        parkedSensors_.reserve(parkedSensors_.size() + owned.size() +
                               (last ? sessionSensors_.size() : 0));
        std::vector<std::shared_ptr<Sensor>> sensors = std::move(owned);
        managers_.erase(found);
        if (!last) {
            releaseSensors(sensors);
            released = std::move(sensors);
        } else {
            cleanupStep([] { log::line("teardown API"); });
            sensors.insert(sensors.end(), sessionSensors_.begin(), sessionSensors_.end());
            sessionSensors_.clear();
            const int32_t status =
                shutDown({WaitEnd::kShutDown, waitEndText(WaitEnd::kShutDown), false});
            if (status != 0) {
                cleanupStep([status] { log::line("FATAL: ", describeApiFailure(status)); });
                parkedSensors_.insert(parkedSensors_.end(), sensors.begin(), sensors.end());
                released = std::move(sensors);
            } else {
                destroyed = std::move(sensors);
            }
        }
    } catch (...) {
        // Only an allocation before anything changed can get here.
    }
    for (auto &sensor : released) cleanupStep([&] { sensor->clearImageData(); });
    // In creation order; a callback or wait still holding one destroys it last.
    for (auto &sensor : destroyed) cleanupStep([&] { sensor.reset(); });
}

void VendorSession::releaseSensors(const std::vector<std::shared_ptr<Sensor>> &sensors) {
    for (const auto &sensor : sensors) {
        const bool inThisSession = registry_.contains(*sensor);
        cleanupStep([&] { sensor->detach(WaitEnd::kReleased, waitEndText(WaitEnd::kReleased)); });
        if (inThisSession && sensor->sensorRecord->status == SR_STATUS_CONNECTED) {
            cleanupStep([&] { sensor->stopAcquisition(); });
            cleanupStep([&] { sensor->disconnect(); });
        }
    }
    for (const auto &sensor : sensors) registry_.remove(*sensor);
    parkedSensors_.insert(parkedSensors_.end(), sensors.begin(), sensors.end());
}

int32_t VendorSession::shutDown(const ShutDownReason &reason) {
    const std::vector<std::shared_ptr<Sensor>> registered = registry_.inOrder();
    generation_.fetch_add(1);
    // Waits end with the reason before the clean-up below stops anything.
    for (const auto &sensor : registered) {
        cleanupStep([&] { sensor->detach(reason.ending, reason.text); });
    }
    if (reason.windDownConnected) {
        for (const auto &sensor : registered) {
            if (sensor->sensorRecord->status != SR_STATUS_CONNECTED) continue;
            cleanupStep([&] { sensor->stopAcquisition(); });
            cleanupStep([&] { sensor->disconnect(); });
        }
    }
    // The sensors are kept by their owners, so handles stay valid.
    registry_.clear();
    const int32_t status = callAwaitingCallbacks(AwaitingCall::kExit, nullptr);
    if (status == 0) parkedSensors_.clear();
    return status;
}

// ---- failures ------------------------------------------------------------------

void VendorSession::endSessionsForReport(const std::string &text) {
    if (holdsSessionLock) {
        // A step of a creation, a free or a failed wait on this thread.
        assertSessionLockHeld();
        endSessionsLocked(text);
    } else {
        SessionGuard guard(*this);
        endSessionsLocked(text);
    }
}

void VendorSession::endSessionsLocked(const std::string &text) {
    // An export that began in a session that has ended since (a shut-down on
    // another thread) must not end the session that runs now.
    if (exportGeneration != kNoExport && exportGeneration != generation_.load()) return;
    shutDown({WaitEnd::kDetached, text, true});  // SR_API_Exit's status is not looked at
}

void VendorSession::failWait(Sensor &sensor, WaitSignal::Ticket ticket,
                             const std::string &message) {
    SessionGuard guard(*this);
    // Under the lock: a shut-down that ends the wait's session has either
    // reached the sensor already or runs after this report.
    if (const WaitEnding ending = sensor.images().signal().endedSince(ticket)) endWait(ending);
    if (exportGeneration != kNoExport && exportGeneration != generation_.load()) {
        endWait(WaitEnding{WaitEnd::kShutDown, waitEndText(WaitEnd::kShutDown)});
    }
    report_fatal_error(message);
}

// ---- SR_API calls that wait for callbacks ------------------------------------

int32_t VendorSession::callAwaitingCallbacks(AwaitingCall call, Sensor *sensor) {
    // First what a callback may be held on, whichever call this is.
    if (call == AwaitingCall::kExit) {
        shuttingDown_.store(true);
    } else {
        sensor->releaseHeldCallbacks();
    }
    switch (call) {
        case AwaitingCall::kStopAcquisition:
            return SR_API_StopAcquisition(sensor->sensorRecord.get());
        case AwaitingCall::kDisconnectSensor:
            return SR_API_DisconnectSensor(sensor->sensorRecord.get());
        case AwaitingCall::kExit: return SR_API_Exit();
    }
    return 0;
}

bool VendorSession::apiStatusText(int32_t status, std::string &text) {
    SessionGuard guard(*this);
    char *apiText = nullptr;
    SR_API_GetErrorMsg(status, &apiText);
    if (apiText == nullptr) return false;
    text = apiText;
    return true;
}

std::shared_ptr<Sensor> VendorSession::findSensor(const SRSensorRecord *record) const {
    return registry_.find(record);
}

}  // namespace veltrane
